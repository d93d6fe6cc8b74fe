// UF2 images: self-describing 512-byte blocks, each carrying up to 256 bytes for one flash
// address. This file holds the in-memory form of an image, the known family ids, and reading,
// encoding, writing, the address span and the flattening into 256-byte pages. Structural checks
// live in uf2/validate.h, composition in uf2/composer.h.
//
// Every word of a block is kept exactly as read (also the family word of a block that does not
// declare a family, and every flag bit), so encoding a parsed block gives back the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarvel::uf2 {

inline constexpr std::size_t kBlockSize = 512;
inline constexpr std::size_t kBlockDataSize = 476;
inline constexpr std::size_t kPageSize = 256;

inline constexpr std::uint32_t kMagicStart0 = 0x0A324655;
inline constexpr std::uint32_t kMagicStart1 = 0x9E5D5157;
inline constexpr std::uint32_t kMagicEnd = 0x0AB16F30;

// The only flag bit this code interprets: the family word holds a family id.
inline constexpr std::uint32_t kFlagFamilyIdPresent = 0x00002000;

inline constexpr std::uint32_t kFamilyRp2040 = 0xE48BFF56;
inline constexpr std::uint32_t kFamilyAbsolute = 0xE48BFF57;
inline constexpr std::uint32_t kFamilyData = 0xE48BFF58;
inline constexpr std::uint32_t kFamilyRp2350ArmS = 0xE48BFF59;
inline constexpr std::uint32_t kFamilyRp2350RiscV = 0xE48BFF5A;
inline constexpr std::uint32_t kFamilyRp2350ArmNs = 0xE48BFF5B;

// Largest file read_uf2_file accepts: 262,144 blocks, eight times a full 16 MiB flash image.
// Files are held in memory whole, so a device or a runaway file must not be read without end.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{128} << 20;

// Marker families tag the blocks that describe an image rather than program a core; every other
// id, known or not, is a core family.
constexpr bool is_marker_family(std::uint32_t family) {
  return family == kFamilyAbsolute || family == kFamilyData;
}

// "RP2040", "ABSOLUTE", "DATA", "RP2350-ARM-S", "RP2350-RISC-V", "RP2350-ARM-NS"; none otherwise.
std::optional<std::string_view> family_name(std::uint32_t family);

// One block: the 500 bytes between the second start magic and the end magic.
struct Uf2Block {
  std::uint32_t flags = 0;
  std::uint32_t target_addr = 0;
  std::uint32_t payload_size = 0;
  std::uint32_t block_no = 0;
  std::uint32_t num_blocks = 0;
  std::uint32_t family_id = 0;
  std::array<std::byte, kBlockDataSize> data{};

  bool carries_family() const { return (flags & kFlagFamilyIdPresent) != 0; }
  // The family when the block declares one.
  std::optional<std::uint32_t> family() const {
    return carries_family() ? std::optional<std::uint32_t>(family_id) : std::nullopt;
  }
  bool is_marker() const { return carries_family() && is_marker_family(family_id); }
  // Payload bytes that count: payload_size, at most one page.
  std::uint32_t used_payload() const {
    return payload_size < kPageSize ? payload_size : static_cast<std::uint32_t>(kPageSize);
  }
  // target_addr + used_payload(), saturating at 0xFFFFFFFF instead of wrapping.
  std::uint32_t payload_end() const;

  friend bool operator==(const Uf2Block&, const Uf2Block&) = default;
};

// The blocks in file order; a block's index is its position here.
struct Uf2File {
  std::vector<Uf2Block> blocks;

  friend bool operator==(const Uf2File&, const Uf2File&) = default;
};

using Page = std::array<std::byte, kPageSize>;

// A flattened image: 256-byte pages keyed by the target address of the block that made them,
// ascending. Held as two parallel sorted arrays rather than a tree: built once, then only looked
// up and walked in order.
class PageMap {
 public:
  std::size_t size() const { return addresses_.size(); }
  bool empty() const { return addresses_.empty(); }
  // The page stored under exactly this address.
  const Page* find(std::uint32_t address) const;
  std::span<const std::uint32_t> addresses() const { return addresses_; }
  std::span<const Page> pages() const { return pages_; }

 private:
  friend PageMap flatten_pages(const Uf2File& file);
  std::vector<std::uint32_t> addresses_;
  std::vector<Page> pages_;
};

// ---- Errors -----------------------------------------------------------------------------------

// The error of the whole UF2 component. The alternatives' order is the kind number.
struct Uf2Error {
  struct Io {
    std::string text;  // the system's error text
  };
  struct BadFileSize {
    std::uint64_t length;
  };
  struct BadMagic {
    std::uint64_t block;
  };
  struct IncompatibleFamily {
    std::uint32_t expected;
    std::uint32_t found;
  };
  struct OffsetNotAligned {
    std::uint32_t address;
  };
  struct OverCapacity {
    std::uint64_t size;
    std::uint64_t maximum;
  };
  struct Overlap {
    std::uint32_t address;
  };
  struct MetadataMismatch {
    std::string field;
    std::string manifest_value;
    std::string embedded_value;
  };
  struct CompositionFailed {
    std::string text;
  };
  enum class Kind : std::uint8_t {
    Io,
    BadFileSize,
    BadMagic,
    IncompatibleFamily,
    OffsetNotAligned,
    OverCapacity,
    Overlap,
    MetadataMismatch,
    CompositionFailed,
  };

  std::variant<Io, BadFileSize, BadMagic, IncompatibleFamily, OffsetNotAligned, OverCapacity, Overlap,
               MetadataMismatch, CompositionFailed>
      detail;

  Kind kind() const { return static_cast<Kind>(detail.index()); }
  // "I/O error: ...", "file size 1000 is not a multiple of 512", ...
  std::string message() const;
};

// ---- Operations -------------------------------------------------------------------------------

// Splits bytes into blocks. Fails with BadFileSize for a length that is not a multiple of 512 and
// with BadMagic naming the first block whose magic words are wrong; nothing else is judged here.
std::expected<Uf2File, Uf2Error> parse_uf2_bytes(std::span<const std::byte> bytes);

// Reads a whole regular file and parses it in one pass, holding at most one read buffer besides
// the blocks. Io when the file cannot be opened or read, is not a regular file (a FIFO or device
// could block or never end) or is larger than kMaxFileBytes.
std::expected<Uf2File, Uf2Error> read_uf2_file(const std::filesystem::path& path);

std::array<std::byte, kBlockSize> encode_uf2_block(const Uf2Block& block);
// The whole file, 512 bytes per block in block order.
std::vector<std::byte> uf2_to_bytes(const Uf2File& file);

// Saves the file through a temporary file renamed over the target, so a failure leaves either the
// old file or nothing at the path, never a torn image. Io on any failure.
std::expected<void, Uf2Error> write_uf2_file(const std::filesystem::path& path, const Uf2File& file);

struct AddressRange {
  std::uint32_t start;
  std::uint32_t end;
};

// Lowest target_addr and highest payload end over all blocks; none for a file without blocks.
std::optional<AddressRange> uf2_address_range(const Uf2File& file);

// One page per distinct target address: the first used_payload() data bytes of the last block
// with that address, zero-filled. Pages are never merged or realigned.
PageMap flatten_pages(const Uf2File& file);

// The page flatten_pages would store under `address`, without building the whole map.
std::optional<Page> page_at(const Uf2File& file, std::uint32_t address);

}  // namespace quarvel::uf2
