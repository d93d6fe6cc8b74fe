/*
 * Checks validate_uf2's findings for small images built block by block, comparing the full list of
 * messages so both text and order are fixed. Options hold an expected family, a payload-size check
 * and gap reporting, and each case picks its own. Separate tests cover the finding kinds and
 * primary_family, which picks the core family with the most blocks.
 */
#include "uf2/validate.h"
#include "uf2_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel::uf2 {
namespace {

using testing_support::BlockSpec;
using testing_support::make_block;
using testing_support::single_family_image;

using testing_support::kArmS;
constexpr std::uint32_t kBase = 0x10000000;

// Keeps findings in returned order, so a case fails on reordering as well as on wording.
std::vector<std::string> texts(const Uf2File& file, const Uf2ValidateOptions& options) {
  std::vector<std::string> out;
  for (const auto& finding : validate_uf2(file, options)) out.push_back(finding.message());
  return out;
}

// Places markers absolute-family blocks at 0x20000000 ahead of an n-block core image. Each marker
// declares num_blocks = n, the core count, not its own group's size.
Uf2File with_markers(std::uint32_t n, std::uint32_t markers) {
  Uf2File file;
  for (std::uint32_t m = 0; m < markers; ++m)
    file.blocks.push_back(make_block({0x20000000 + 256 * m, kFamilyAbsolute, m, n}));
  auto core = single_family_image(kArmS, n);
  file.blocks.insert(file.blocks.end(), core.blocks.begin(), core.blocks.end());
  return file;
}

Uf2File from_specs(const std::vector<BlockSpec>& specs) {
  Uf2File file;
  for (const auto& spec : specs) file.blocks.push_back(make_block(spec));
  return file;
}

struct FindingsCase {
  const char* name;
  Uf2File file;
  Uf2ValidateOptions options;
  std::vector<std::string> expected;
};

class Uf2Findings : public testing::TestWithParam<FindingsCase> {};

// In the overlap cases the previous end is the highest end seen so far, 0x10000100, so a short
// 16-byte block hides no later overlap. A gap spans from that end to the next start, 0x10001000 −
// 0x10000100 = 3840 bytes, and a range inside a longer one leaves no gap.
TEST_P(Uf2Findings, InTheirOrderWithTheirTexts) {
  const auto& c = GetParam();
  EXPECT_EQ(texts(c.file, c.options), c.expected);
}

// kAll expects kArmS and checks payload sizes without gaps; kNone expects no family and enables
// neither check.
const Uf2ValidateOptions kAll{kArmS, true, false};
const Uf2ValidateOptions kNone{};

// Multi-family findings list groups by block count, larger first, and by smaller ID on ties. One
// marker is silent; two give a quirk finding per marker, since each declares 5 while its group has
// 2. A data-family block declaring 7 matches neither its group of 1 nor the core, giving a plain
// count finding. Familyless blocks form their own group and do not break another group's
// numbering, and per-block findings come out group by group.
INSTANTIATE_TEST_SUITE_P(
    Cases, Uf2Findings,
    testing::Values(
        FindingsCase{"empty_file", {}, kAll, {"UF2 file contains no blocks"}},
        FindingsCase{"well_formed", single_family_image(kArmS, 4), {kArmS, true, true}, {}},
        FindingsCase{"one_leading_marker_is_silent", with_markers(5, 1), kAll, {}},
        FindingsCase{
            "two_markers_give_multi_family_and_quirks",
            with_markers(5, 2),
            kNone,
            {"multi-family UF2: 0xe48bff59 (5 blocks), 0xe48bff57 (2 blocks)",
             "block 0: marker family 0xe48bff57 declares num_blocks=5 but marker group has 2 block(s) "
             "(picotool quirk \u2014 inherits core family count)",
             "block 1: marker family 0xe48bff57 declares num_blocks=5 but marker group has 2 block(s) "
             "(picotool quirk \u2014 inherits core family count)"}},
        FindingsCase{"equal_counts_list_smaller_id_first_and_own_count_is_fine",
                     with_markers(2, 2),
                     kNone,
                     {"multi-family UF2: 0xe48bff57 (2 blocks), 0xe48bff59 (2 blocks)"}},
        FindingsCase{"marker_count_neither_group_nor_core",
                     from_specs({{.target_addr = 0x20000000, .family = kFamilyData, .num_blocks = 7},
                                 {.target_addr = kBase, .num_blocks = 1}}),
                     kNone,
                     {"block 0: num_blocks declares 7, but file has 1 block(s)"}},
        FindingsCase{"two_core_families_compare_the_later_of_equal_groups",
                     [] {
                       // Two core families with two blocks each: the tie goes to the later group,
                       // so against an expected kFamilyRp2040 the file is reported as having
                       // kArmS.
                       auto file = single_family_image(kFamilyRp2040, 2, kBase);
                       auto other = single_family_image(kArmS, 2, kBase + 0x1000);
                       file.blocks.insert(file.blocks.end(), other.blocks.begin(), other.blocks.end());
                       return file;
                     }(),
                     {kFamilyRp2040, false, false},
                     {"multi-family UF2: 0xe48bff56 (2 blocks), 0xe48bff59 (2 blocks)",
                      "block 2 (block_no 0): family_id 0xe48bff59 differs from first block 0xe48bff56",
                      "expected family_id 0xe48bff56 but file has 0xe48bff59"}},
        FindingsCase{
            "blocks_without_family_are_their_own_group",
            from_specs({{.target_addr = kBase, .block_no = 0, .num_blocks = 2},
                        {.target_addr = kBase + 256, .family = std::nullopt, .block_no = 0, .num_blocks = 1},
                        {.target_addr = kBase + 512, .block_no = 1, .num_blocks = 2}}),
            kNone,
            {}},
        FindingsCase{
            "per_block_findings_group_by_group",
            from_specs({{.target_addr = kBase, .block_no = 1, .num_blocks = 2, .payload_size = 200},
                        {.target_addr = kBase + 256, .family = std::nullopt, .block_no = 4, .num_blocks = 1},
                        {.target_addr = kBase + 512, .block_no = 1, .num_blocks = 3}}),
            {std::nullopt, true, false},
            {"block 0: payload_size is 200, expected 256", "block 0: block_no is 1, expected 0",
             "block 2: num_blocks declares 3, but file has 2 block(s)",
             "block 1: block_no is 4, expected 0"}},
        FindingsCase{"payload_476_only_when_checked",
                     from_specs({{.target_addr = kBase, .payload_size = 476}}),
                     kNone,
                     {}},
        FindingsCase{
            "same_address_overlaps_the_later_block",
            from_specs({{.target_addr = kBase, .block_no = 0, .num_blocks = 2},
                        {.target_addr = kBase, .block_no = 1, .num_blocks = 2}}),
            kNone,
            {"block 1 (block_no 1): target_addr 0x10000000 overlaps previous range ending at 0x10000100"}},
        FindingsCase{
            "overlap_hidden_behind_a_short_range",
            from_specs({{.target_addr = kBase, .block_no = 0, .num_blocks = 3},
                        {.target_addr = kBase + 16, .block_no = 1, .num_blocks = 3, .payload_size = 16},
                        {.target_addr = kBase + 128, .block_no = 2, .num_blocks = 3}}),
            kNone,
            {"block 1 (block_no 1): target_addr 0x10000010 overlaps previous range ending at 0x10000100",
             "block 2 (block_no 2): target_addr 0x10000080 overlaps previous range ending at 0x10000100"}},
        FindingsCase{"gaps_only_when_asked",
                     from_specs({{.target_addr = kBase, .block_no = 0, .num_blocks = 2},
                                 {.target_addr = kBase + 0x1000, .block_no = 1, .num_blocks = 2}}),
                     {std::nullopt, false, true},
                     {"flash gap: no data mapped between 0x10000100 and 0x10001000 (3840 bytes)"}},
        FindingsCase{
            "no_gap_after_a_range_covered_by_a_longer_one",
            from_specs({{.target_addr = kBase, .block_no = 0, .num_blocks = 3},
                        {.target_addr = kBase, .family = std::nullopt, .payload_size = 16},
                        {.target_addr = kBase + 256, .block_no = 1, .num_blocks = 3},
                        {.target_addr = kBase + 512, .block_no = 2, .num_blocks = 3}}),
            {std::nullopt, false, true},
            {"block 1 (block_no 0): target_addr 0x10000000 overlaps previous range ending at 0x10000100"}},
        FindingsCase{"no_core_family_only_logs_under_an_expected_family",
                     from_specs({{.family = std::nullopt}}),
                     kAll,
                     {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// kind() reports the enumerator of the alternative held, for alternatives both with and without
// data.
TEST(Uf2FindingKinds, KindNumbersFollowTheDeclaredOrder) {
  EXPECT_EQ(Uf2Finding{Uf2Finding::NoBlocks{}}.kind(), Uf2Finding::Kind::NoBlocks);
  EXPECT_EQ((Uf2Finding{Uf2Finding::Gap{1, 2}}.kind()), Uf2Finding::Kind::Gap);
  EXPECT_EQ((Uf2Finding{Uf2Finding::MarkerNumBlocksQuirk{}}.kind()), Uf2Finding::Kind::MarkerNumBlocksQuirk);
}

TEST(Uf2PrimaryFamily, CountsCoreFamilyBlocksOnly) {
  // Empty files, files with only absolute or data families, and familyless files have no primary
  // family.
  EXPECT_FALSE(primary_family({}));
  EXPECT_FALSE(primary_family(from_specs({{.family = kFamilyAbsolute}, {.family = kFamilyData}})));
  EXPECT_FALSE(primary_family(from_specs({{.family = std::nullopt}})));
  // Three markers outnumber the single core block yet are not counted, so kArmS wins.
  EXPECT_EQ(primary_family(with_markers(1, 3)), kArmS);
  // Unknown IDs count as core: 0x12345678 has two blocks against one.
  EXPECT_EQ(primary_family(from_specs({{.family = 0x12345678}, {.family = kArmS}, {.family = 0x12345678}})),
            0x12345678u);
}

}  // namespace
}  // namespace quarvel::uf2
