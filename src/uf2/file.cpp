/*
 * Reads, parses, encodes and writes UF2 images, and flattens them into pages. BlockParser takes
 * bytes in whole 512-byte blocks, checks each block's three magic words and decodes it into a
 * Uf2Block. parse_uf2_bytes feeds it all bytes in one call, while read_uf2_file feeds it chunk by
 * chunk from an open file. encode_into is the exact inverse of decode_block and is shared by
 * encode_uf2_block, uf2_to_bytes and write_uf2_file. flatten_pages and page_at both take the last
 * block written to an address as that address's page.
 */
#include "uf2/file.h"

#include "support/atomic_file.h"
#include "support/little_endian.h"
#include "support/log.h"
#include "support/os_error.h"
#include "support/shared_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <numeric>

namespace quarvel::uf2 {

namespace {

constexpr std::string_view kTarget = "quarvel_uf2::file";

// The in-memory block is the on-disk layout of offsets 8..508, so a little-endian host copies it
// whole.
static_assert(sizeof(Uf2Block) == kBlockSize - 12);
// Struct offset 24 plus the 8 skipped magic bytes is file offset 32, where encode_into writes the
// data, and 24 + 476 = 500 means there is no padding. Being trivially copyable is what makes the
// whole-struct memcpy in decode_block valid.
static_assert(offsetof(Uf2Block, data) == 24);
static_assert(std::is_trivially_copyable_v<Uf2Block>);

// Checks both start words and the end word at offset 508. Any one mismatch rejects the block.
bool magic_ok(const std::byte* raw) {
  return load_le<std::uint32_t>(raw) == kMagicStart0 && load_le<std::uint32_t>(raw + 4) == kMagicStart1 &&
         load_le<std::uint32_t>(raw + kBlockSize - 4) == kMagicEnd;
}

// On a little-endian host, bytes 8..508 already are the struct, so one copy does the job.
// Otherwise each word is converted on its own. Either way, all 476 data bytes are kept, including
// those past payload_size.
void decode_block(const std::byte* raw, Uf2Block& block) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(static_cast<void*>(&block), raw + 8, sizeof(Uf2Block));
  } else {
    block.flags = load_le<std::uint32_t>(raw + 8);
    block.target_addr = load_le<std::uint32_t>(raw + 12);
    block.payload_size = load_le<std::uint32_t>(raw + 16);
    block.block_no = load_le<std::uint32_t>(raw + 20);
    block.num_blocks = load_le<std::uint32_t>(raw + 24);
    block.family_id = load_le<std::uint32_t>(raw + 28);
    std::memcpy(block.data.data(), raw + 32, kBlockDataSize);
  }
}

// Writes every one of the 512 bytes, magics included, so `out` needs no prior initialisation. It
// mirrors decode_block, which is why a parsed block encodes back to the same bytes.
void encode_into(const Uf2Block& block, std::byte* out) {
  store_le<std::uint32_t>(out, kMagicStart0);
  store_le<std::uint32_t>(out + 4, kMagicStart1);
  store_le<std::uint32_t>(out + 8, block.flags);
  store_le<std::uint32_t>(out + 12, block.target_addr);
  store_le<std::uint32_t>(out + 16, block.payload_size);
  store_le<std::uint32_t>(out + 20, block.block_no);
  store_le<std::uint32_t>(out + 24, block.num_blocks);
  store_le<std::uint32_t>(out + 28, block.family_id);
  std::memcpy(out + 32, block.data.data(), kBlockDataSize);
  store_le<std::uint32_t>(out + kBlockSize - 4, kMagicEnd);
}

// Parses whole blocks as they arrive, so a file is read once without holding its bytes. The
// length check comes before the magic check, as for bytes parsed at once: the first bad magic is
// remembered and reported only when the total length is a whole number of blocks.
class BlockParser {
 public:
  // Sizes the block list from the expected length, for example 1,048,576 bytes gives 2048 blocks.
  // An unknown size passed as 0 reserves nothing.
  explicit BlockParser(std::uint64_t expected_length) {
    file_.blocks.reserve(static_cast<std::size_t>(expected_length / kBlockSize));
  }

  // `bytes` must hold whole blocks, except in the last call.
  void feed(std::span<const std::byte> bytes) {
    // The length is counted even after a bad block, so that finish can still report BadFileSize
    // ahead of BadMagic.
    length_ += bytes.size();
    if (bad_block_) return;
    // A trailing partial block is not decoded. It only adds to length_, which then makes finish
    // fail with BadFileSize.
    std::size_t whole = bytes.size() / kBlockSize;
    for (std::size_t i = 0; i < whole; ++i) {
      const std::byte* raw = bytes.data() + i * kBlockSize;
      if (!magic_ok(raw)) {
        // The index is the count of blocks decoded so far across all feeds, so it names the block
        // within the whole file. The blocks are dropped because only an error can follow.
        bad_block_ = file_.blocks.size();
        file_.blocks = {};
        return;
      }
      decode_block(raw, file_.blocks.emplace_back());
    }
  }

  // Rvalue-qualified because it moves the parsed file out. The size check runs first, then the
  // remembered bad magic.
  std::expected<Uf2File, Uf2Error> finish() && {
    if (length_ % kBlockSize != 0) return std::unexpected(Uf2Error{Uf2Error::BadFileSize{length_}});
    if (bad_block_) return std::unexpected(Uf2Error{Uf2Error::BadMagic{*bad_block_}});
    log::event(log::Level::Debug, kTarget, "parsed UF2 file", {{"block_count", file_.blocks.size()}});
    return std::move(file_);
  }

 private:
  Uf2File file_;
  std::uint64_t length_ = 0;
  std::optional<std::uint64_t> bad_block_;
};

Uf2Error io_error(std::string text) {
  return Uf2Error{Uf2Error::Io{std::move(text)}};
}

// Our own refusals (not a regular file) carry no operating-system number.
std::string error_text(const std::error_code& ec) {
  // Errors from file_error_category keep their own message, and every other error goes through
  // os_error_text.
  return ec.category() == file_error_category() ? ec.message() : os_error_text(ec);
}

std::string too_large_text(std::uint64_t size) {
  return fmt::format("file of {} bytes exceeds the {}-byte limit of a UF2 image", size, kMaxFileBytes);
}

}  // namespace

std::optional<std::string_view> family_name(std::uint32_t family) {
  switch (family) {
    case kFamilyRp2040: return "RP2040";
    case kFamilyAbsolute: return "ABSOLUTE";
    case kFamilyData: return "DATA";
    case kFamilyRp2350ArmS: return "RP2350-ARM-S";
    case kFamilyRp2350RiscV: return "RP2350-RISC-V";
    case kFamilyRp2350ArmNs: return "RP2350-ARM-NS";
    default: return std::nullopt;
  }
}

// The sum is done in 64 bits. For example, 0xFFFFFF80 + 256 = 0x1_0000_0080 is clamped to
// 0xFFFFFFFF.
std::uint32_t Uf2Block::payload_end() const {
  std::uint64_t end = std::uint64_t{target_addr} + used_payload();
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, 0xFFFFFFFF));
}

// Binary search over the ascending addresses_, where pages_ is parallel so the same index selects
// the page. Only an exact start address matches, so an address inside a page returns nullptr.
const Page* PageMap::find(std::uint32_t address) const {
  auto it = std::lower_bound(addresses_.begin(), addresses_.end(), address);
  if (it == addresses_.end() || *it != address) return nullptr;
  return &pages_[static_cast<std::size_t>(it - addresses_.begin())];
}

std::string Uf2Error::message() const {
  struct Visitor {
    std::string operator()(const Io& e) const { return fmt::format("I/O error: {}", e.text); }
    std::string operator()(const BadFileSize& e) const {
      return fmt::format("file size {} is not a multiple of 512", e.length);
    }
    std::string operator()(const BadMagic& e) const {
      return fmt::format("block {}: invalid magic bytes", e.block);
    }
    std::string operator()(const IncompatibleFamily& e) const {
      return fmt::format("incompatible family ID: expected {:#010x}, found {:#010x}", e.expected, e.found);
    }
    std::string operator()(const OffsetNotAligned& e) const {
      return fmt::format("catalog target address {:#010x} is not 4096-aligned", e.address);
    }
    std::string operator()(const OverCapacity& e) const {
      return fmt::format("catalog size {} exceeds max allowed {}", e.size, e.maximum);
    }
    std::string operator()(const Overlap& e) const {
      return fmt::format("catalog blocks would overlap firmware at address {:#010x}", e.address);
    }
    std::string operator()(const MetadataMismatch& e) const {
      return fmt::format("metadata mismatch: {} \u2014 manifest says {}, embedded says {}", e.field,
                         e.manifest_value, e.embedded_value);
    }
    std::string operator()(const CompositionFailed& e) const {
      return fmt::format("composition failed: {}", e.text);
    }
  };
  return std::visit(Visitor{}, detail);
}

std::expected<Uf2File, Uf2Error> parse_uf2_bytes(std::span<const std::byte> bytes) {
  BlockParser parser(bytes.size());
  parser.feed(bytes);
  return std::move(parser).finish();
}

std::expected<Uf2File, Uf2Error> read_uf2_file(const std::filesystem::path& path) {
  // Opening never waits and refuses anything but a regular file.
  auto file = SharedReadFile::open(path);
  if (!file) return std::unexpected(io_error(error_text(file.error())));
  // The size only sizes the block list; the limit is enforced on the bytes actually read.
  std::error_code size_error;
  // If the size query fails, no size limit is applied here and nothing is reserved. The limit is
  // then enforced only on the running total read.
  std::uint64_t size = std::filesystem::file_size(path, size_error);
  if (!size_error && size > kMaxFileBytes) return std::unexpected(io_error(too_large_text(size)));

  BlockParser parser(size_error ? 0 : size);
  // 128 blocks, or 65,536 bytes, so a full buffer always ends on a block boundary, as feed
  // requires.
  constexpr std::size_t kChunk = 128 * kBlockSize;
  std::vector<std::byte> buffer(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    // Whole blocks per feed: fill the buffer unless the file ends first.
    std::size_t filled = 0;
    // Short reads are retried until the buffer is full or read returns 0. This way only the final
    // feed can hold a partial block.
    while (filled < kChunk) {
      auto got = file->read(reinterpret_cast<char*>(buffer.data()) + filled, kChunk - filled);
      if (!got) return std::unexpected(io_error(error_text(got.error())));
      if (*got == 0) break;
      filled += *got;
    }
    if (filled == 0) break;
    total += filled;
    // Checked before feeding, so a file that grows past the limit after file_size is still
    // refused.
    if (total > kMaxFileBytes) return std::unexpected(io_error(too_large_text(total)));
    parser.feed(std::span<const std::byte>(buffer.data(), filled));
    // A buffer that is not full means end of file was reached, so no further read is attempted.
    if (filled < kChunk) break;
  }
  return std::move(parser).finish();
}

std::array<std::byte, kBlockSize> encode_uf2_block(const Uf2Block& block) {
  std::array<std::byte, kBlockSize> out;
  encode_into(block, out.data());
  return out;
}

// Sized up front to blocks × 512. A file with no blocks gives an empty vector.
std::vector<std::byte> uf2_to_bytes(const Uf2File& file) {
  std::vector<std::byte> out(file.blocks.size() * kBlockSize);
  for (std::size_t i = 0; i < file.blocks.size(); ++i)
    encode_into(file.blocks[i], out.data() + i * kBlockSize);
  return out;
}

std::expected<void, Uf2Error> write_uf2_file(const std::filesystem::path& path, const Uf2File& file) {
  auto writer = AtomicFileWriter::create(path);
  if (!writer) return std::unexpected(io_error(os_error_text(writer.error())));
  // Encodes up to 128 blocks into one reused buffer per write call. The last batch holds the
  // remainder, for example 300 blocks become 128, 128 and 44.
  constexpr std::size_t kBlocksPerWrite = 128;
  std::vector<std::byte> buffer(kBlocksPerWrite * kBlockSize);
  for (std::size_t first = 0; first < file.blocks.size(); first += kBlocksPerWrite) {
    std::size_t count = std::min(kBlocksPerWrite, file.blocks.size() - first);
    for (std::size_t i = 0; i < count; ++i)
      encode_into(file.blocks[first + i], buffer.data() + i * kBlockSize);
    auto written = writer->write(std::span<const std::byte>(buffer.data(), count * kBlockSize));
    if (!written) return std::unexpected(io_error(os_error_text(written.error())));
  }
  // Commit runs only after every batch has been written. Any earlier failure returns before
  // reaching it.
  if (auto committed = writer->commit(); !committed)
    return std::unexpected(io_error(os_error_text(committed.error())));
  return {};
}

std::optional<AddressRange> uf2_address_range(const Uf2File& file) {
  if (file.blocks.empty()) return std::nullopt;
  // Start is seeded at the maximum and end at 0, so the first block sets both. The end is the
  // largest saturated payload_end, which can come from a different block than the start.
  AddressRange range{0xFFFFFFFF, 0};
  for (const auto& block : file.blocks) {
    range.start = std::min(range.start, block.target_addr);
    range.end = std::max(range.end, block.payload_end());
  }
  return range;
}

PageMap flatten_pages(const Uf2File& file) {
  const auto& blocks = file.blocks;
  // Block indices ordered by address, the later block last among equal addresses; the last of
  // each run of equal addresses makes the page.
  std::vector<std::uint32_t> order(blocks.size());
  std::iota(order.begin(), order.end(), 0u);
  auto by_address = [&](std::uint32_t a, std::uint32_t b) {
    return blocks[a].target_addr < blocks[b].target_addr;
  };
  // The sort is skipped when the file is already ordered. stable_sort keeps file order among equal
  // addresses, so the later block ends each run.
  if (!std::is_sorted(order.begin(), order.end(), by_address))
    std::stable_sort(order.begin(), order.end(), by_address);

  PageMap map;
  map.addresses_.reserve(blocks.size());
  map.pages_.reserve(blocks.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Uf2Block& block = blocks[order[i]];
    // Only the last block of a run of equal addresses makes a page. For example, with blocks 0 and
    // 3 both at 0x1000, block 3's data is used.
    if (i + 1 < order.size() && blocks[order[i + 1]].target_addr == block.target_addr) continue;
    Page& page = map.pages_.emplace_back();
    std::memcpy(page.data(), block.data.data(), block.used_payload());
    // The page is zero-filled after the used bytes, and data past used_payload is dropped.
    std::memset(page.data() + block.used_payload(), 0, kPageSize - block.used_payload());
    map.addresses_.push_back(block.target_addr);
  }
  return map;
}

// Scans from the back so the first match is the last block with that address, which is the same
// choice flatten_pages makes. `page{}` already zero-fills the tail.
std::optional<Page> page_at(const Uf2File& file, std::uint32_t address) {
  for (auto it = file.blocks.rbegin(); it != file.blocks.rend(); ++it) {
    if (it->target_addr != address) continue;
    Page page{};
    std::memcpy(page.data(), it->data.data(), it->used_payload());
    return page;
  }
  return std::nullopt;
}

}  // namespace quarvel::uf2
