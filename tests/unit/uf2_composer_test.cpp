/*
 * Covers compose_uf2, which appends catalog bytes to a UF2 firmware image as extra blocks at the
 * address in its ComposeRules. It also covers its parts build_catalog_blocks, split_marker_blocks
 * and renumber_blocks. Composition keeps marker blocks first and sorts the other firmware blocks
 * by address, then places the catalog blocks after them. It renumbers each family group and then
 * validates the result again. The refusal cases show the order of the checks: blocks, family, core
 * families, catalog size, alignment, overlap, and round-trip validation.
 */
#include "uf2/composer.h"
#include "uf2/validate.h"
#include "uf2_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel::uf2 {
namespace {

using testing_support::make_block;
using testing_support::single_family_image;

using testing_support::kArmS;
constexpr std::uint32_t kCatalogAddr = 0x10200000;
// Judging by the refusal messages, the last field is both the largest catalog size allowed and the
// alignment the address must meet: 0x1000 is 4096.
const ComposeRules kRules{kArmS, kCatalogAddr, 0x1000};

std::vector<std::byte> catalog_bytes(std::size_t n) {
  std::vector<std::byte> bytes(n);
  // Each byte is i*7+3 cut to eight bits, so neighbouring bytes differ and a shifted copy shows.
  // For example, i = 1 gives 10, and i = 256 gives 1795 mod 256 = 3.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = std::byte(i * 7 + 3);
  return bytes;
}

std::string composed_text(const std::expected<Uf2File, Uf2Error>& composed) {
  return composed ? "(composed)" : composed.error().message();
}

// A 257-byte catalog needs two 256-byte payloads: 256 bytes, then 1. That makes 1 marker, 3
// firmware and 2 catalog blocks, 6 in all. The core group numbers 0..4 and counts 5, and the lone
// marker also declares 5.
TEST(Uf2Compose, PlacesCatalogAfterMarkersAndRenumbersEveryGroup) {
  // One leading marker, firmware blocks out of address order, a catalog of two blocks.
  Uf2File firmware;
  firmware.blocks.push_back(make_block({0x20000000, kFamilyAbsolute, 0, 3}));
  firmware.blocks.push_back(make_block({0x10000100, kArmS, 0, 3, 256, 0x22}));
  firmware.blocks.push_back(make_block({0x10000000, kArmS, 1, 3, 256, 0x11}));
  firmware.blocks.push_back(make_block({0x10000200, kArmS, 2, 3, 256, 0x33}));
  firmware.blocks[1].flags |= 0x10;  // not the first block's flags: catalog blocks copy block 0
  auto composed = compose_uf2(firmware, catalog_bytes(257), kRules);
  ASSERT_TRUE(composed) << composed_text(composed);
  const auto& blocks = composed->blocks;
  ASSERT_EQ(blocks.size(), 6u);
  std::vector<std::uint32_t> addresses;
  for (const auto& b : blocks) addresses.push_back(b.target_addr);
  EXPECT_EQ(addresses, (std::vector<std::uint32_t>{0x20000000, 0x10000000, 0x10000100, 0x10000200,
                                                   kCatalogAddr, kCatalogAddr + 256}));
  EXPECT_EQ(blocks[0].block_no, 0u);
  EXPECT_EQ(blocks[0].num_blocks, 5u);  // a marker declares the core group's count
  for (std::uint32_t i = 1; i < 6; ++i) {
    EXPECT_EQ(blocks[i].block_no, i - 1);
    EXPECT_EQ(blocks[i].num_blocks, 5u);
    EXPECT_EQ(blocks[i].family_id, kArmS);
  }
  // The second catalog block: one catalog byte, 0xFF to the page end, zeros after.
  const Uf2Block& tail = blocks[5];
  EXPECT_EQ(tail.flags, kFlagFamilyIdPresent);
  EXPECT_EQ(tail.payload_size, 256u);
  EXPECT_EQ(tail.data[0], catalog_bytes(257)[256]);
  EXPECT_EQ(tail.data[1], std::byte{0xFF});
  EXPECT_EQ(tail.data[255], std::byte{0xFF});
  // Bytes past the 256-byte payload, up to the 476-byte data area's end, stay zero.
  EXPECT_EQ(tail.data[256], std::byte{0});
  EXPECT_EQ(tail.data[475], std::byte{0});
  EXPECT_EQ(blocks[4].data[255], catalog_bytes(257)[255]);
  // The firmware's data is untouched.
  EXPECT_EQ(blocks[1].data[0], std::byte{0x11});
  // The extra 0x10 flag follows its block, which sorts into second place among the core blocks.
  EXPECT_EQ(blocks[2].flags, kFlagFamilyIdPresent | 0x10);
}

TEST(Uf2Compose, EmptyCatalogReordersAndRenumbersOnly) {
  Uf2File firmware = single_family_image(kArmS, 3);
  // Swapping the first and last addresses makes sorting move the block now carrying 0x10000000
  // back to the front. An empty catalog adds no blocks.
  std::swap(firmware.blocks[0].target_addr, firmware.blocks[2].target_addr);
  auto composed = compose_uf2(firmware, {}, kRules);
  ASSERT_TRUE(composed) << composed_text(composed);
  ASSERT_EQ(composed->blocks.size(), 3u);
  EXPECT_EQ(composed->blocks[0].target_addr, 0x10000000u);
  EXPECT_EQ(composed->blocks[0].block_no, 0u);
  EXPECT_EQ(composed->blocks[0].data[0], std::byte{3});  // the block that carried that address
}

struct RefusalCase {
  const char* name;
  Uf2File firmware;
  std::size_t catalog_size;
  ComposeRules rules;
  const char* message;
};

class Uf2ComposeRefusal : public testing::TestWithParam<RefusalCase> {};

// Each case breaks one rule, and some break two, so the message shows which check ran first.
TEST_P(Uf2ComposeRefusal, FailsAtTheFirstBrokenRule) {
  const auto& c = GetParam();
  EXPECT_EQ(composed_text(compose_uf2(c.firmware, catalog_bytes(c.catalog_size), c.rules)), c.message);
}

// The two-block image starts 512 bytes below end, so with 256-byte payloads its last byte sits
// just before end.
Uf2File firmware_ending_at(std::uint32_t end) {
  return single_family_image(kArmS, 2, end - 512);
}

// capacity_before_alignment breaks both size and alignment and reports size.
// block_128_below_region ends 128 bytes into the region, so the block at 0x101fff80 overlaps. A
// block past a 1-byte catalog still overlaps, because the whole region is kept free. A 0x1100-byte
// catalog at 0xFFFFF000 wraps past 2^32 onto firmware at 0, which only the round-trip check
// catches.
INSTANTIATE_TEST_SUITE_P(
    Cases, Uf2ComposeRefusal,
    testing::Values(
        RefusalCase{"family_before_structure", single_family_image(kFamilyRp2040, 0), 1, kRules,
                    "composition failed: UF2 file contains no blocks"},
        RefusalCase{"other_family",
                    [] {
                      auto f = single_family_image(kFamilyRp2040, 2);
                      // The block number is also out of range, yet the family message wins,
                      // because the family is checked first.
                      f.blocks[1].block_no = 9;
                      return f;
                    }(),
                    1, kRules, "incompatible family ID: expected 0xe48bff59, found 0xe48bff56"},
        RefusalCase{"two_core_families",
                    [] {
                      auto f = single_family_image(kArmS, 3);
                      f.blocks.push_back(make_block({0x10001000, kFamilyRp2040, 0, 1}));
                      return f;
                    }(),
                    1, kRules,
                    "composition failed: block 3 (block_no 0): family_id 0xe48bff56 differs from first block "
                    "0xe48bff59"},
        RefusalCase{"capacity_before_alignment",
                    single_family_image(kArmS, 2),
                    0x1001,
                    {kArmS, kCatalogAddr + 1, 0x1000},
                    "catalog size 4097 exceeds max allowed 4096"},
        RefusalCase{"misaligned",
                    single_family_image(kArmS, 2),
                    0x1000,
                    {kArmS, kCatalogAddr + 0x800, 0x1000},
                    "catalog target address 0x10200800 is not 4096-aligned"},
        RefusalCase{"block_128_below_region", firmware_ending_at(kCatalogAddr + 128), 1, kRules,
                    "catalog blocks would overlap firmware at address 0x101fff80"},
        RefusalCase{"block_inside_unused_part_of_region", single_family_image(kArmS, 1, kCatalogAddr + 0xF00),
                    1, kRules, "catalog blocks would overlap firmware at address 0x10200f00"},
        RefusalCase{"catalog_wraps_onto_firmware",
                    single_family_image(kArmS, 1, 0x00000000),
                    0x1100,
                    {kArmS, 0xFFFFF000, 0xFFFFFFFF},
                    "composition failed: round-trip validation failed: block 1 (block_no 1): target_addr "
                    "0x00000000 overlaps previous range ending at 0x00000100"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Uf2Compose, RegionBoundariesTouchingFirmwareAreFine) {
  // Firmware ending exactly at the region's start, with a full 0x1000 catalog, and firmware
  // starting exactly at its end both count as touching, not overlapping.
  auto before = compose_uf2(firmware_ending_at(kCatalogAddr), catalog_bytes(0x1000), kRules);
  EXPECT_TRUE(before) << composed_text(before);
  auto after = compose_uf2(single_family_image(kArmS, 2, kCatalogAddr + 0x1000), catalog_bytes(16), kRules);
  EXPECT_TRUE(after) << composed_text(after);
}

TEST(Uf2Compose, FirmwareWithoutFamilyKeepsItsFlagsAndGetsTheRulesFamilyWord) {
  Uf2File firmware;
  // Without a family, the flags word 0 is copied to the catalog block, while its family word takes
  // the rules' family.
  firmware.blocks.push_back(make_block({0x10000000, std::nullopt, 0, 1}));
  auto composed = compose_uf2(firmware, catalog_bytes(10), kRules);
  ASSERT_TRUE(composed) << composed_text(composed);
  ASSERT_EQ(composed->blocks.size(), 2u);
  EXPECT_EQ(composed->blocks[1].flags, 0u);
  EXPECT_EQ(composed->blocks[1].family_id, kArmS);
  EXPECT_EQ(composed->blocks[1].num_blocks, 2u);
}

TEST(Uf2Compose, CatalogBlocksAndMarkerSplitKeepOrder) {
  // 300 bytes split into 256 and 44. The second block's address is 0xFFFFFF00 + 256, which wraps
  // to 0. Its data[43] is the last catalog byte and data[44] is 0xFF padding.
  auto blocks = build_catalog_blocks(catalog_bytes(300), 0x2000, 0xFFFFFF00, kArmS);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].target_addr, 0u);  // wraps modulo 2^32
  EXPECT_EQ(blocks[1].data[43], catalog_bytes(300)[299]);
  EXPECT_EQ(blocks[1].data[44], std::byte{0xFF});
  EXPECT_TRUE(build_catalog_blocks({}, 0, 0, kArmS).empty());

  // kFamilyData and kFamilyAbsolute blocks with the family flag are markers. Both output lists
  // keep the input order.
  std::vector<Uf2Block> mixed = {make_block({1, kFamilyData}), make_block({2, kArmS}),
                                 make_block({3, std::nullopt}), make_block({4, kFamilyAbsolute}),
                                 make_block({5, kFamilyAbsolute, 0, 1, 256, 0})};
  mixed[4].flags = 0;  // a marker id without the family flag is no marker
  auto [markers, others] = split_marker_blocks(mixed);
  auto addresses = [](const std::vector<Uf2Block>& list) {
    std::vector<std::uint32_t> out;
    for (const auto& b : list) out.push_back(b.target_addr);
    return out;
  };
  EXPECT_EQ(addresses(markers), (std::vector<std::uint32_t>{1, 4}));
  EXPECT_EQ(addresses(others), (std::vector<std::uint32_t>{2, 3, 5}));
}

TEST(Uf2Renumber, MarkerBlocksDeclareTheLargestOtherGroup) {
  // The non-marker blocks group by family: three without a family number 0..2 of 3, and the single
  // kArmS block is 0 of 1. The two kFamilyData markers number 0 and 1 and declare 3, the largest
  // other group.
  std::vector<Uf2Block> blocks = {
      make_block({0, kFamilyData, 9, 9}),  make_block({0, std::nullopt, 9, 9}),
      make_block({0, kArmS, 9, 9}),        make_block({0, std::nullopt, 9, 9}),
      make_block({0, std::nullopt, 9, 9}), make_block({0, kFamilyData, 9, 9}),
  };
  renumber_blocks(blocks);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> numbers;
  for (const auto& b : blocks) numbers.emplace_back(b.block_no, b.num_blocks);
  EXPECT_EQ(numbers, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                         {0, 3}, {0, 3}, {0, 1}, {1, 3}, {2, 3}, {1, 3}}));

  std::vector<Uf2Block> only_markers = {make_block({0, kFamilyAbsolute, 5, 5}),
                                        make_block({0, kFamilyAbsolute, 5, 5})};
  // With no other group, the markers count only themselves: 2 blocks.
  renumber_blocks(only_markers);
  EXPECT_EQ(only_markers[1].block_no, 1u);
  EXPECT_EQ(only_markers[1].num_blocks, 2u);
}

}  // namespace
}  // namespace quarvel::uf2
