/*
 * Builds and parses the catalog wire image and formats catalog errors for the host.
 * build_wire_image runs check_wire_entries first, then writes the magic, each entry as a
 * zero-initialised header plus its ROM padded with zeros, and a final all-zero header.
 * parse_wire_image walks the same layout until an all-zero header and rebuilds owned entries.
 * padded_rom_size and wire_name feed the sizing in packed_wire_size, the check and the writing
 * alike, so the reserved size, the checked entries and the written bytes agree.
 */
#include "catalog/wire.h"

#include "support/little_endian.h"
#include "support/sha256.h"
#include "support/utf8.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace quarvel::catalog {

namespace {

constexpr std::array<std::uint8_t, kWireMagicSize> kWireMagic = {'Q', 'U', 'A', 'R', 'V', 'E', 'L', '_',
                                                                 'R', 'O', 'M', '_', 'C', 'A', 'T', 0};
// Offsets inside the 96-byte entry header; the name field is its first 64 bytes.
constexpr std::size_t kSizeOffset = 80;
constexpr std::size_t kMapperOffset = 84;
constexpr std::size_t kGenOffset = 86;
constexpr std::size_t kNameField = 64;

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

CatalogError wire_error(std::string text) {
  return CatalogError{CatalogErrorKind::WireFormat, std::move(text)};
}

}  // namespace

// Each kind reads only the fields its errors fill: index and value for the entry kinds, text for
// the text kinds.
std::string CatalogError::display() const {
  switch (kind) {
    case CatalogErrorKind::WireFormat: return fmt::format("invalid wire format: {}", text);
    case CatalogErrorKind::InvalidMapper: return fmt::format("entry {}: invalid mapper ID {}", index, value);
    case CatalogErrorKind::InvalidGen: return fmt::format("entry {}: invalid MSX gen ID {}", index, value);
    case CatalogErrorKind::TruncatedRom: return fmt::format("entry {}: truncated ROM data", index);
    case CatalogErrorKind::NameNotUtf8: return "entry name is not valid UTF-8";
    case CatalogErrorKind::Io: return fmt::format("IO error: {}", text);
    case CatalogErrorKind::BadMagic: return "not an Quarvel catalog file (bad magic)";
    case CatalogErrorKind::UnsupportedVersion:
      return fmt::format("unsupported catalog format version: {}", value);
    case CatalogErrorKind::UnknownKey:
      return fmt::format("catalog was sealed with an unknown key (id {})", value);
    case CatalogErrorKind::AuthFailed: return "catalog is invalid or was modified outside Quarvel Lumbrel";
    case CatalogErrorKind::CorruptBody: return fmt::format("corrupt catalog body: {}", text);
    case CatalogErrorKind::EntryEndsList:
      return fmt::format(
          "entry {}: an empty name with an empty Generic8 Msx1 ROM makes an all-zero header that would end "
          "the catalog for the firmware; give the entry a name",
          index);
    case CatalogErrorKind::RomTooLarge:
      return fmt::format("entry {}: ROM of {} bytes is too large for the catalog image", index, value);
    case CatalogErrorKind::KeyUnavailable: return fmt::format("catalog key unavailable: {}", text);
    case CatalogErrorKind::RandomFailed: return fmt::format("random source failed: {}", text);
  }
  // Reached only for a kind value outside the enumerators.
  return "catalog error";
}

std::uint32_t padded_rom_size(std::uint64_t length) {
  auto low = static_cast<std::uint32_t>(length);
  // Adding 15 and clearing the low four bits rounds up: a length of 100 gives 115, then 112.
  return static_cast<std::uint32_t>(low + 15u) & ~std::uint32_t{15};
}

std::string_view wire_name(std::string_view name) {
  if (name.size() <= kWireNameMax) return name;
  std::size_t cut = kWireNameMax;
  // Step back over continuation bytes to the start of the character that would be split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

CatalogResult<std::vector<std::uint8_t>> build_wire_image(std::span<const RomEntry> entries) {
  // The check must come first: an all-zero header would end the list early for the reader, and a
  // too-large ROM would wrap the 32-bit size.
  if (auto checked = check_wire_entries(entries); !checked) return std::unexpected(checked.error());
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(packed_wire_size(entries)));
  out.insert(out.end(), kWireMagic.begin(), kWireMagic.end());
  for (const auto& entry : entries) {
    std::array<std::uint8_t, kWireHeaderSize> header{};
    std::string_view name = wire_name(entry.name);
    // No NUL is copied; at most 63 name bytes land in the zero-filled 64-byte field, so byte 63
    // stays zero.
    std::memcpy(header.data(), name.data(), name.size());
    std::uint32_t padded = padded_rom_size(entry.rom.size());
    store_le<std::uint32_t>(header.data() + kSizeOffset, padded);
    header[kMapperOffset] = static_cast<std::uint8_t>(entry.mapper);
    header[kGenOffset] = static_cast<std::uint8_t>(entry.msx_gen);
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), entry.rom.begin(), entry.rom.end());
    // padded is never below the ROM size here, because check_wire_entries refused the lengths that
    // wrap.
    out.resize(out.size() + (padded - entry.rom.size()), 0);
  }
  // This trailing all-zero header is what parse_wire_image takes as the end of the list.
  out.resize(out.size() + kWireHeaderSize, 0);
  return out;
}

CatalogResult<std::vector<RomEntry>> parse_wire_image(std::span<const std::uint8_t> data) {
  if (data.size() < kWireMagicSize)
    return std::unexpected(wire_error("data too short to contain magic header"));
  auto magic = data.first(kWireMagicSize);
  if (!std::equal(magic.begin(), magic.end(), kWireMagic.begin()))
    return std::unexpected(wire_error(fmt::format("wrong magic: [{}]", fmt::join(magic, ", "))));

  std::vector<RomEntry> entries;
  std::uint64_t at = kWireMagicSize;
  for (std::uint64_t i = 0;; ++i) {
    // at never exceeds data.size(), so this sum cannot wrap; an image lacking its end header fails
    // here.
    if (at + kWireHeaderSize > data.size())
      return std::unexpected(wire_error(fmt::format("truncated entry record at offset {}", at)));
    auto header = data.subspan(static_cast<std::size_t>(at), kWireHeaderSize);
    // Any bytes after the end header are ignored.
    if (all_zero(header)) return entries;

    auto name_field = header.first(kNameField);
    // A name that fills all 64 bytes has no NUL and is taken whole.
    auto name_end = std::find(name_field.begin(), name_field.end(), std::uint8_t{0});
    std::string name(name_field.begin(), name_end);
    if (!is_valid_utf8(name)) return std::unexpected(CatalogError{CatalogErrorKind::NameNotUtf8});
    auto mapper = mapper_from_id(header[kMapperOffset]);
    if (!mapper)
      return std::unexpected(CatalogError{CatalogErrorKind::InvalidMapper, {}, i, header[kMapperOffset]});
    auto gen = msx_gen_from_byte(header[kGenOffset]);
    if (!gen) return std::unexpected(CatalogError{CatalogErrorKind::InvalidGen, {}, i, header[kGenOffset]});
    std::uint64_t padded = load_le<std::uint32_t>(header.data() + kSizeOffset);
    std::uint64_t rom_at = at + kWireHeaderSize;
    // padded is at most 2^32 - 1, so this sum cannot overflow 64 bits.
    if (rom_at + padded > data.size())
      return std::unexpected(CatalogError{CatalogErrorKind::TruncatedRom, {}, i, 0});

    RomEntry entry;
    entry.name = std::move(name);
    entry.mapper = *mapper;
    entry.msx_gen = *gen;
    auto rom = data.subspan(static_cast<std::size_t>(rom_at), static_cast<std::size_t>(padded));
    // The ROM kept is the padded length and its digest covers those bytes, so a 100-byte ROM comes
    // back as 112 bytes.
    entry.rom.assign(rom.begin(), rom.end());
    Sha256 hash;
    hash.update(std::as_bytes(rom));
    entry.sha256 = hash.finish();
    entries.push_back(std::move(entry));
    at = rom_at + padded;
  }
}

}  // namespace quarvel::catalog
