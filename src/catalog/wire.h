// A ROM catalog in memory (`RomEntry`), the error of the catalog formats (`CatalogError`), and
// the catalog wire image the cartridge firmware reads from flash:
//
//   16-byte magic "QUARVEL_ROM_CAT\0"
//   per entry: a 96-byte header, then the ROM padded with zeros to a multiple of 16
//   a 96-byte all-zero header that ends the list
//
// Entry header: name (up to 63 UTF-8 bytes, zero-filled to 64), 16 zero bytes, padded ROM size
// (u32 LE) at 80, mapper id at 84, generation byte at 86, zeros elsewhere.
#pragma once

#include "catalog/kinds.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarvel::catalog {

// `Rom` owns the bytes (RomEntry) or points at them where they were decoded (RomEntryView, for
// answers that describe a catalog without copying its ROMs).
template <class Rom>
struct BasicRomEntry {
  std::string name;  // UTF-8, any length in memory
  Mapper mapper = Mapper::Generic8;
  MsxGen msx_gen = MsxGen::Unknown;
  bool homebrew = false;
  bool bios = false;
  std::array<std::uint8_t, 32> sha256{};  // of `rom` when the entry was made; kept as stored
  Rom rom;
  std::optional<std::filesystem::path> source_path;
  std::optional<std::string> mapper_confidence;  // the host's own text, kept as given
};
using RomEntry = BasicRomEntry<std::vector<std::uint8_t>>;
using RomEntryView = BasicRomEntry<std::span<const std::uint8_t>>;

enum class CatalogErrorKind : std::uint8_t {
  WireFormat,
  InvalidMapper,
  InvalidGen,
  TruncatedRom,
  NameNotUtf8,
  Io,
  BadMagic,
  UnsupportedVersion,
  UnknownKey,
  AuthFailed,
  CorruptBody,
  // An entry whose wire header would be all zeros: the firmware would read it as the end of the
  // list and lose every later entry.
  EntryEndsList,
  // A ROM whose padded size does not fit the 32-bit size field of the wire header.
  RomTooLarge,
  // The catalog key setting is malformed or the installation key cannot be made or read.
  KeyUnavailable,
  // The random source failed while sealing.
  RandomFailed,
};

struct CatalogError {
  explicit CatalogError(CatalogErrorKind kind_, std::string text_ = {}, std::uint64_t index_ = 0,
                        std::uint64_t value_ = 0)
      : kind(kind_), text(std::move(text_)), index(index_), value(value_) {}

  CatalogErrorKind kind;
  std::string text;         // WireFormat, Io, CorruptBody, KeyUnavailable, RandomFailed
  std::uint64_t index = 0;  // the entry, for the entry kinds
  std::uint64_t value = 0;  // mapper or generation byte, version, key id, ROM size

  // The text the host sees inside error messages.
  std::string display() const;
};

template <class T>
using CatalogResult = std::expected<T, CatalogError>;

inline constexpr std::size_t kWireMagicSize = 16;
inline constexpr std::size_t kWireHeaderSize = 96;
inline constexpr std::size_t kWireNameMax = 63;

// The ROM length rounded up to a multiple of 16 in 32-bit arithmetic (it wraps for lengths of
// 2^32 - 15 and more, as the size field does).
std::uint32_t padded_rom_size(std::uint64_t length);

// 112 + the sum over the entries of (96 + padded size).
template <class Rom>
std::uint64_t packed_wire_size(std::span<const BasicRomEntry<Rom>> entries) {
  std::uint64_t total = kWireMagicSize + kWireHeaderSize;
  for (const auto& entry : entries) total += kWireHeaderSize + padded_rom_size(entry.rom.size());
  return total;
}
inline std::uint64_t packed_wire_size(std::span<const RomEntry> entries) {
  return packed_wire_size<std::vector<std::uint8_t>>(entries);
}

// The name bytes the wire header keeps: at most 63, cut at a character boundary so that the
// stored name is still valid UTF-8.
std::string_view wire_name(std::string_view name);

// Refuses what cannot be represented in a wire image: an entry whose header would be all zeros
// (EntryEndsList) and a ROM too large for the size field (RomTooLarge). The first fault counts.
template <class Rom>
CatalogResult<void> check_wire_entries(std::span<const BasicRomEntry<Rom>> entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (entry.rom.size() > std::numeric_limits<std::uint32_t>::max() - 15u)
      return std::unexpected(CatalogError{CatalogErrorKind::RomTooLarge, {}, i, entry.rom.size()});
    std::string_view name = wire_name(entry.name);
    bool name_zero = std::all_of(name.begin(), name.end(), [](char c) { return c == '\0'; });
    if (name_zero && entry.rom.empty() && entry.mapper == Mapper::Generic8 && entry.msx_gen == MsxGen::Msx1)
      return std::unexpected(CatalogError{CatalogErrorKind::EntryEndsList, {}, i, 0});
  }
  return {};
}
inline CatalogResult<void> check_wire_entries(std::span<const RomEntry> entries) {
  return check_wire_entries<std::vector<std::uint8_t>>(entries);
}

// The image of the entries, built in one buffer of its final size; refuses what
// `check_wire_entries` refuses.
CatalogResult<std::vector<std::uint8_t>> build_wire_image(std::span<const RomEntry> entries);

// The entries of an image, in image order. Each ROM is the stored, padded bytes with their own
// SHA-256; flags are false and there is no source path or confidence.
CatalogResult<std::vector<RomEntry>> parse_wire_image(std::span<const std::uint8_t> data);

}  // namespace quarvel::catalog
