// The sealed catalog file: a ROM catalog encrypted and authenticated on disk.
//
//   offset 0   8 bytes  magic E5 3B 26 43 05 FD 77 C2
//   offset 8   2 bytes  version 2 (LE)
//   offset 10  1 byte   key id 0 (the catalog input key)
//   offset 11  1 byte   reserved 0 (authenticated, not checked)
//   offset 12 16 bytes  salt, fresh for every save
//   offset 28 24 bytes  nonce, fresh for every save
//   offset 52  n bytes  XChaCha20-Poly1305 ciphertext of the body (the 52 header bytes are the
//                        associated data), then the 16-byte tag
//
// The file key is HKDF-SHA256(salt, input key, context label), 32 bytes. The body is the entry
// count and the entries as LEB128 integers, length-prefixed texts and byte strings.
#pragma once

#include "catalog/catalog_key.h"
#include "catalog/wire.h"
#include "support/os_random.h"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace quarvel::catalog {

inline constexpr std::size_t kSealedHeaderSize = 52;
inline constexpr std::size_t kSealedTagSize = 16;
inline constexpr std::uint16_t kSealedVersion = 2;

// The HKDF info of the file key; the same label seals and opens.
inline constexpr std::string_view kCatalogContextLabel = "quarvel-catalog-1";
static_assert(kCatalogContextLabel.size() == 17);

// A catalog file larger than this is refused before it is read whole.
inline constexpr std::uint64_t kMaxCatalogFileBytes = 256ull << 20;

// HKDF with SHA-256 (extract, then expand to `out.size()` bytes, at most 255 * 32).
void hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input_key,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// The file key of key id 0 and a salt; another key id is UnknownKey.
CatalogResult<CatalogKey> derive_catalog_key(const CatalogKey& input_key, std::uint8_t key_id,
                                             std::span<const std::uint8_t, 16> salt);

// The body encoding and its decoding (the first fault is CorruptBody).
std::vector<std::uint8_t> encode_catalog_body(std::span<const RomEntry> entries);
CatalogResult<std::vector<RomEntry>> decode_catalog_body(std::span<const std::uint8_t> body);

CatalogResult<std::vector<std::uint8_t>> seal_catalog(std::span<const std::uint8_t> body,
                                                      const CatalogKey& input_key,
                                                      RandomSource random = os_random_bytes);
CatalogResult<std::vector<std::uint8_t>> open_sealed_catalog(std::span<const std::uint8_t> file,
                                                             const CatalogKey& input_key);

// The entries of a sealed file's bytes: open (decrypting over the buffer), then decode the body.
CatalogResult<std::vector<RomEntry>> load_catalog_bytes(std::vector<std::uint8_t> file,
                                                        const CatalogKey& input_key);
CatalogResult<std::vector<RomEntry>> load_catalog_file(const std::filesystem::path& path,
                                                       const CatalogKey& input_key);

// A sealed file's entries for a description: their ROMs are left in the opened file, which the
// view keeps (moving the view keeps them valid).
struct CatalogView {
  std::vector<std::uint8_t> file;
  std::vector<RomEntryView> entries;
};
CatalogResult<CatalogView> load_catalog_view(const std::filesystem::path& path, const CatalogKey& input_key);

// Seals and writes through a temporary file renamed over the target, so a failed save leaves an
// existing file whole (also when it is the catalog the entries were read from). Refuses entries
// the firmware could not read back (check_wire_entries) before anything is written.
CatalogResult<void> save_catalog_file(std::span<const RomEntry> entries, const std::filesystem::path& path,
                                      const CatalogKey& input_key, RandomSource random = os_random_bytes);

// A catalog file built while its ROMs are read: each ROM is read straight into the file's
// buffer, so a save from ROM files holds one buffer of the catalog's size. The file has the same
// bytes save_catalog_file writes for the same entries.
class CatalogFileBuilder {
 public:
  // Appends a ROM's bytes to the buffer it is given, or fails with a text.
  using RomReader = std::function<std::expected<void, std::string>(std::vector<std::uint8_t>&)>;

  // Exactly `entry_count` entries are added before the save; `expected_rom_bytes` (the ROMs'
  // total size as far as known) sizes the buffer once.
  CatalogFileBuilder(std::size_t entry_count, std::uint64_t expected_rom_bytes);

  // Adds the next entry: its fields from `fields`, its ROM from `read_rom` and its digest of the
  // bytes read. After a failure the builder may only be destroyed.
  std::expected<void, std::string> add(RomEntryView fields, const RomReader& read_rom);

  // The entries added so far, their ROMs in the buffer (valid until the next add or save).
  std::span<const RomEntryView> entries();

  // Once every entry is added: as save_catalog_file, sealing over the buffer.
  CatalogResult<void> save(const std::filesystem::path& path, const CatalogKey& input_key,
                           RandomSource random = os_random_bytes);

 private:
  std::vector<std::uint8_t> file_;
  std::vector<RomEntryView> entries_;
  std::vector<std::size_t> rom_at_;
};

}  // namespace quarvel::catalog
