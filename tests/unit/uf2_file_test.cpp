/*
 * Exercises the uf2 byte codec, the address-range and page-flattening helpers, and file reading
 * and writing. Byte tests check the little-endian words of an encoded 512-byte block, then
 * round-trip files through uf2_to_bytes and parse_uf2_bytes. Parametrized cases flip one bit in
 * block 2 of a three-block image, or append bytes, and expect the whole parse to fail with one
 * exact message. A fixture gives each file test a fresh temporary folder.
 */
#include "temp_folder.h"
#include "uf2/file.h"
#include "uf2_fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace quarvel::uf2 {
namespace {

namespace fs = std::filesystem;
using testing_support::BlockSpec;
using testing_support::make_block;
using testing_support::single_family_image;

// Yields "(parsed)" on success instead of calling error(), so a comparison with an expected
// message still fails with readable output.
std::string error_text(const std::expected<Uf2File, Uf2Error>& parsed) {
  return parsed ? "(parsed)" : parsed.error().message();
}

TEST(Uf2Bytes, EncodesTheDocumentedLayoutAndParsesItBack) {
  // Positional BlockSpec fields: target 0x10000100, no family, block 3 of 9, payload 300 bytes,
  // every data byte 0x11.
  Uf2Block block = make_block({0x10000100, std::nullopt, 3, 9, 300, 0x11});
  block.flags = 0x00000001;      // an uninterpreted flag bit is kept
  block.family_id = 0x00012345;  // a file-size word without the family flag is kept too
  auto bytes = encode_uf2_block(block);
  auto word = [&](std::size_t off) {
    return static_cast<std::uint32_t>(bytes[off]) | static_cast<std::uint32_t>(bytes[off + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[off + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[off + 3]) << 24;
  };
  EXPECT_EQ(word(0), kMagicStart0);
  EXPECT_EQ(word(4), kMagicStart1);
  // Word offsets follow the block layout: 8 flags, 12 target address, 16 payload size, 20 block
  // number, 24 block count, 28 family or file-size word, 32 to 507 the 476 data bytes, 508 closing
  // magic.
  EXPECT_EQ(word(8), 1u);
  EXPECT_EQ(word(12), 0x10000100u);
  EXPECT_EQ(word(16), 300u);
  EXPECT_EQ(word(20), 3u);
  EXPECT_EQ(word(24), 9u);
  EXPECT_EQ(word(28), 0x00012345u);
  // Byte 507 keeps the fill although payload_size is 300, so the whole data area is encoded and
  // not just the payload.
  EXPECT_EQ(bytes[32], std::byte{0x11});
  EXPECT_EQ(bytes[507], std::byte{0x11});
  EXPECT_EQ(word(508), kMagicEnd);

  // Two blocks make 2 × 512 = 1024 bytes, and the odd flag bit and family word must come back
  // unchanged.
  Uf2File file{{block, make_block({})}};
  auto encoded = uf2_to_bytes(file);
  ASSERT_EQ(encoded.size(), 1024u);
  auto parsed = parse_uf2_bytes(encoded);
  ASSERT_TRUE(parsed) << error_text(parsed);
  EXPECT_EQ(*parsed, file);
  EXPECT_EQ(uf2_to_bytes(*parsed), encoded);
}

// Zero bytes count as whole blocks, so this parses to an empty file with no address range.
TEST(Uf2Bytes, EmptyInputIsAFileWithoutBlocks) {
  auto parsed = parse_uf2_bytes({});
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->blocks.empty());
  EXPECT_FALSE(uf2_address_range(*parsed));
  EXPECT_TRUE(uf2_to_bytes(*parsed).empty());
}

struct BadBytesCase {
  const char* name;
  std::size_t corrupt_offset;  // inside block 2 of a three-block file; SIZE_MAX: none
  std::size_t extra_bytes;
  const char* message;
};

class Uf2BadBytes : public testing::TestWithParam<BadBytesCase> {};

TEST_P(Uf2BadBytes, RefusesTheWholeFile) {
  const auto& c = GetParam();
  auto bytes = uf2_to_bytes(single_family_image(kFamilyRp2040, 3));
  // The offset counts from block 2's start at byte 1024. XOR with 1 flips one bit; for example,
  // offset 5 changes a byte of the second start magic.
  if (c.corrupt_offset != SIZE_MAX) bytes[2 * kBlockSize + c.corrupt_offset] ^= std::byte{0x01};
  bytes.resize(bytes.size() + c.extra_bytes, std::byte{0});
  EXPECT_EQ(error_text(parse_uf2_bytes(bytes)), c.message);
}

// Offsets 0, 5 and 510 hit the first start, second start and end magic words. The size case also
// corrupts block 2, yet it reports 3 × 512 + 1 = 1537 bytes, so size is checked first.
INSTANTIATE_TEST_SUITE_P(Cases, Uf2BadBytes,
                         testing::Values(BadBytesCase{"first_magic", 0, 0, "block 2: invalid magic bytes"},
                                         BadBytesCase{"second_magic", 5, 0, "block 2: invalid magic bytes"},
                                         BadBytesCase{"end_magic", 510, 0, "block 2: invalid magic bytes"},
                                         BadBytesCase{"size_checked_before_magic", 0, 1,
                                                      "file size 1537 is not a multiple of 512"},
                                         BadBytesCase{"trailing_byte", SIZE_MAX, 1,
                                                      "file size 1537 is not a multiple of 512"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Uf2Bytes, ErrorTextsOfEveryKind) {
  struct Case {
    Uf2Error error;
    const char* text;
  };
  // Hexadecimal values print in lower case with eight digits, so 0x100 appears as 0x00000100.
  const Case cases[] = {
      {{Uf2Error::Io{"boom (os error 5)"}}, "I/O error: boom (os error 5)"},
      {{Uf2Error::BadFileSize{513}}, "file size 513 is not a multiple of 512"},
      {{Uf2Error::BadMagic{2}}, "block 2: invalid magic bytes"},
      {{Uf2Error::IncompatibleFamily{0xE48BFF59, 0x100}},
       "incompatible family ID: expected 0xe48bff59, found 0x00000100"},
      {{Uf2Error::OffsetNotAligned{0x10200100}}, "catalog target address 0x10200100 is not 4096-aligned"},
      {{Uf2Error::OverCapacity{4097, 4096}}, "catalog size 4097 exceeds max allowed 4096"},
      {{Uf2Error::Overlap{0x101FFF80}}, "catalog blocks would overlap firmware at address 0x101fff80"},
      {{Uf2Error::MetadataMismatch{"model", "a", "b"}},
       "metadata mismatch: model \u2014 manifest says a, embedded says b"},
      {{Uf2Error::CompositionFailed{"x"}}, "composition failed: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
  EXPECT_EQ(cases[8].error.kind(), Uf2Error::Kind::CompositionFailed);
}

TEST(Uf2AddressRange, SpansAllBlocksWithPayloadCappedAndEndSaturating) {
  struct Case {
    std::vector<BlockSpec> blocks;
    std::uint32_t start;
    std::uint32_t end;
  };
  // A block at 0x2000 ends the range at 0x2100 whatever the block order. A 300-byte payload counts
  // as 256, ending at 0x1100, and payload 0 gives an empty range. 0xFFFFFFC0 + 256 overflows, so
  // the end saturates at 0xFFFFFFFF. Familyless and absolute-family blocks still count.
  const Case cases[] = {
      {{{.target_addr = 0x2000}, {.target_addr = 0x1000, .payload_size = 16}}, 0x1000, 0x2100},
      {{{.target_addr = 0x1000, .payload_size = 300}}, 0x1000, 0x1100},
      {{{.target_addr = 0x1000, .payload_size = 0}}, 0x1000, 0x1000},
      {{{.target_addr = 0xFFFFFFC0}, {.target_addr = 0, .family = std::nullopt}}, 0, 0xFFFFFFFF},
      {{{.target_addr = 0x3000, .family = kFamilyAbsolute}, {.target_addr = 0x1000}}, 0x1000, 0x3100},
  };
  for (const auto& c : cases) {
    Uf2File file;
    for (const auto& spec : c.blocks) file.blocks.push_back(make_block(spec));
    auto range = uf2_address_range(file);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->start, c.start);
    EXPECT_EQ(range->end, c.end);
  }
}

TEST(Uf2Flatten, LaterBlockReplacesWholePageAndKeysAreNotRealigned) {
  Uf2File file{{
      make_block({.target_addr = 0x1000, .payload_size = 256, .fill = 0x11}),
      make_block({.target_addr = 0x1080, .payload_size = 476, .fill = 0x22}),
      make_block({.target_addr = 0x1000, .payload_size = 16, .fill = 0x33}),
      make_block({.target_addr = 0x0F00, .family = std::nullopt, .payload_size = 0, .fill = 0x44}),
  }};
  // Pages are keyed by each block's exact target address, so the block at 0x1080 makes its own
  // page instead of merging into 0x1000, and keys come out ascending.
  PageMap pages = flatten_pages(file);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(std::vector<std::uint32_t>(pages.addresses().begin(), pages.addresses().end()),
            (std::vector<std::uint32_t>{0x0F00, 0x1000, 0x1080}));

  // The third block shares 0x1000 with the first and, being later, replaces that page outright:
  // bytes 0–15 hold 0x33 and the rest are zero, not 0x11.
  const Page* replaced = pages.find(0x1000);
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ((*replaced)[15], std::byte{0x33});
  EXPECT_EQ((*replaced)[16], std::byte{0});  // zero past the later block's payload
  EXPECT_EQ((*replaced)[255], std::byte{0});
  // A 476-byte payload fills the page through byte 255, and a zero-length block still makes an
  // all-zero page.
  EXPECT_EQ((*pages.find(0x1080))[255], std::byte{0x22});
  EXPECT_EQ((*pages.find(0x0F00))[0], std::byte{0});
  EXPECT_EQ(pages.find(0x1100), nullptr);

  // page_at must return the same page as the flattened map for each key, and nothing for an
  // address no block targets.
  for (std::uint32_t address : pages.addresses()) {
    auto page = page_at(file, address);
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, *pages.find(address));
  }
  EXPECT_FALSE(page_at(file, 0x1100));
}

class Uf2FileIo : public testing::Test {
 protected:
  testing_support::TempFolder folder_{"uf2"};
  // Initialized after folder_ because members initialize in declaration order; placed first, it
  // would read an unconstructed folder.
  const fs::path dir_ = folder_.path();
};

TEST_F(Uf2FileIo, WritesAndReadsBackByteForByte) {
  // 300 blocks are 153600 bytes, and a flag bit set on block 7 must survive the file round trip.
  Uf2File file = single_family_image(kFamilyRp2040, 300);  // more than one write buffer
  file.blocks[7].flags |= 0x8000;
  fs::path path = dir_ / "image.uf2";
  ASSERT_TRUE(write_uf2_file(path, file));
  auto read = read_uf2_file(path);
  ASSERT_TRUE(read) << error_text(read);
  EXPECT_EQ(*read, file);

  // Replacing an existing file leaves exactly the new image and no temporary files.
  Uf2File smaller = single_family_image(kFamilyRp2040, 2);
  // Overwriting with a two-block image must shrink the file to 1024 bytes and leave the folder
  // holding only that one file.
  ASSERT_TRUE(write_uf2_file(path, smaller));
  EXPECT_EQ(fs::file_size(path), 2 * kBlockSize);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(Uf2FileIo, ReadFailuresAreIoErrors) {
  auto missing = read_uf2_file(dir_ / "missing.uf2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Uf2Error::Kind::Io);
  EXPECT_TRUE(missing.error().message().starts_with("I/O error: ")) << missing.error().message();

  auto directory = read_uf2_file(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), Uf2Error::Kind::Io);
}

TEST_F(Uf2FileIo, ReadsAFileWhoseSizeIsNotWholeBlocksAsBadFileSize) {
  fs::path path = dir_ / "odd.uf2";
  // 1000 is not a multiple of 512, so the size error comes before the 'x' bytes are examined as
  // magic.
  std::ofstream(path, std::ios::binary) << std::string(1000, 'x');
  EXPECT_EQ(error_text(read_uf2_file(path)), "file size 1000 is not a multiple of 512");
}

TEST_F(Uf2FileIo, ReportsTheFirstBadBlockOfALargeFile) {
  auto bytes = uf2_to_bytes(single_family_image(kFamilyRp2040, 400));
  // Offset 508 is the first byte of block 300's end magic. Blocks 0–299 stay intact, so the error
  // names block 300.
  bytes[300 * kBlockSize + 508] = std::byte{0};
  fs::path path = dir_ / "bad.uf2";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  EXPECT_EQ(error_text(read_uf2_file(path)), "block 300: invalid magic bytes");
}

TEST_F(Uf2FileIo, RefusesFilesAboveTheSizeLimitWithoutReadingThem) {
  fs::path path = dir_ / "huge.uf2";
  { std::ofstream(path, std::ios::binary); }
  // resize_file extends the file without writing data. The expected text reports 134217728 + 512 =
  // 134218240 bytes, refused from the size alone.
  fs::resize_file(path, kMaxFileBytes + kBlockSize);  // sparse
  auto read = read_uf2_file(path);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "I/O error: file of 134218240 bytes exceeds the 134217728-byte limit of a UF2 image");
}

#ifndef _WIN32
TEST_F(Uf2FileIo, RefusesAFifoWithoutWaitingForAWriter) {
  fs::path path = dir_ / "pipe.uf2";
  // With no writer, an ordinary open of a named pipe for reading blocks, so the read must refuse
  // it as not a regular file and return.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto read = read_uf2_file(path);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "I/O error: not a regular file");
}
#endif

TEST_F(Uf2FileIo, WriteIntoAMissingFolderIsAnIoErrorAndCreatesNothing) {
  fs::path path = dir_ / "missing-folder" / "out.uf2";
  auto written = write_uf2_file(path, single_family_image(kFamilyRp2040, 1));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), Uf2Error::Kind::Io);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace quarvel::uf2
