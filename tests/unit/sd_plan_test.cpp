/*
 * Checks decode_sd_plan, which reads a partition plan from JSON given either as an object with
 * named fields or as a positional array, and reports the first fault it meets as an error text. A
 * parameterized suite pairs each payload with the exact expected error, or with success. Further
 * tests show both forms filling the same SdPlan, how partition size numbers are converted, and the
 * names of the file system types.
 */
#include "ipc/sd_plan.h"

#include "ipc/payload_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace quarvel::ipc {
namespace {

using nlohmann::json;

// name becomes the test name through the lambda closing INSTANTIATE_TEST_SUITE_P, so each must be
// unique and usable as an identifier.
struct PlanCase {
  const char* name;
  const char* payload;
  std::string error;  // "" = decodes
};

class SdPlanDecodeTest : public testing::TestWithParam<PlanCase> {};

TEST_P(SdPlanDecodeTest, DecodesOrNamesTheFault) {
  const auto& c = GetParam();
  // json::parse throws on malformed text, so every payload must be valid JSON and only its
  // structure carries the fault.
  auto decoded = decode_sd_plan(json::parse(c.payload));
  // Comparing texts rather than a bool makes a wrong error message fail as clearly as a wrong
  // outcome.
  EXPECT_EQ(decoded ? std::string() : decoded.error(), c.error) << c.payload;
}

// A partition object with a given sizeBytes / fs / clusterBytes text, inside a valid plan.
#define PART(body) R"({"mbr": true, "zeroFirstSectors": false, "partitions": [)" body "]}"

// Rules the cases pin down: a positional plan is exactly partitions, mbr, zeroFirstSectors and a
// positional partition exactly size, fs, clusterBytes, label, with a short array naming the
// expected count and a long one "fewer elements"; unknown object keys are ignored; fs is "fat16"
// or "fat32" in lower case, or a one-key map whose value is null; a size is a non-negative integer
// or exactly "remaining", with an escaped string quoted back in the error.
INSTANTIATE_TEST_SUITE_P(
    Plans, SdPlanDecodeTest,
    testing::Values(
        PlanCase{"empty_list", R"({"partitions": [], "mbr": true, "zeroFirstSectors": false})", ""},
        PlanCase{"missing_zero_first", R"({"partitions": [], "mbr": true})",
                 "missing field `zeroFirstSectors`"},
        PlanCase{"missing_partitions", R"({"mbr": true})", "missing field `partitions`"},
        PlanCase{"partitions_not_list", R"({"partitions": {}, "mbr": true, "zeroFirstSectors": false})",
                 "invalid type: map, expected a sequence"},
        PlanCase{"mbr_not_bool", R"({"partitions": [], "mbr": 1, "zeroFirstSectors": false})",
                 "invalid type: integer `1`, expected a boolean"},
        PlanCase{"array_form",
                 R"([[{"sizeBytes": 1048576, "fs": "fat32", "clusterBytes": 4096}], false, false])", ""},
        PlanCase{"array_short", R"([[], true])", "invalid length 2, expected struct SdPlan with 3 elements"},
        PlanCase{"array_long", R"([[], true, false, 1])",
                 "invalid length 4, expected fewer elements in array"},
        PlanCase{"not_a_record", "true", "invalid type: boolean `true`, expected struct SdPlan"},
        // The decoder leaves counts, sizes and cluster sizes to the layout code.
        PlanCase{"five_zero_sized", PART(R"([0,"fat16",1,null],[0,"fat16",1,null],[0,"fat16",1,null],
                                            [0,"fat16",1,null],["remaining","fat32",3,null])"),
                 ""},
        PlanCase{"spec_three_elements", PART(R"([1048576, "fat16", 512])"),
                 "invalid length 3, expected struct SdPartitionSpec with 4 elements"},
        PlanCase{"spec_five_elements", PART(R"([1048576, "fat16", 512, null, 1])"),
                 "invalid length 5, expected fewer elements in array"},
        PlanCase{"spec_not_record", PART("7"), "invalid type: integer `7`, expected struct SdPartitionSpec"},
        PlanCase{"spec_missing_size", PART(R"({"fs": "fat16", "clusterBytes": 512})"),
                 "missing field `sizeBytes`"},
        PlanCase{"spec_missing_cluster", PART(R"({"sizeBytes": 1, "fs": "fat16"})"),
                 "missing field `clusterBytes`"},
        PlanCase{"spec_unknown_key",
                 PART(R"({"sizeBytes": 1, "fs": "fat16", "clusterBytes": 512, "type": 9})"), ""},
        PlanCase{"spec_label_not_text",
                 PART(R"({"sizeBytes": 1, "fs": "fat16", "clusterBytes": 512, "label": 3})"),
                 "invalid type: integer `3`, expected a string"},
        // clusterBytes sorts before fs, so its fault wins.
        PlanCase{"first_fault_by_key", PART(R"({"sizeBytes": 1, "fs": "FAT32", "clusterBytes": -1})"),
                 "invalid value: integer `-1`, expected u32"},
        PlanCase{"cluster_over_u32", PART(R"({"sizeBytes": 1, "fs": "fat16", "clusterBytes": 4294967296})"),
                 "invalid value: integer `4294967296`, expected u32"},
        PlanCase{"cluster_float", PART(R"({"sizeBytes": 1, "fs": "fat16", "clusterBytes": 4096.0})"),
                 "invalid type: floating point `4096.0`, expected u32"},
        PlanCase{"fs_upper_case", PART(R"([1, "FAT32", 512, null])"),
                 "unknown variant `FAT32`, expected `fat16` or `fat32`"},
        PlanCase{"fs_map", PART(R"([1, {"fat32": null}, 512, null])"), ""},
        PlanCase{"fs_map_value", PART(R"([1, {"fat32": 1}, 512, null])"),
                 "invalid type: integer `1`, expected unit"},
        PlanCase{"fs_map_two_keys", PART(R"([1, {"fat16": null, "fat32": null}, 512, null])"),
                 "invalid value: map, expected map with a single key"},
        PlanCase{"fs_number", PART(R"([1, 32, 512, null])"),
                 "invalid type: integer `32`, expected string or map"},
        PlanCase{"size_negative", PART(R"([-5, "fat16", 512, null])"), "partition size cannot be negative"},
        PlanCase{"size_capitalised", PART(R"(["Remaining", "fat16", 512, null])"),
                 R"(expected "remaining", got "Remaining")"},
        PlanCase{"size_escaped", PART(R"(["a\"b\n", "fat16", 512, null])"),
                 R"(expected "remaining", got "a\"b\n")"},
        PlanCase{"size_null", PART(R"([null, "fat16", 512, null])"),
                 R"(invalid type: null, expected a non-negative integer or the string "remaining")"},
        PlanCase{
            "size_bool", PART(R"([false, "fat16", 512, null])"),
            R"(invalid type: boolean `false`, expected a non-negative integer or the string "remaining")"},
        PlanCase{"size_list", PART(R"([[], "fat16", 512, null])"),
                 R"(invalid type: sequence, expected a non-negative integer or the string "remaining")"},
        // The first failing element decides.
        PlanCase{"second_element_fault", PART(R"([1, "fat16", 512, null], [1, "fat12", 512, null])"),
                 "unknown variant `fat12`, expected `fat16` or `fat32`"}),
    [](const auto& p) { return std::string(p.param.name); });

#undef PART

// The two payloads hold one plan: keys in any order, fs as a one-key map or a string, and a
// missing label equal to a null one.
TEST(SdPlanValues, BothFormsFillTheSameRecord) {
  auto from_map = decode_sd_plan(json::parse(R"({"zeroFirstSectors": true, "mbr": false, "partitions": [
      {"sizeBytes": 104857600, "fs": {"fat16": null}, "clusterBytes": 2048, "label": "boot"},
      {"sizeBytes": "remaining", "fs": "fat32", "clusterBytes": 32768}]})"));
  auto from_seq = decode_sd_plan(json::parse(
      R"([[[104857600, "fat16", 2048, "boot"], ["remaining", "fat32", 32768, null]], false, true])"));
  // Field order is partitions, mbr, zeroFirstSectors, so mbr is false and zeroFirstSectors true,
  // matching both payloads.
  SdPlan expected{{{PartitionSize::bytes(104857600), FsType::Fat16, 2048, "boot"},
                   {PartitionSize::remaining(), FsType::Fat32, 32768, std::nullopt}},
                  false,
                  true};
  // Checked before dereferencing, with the error printed if decoding failed.
  ASSERT_TRUE(from_map.has_value()) << from_map.error();
  ASSERT_TRUE(from_seq.has_value()) << from_seq.error();
  EXPECT_EQ(*from_map, expected);
  EXPECT_EQ(*from_seq, expected);
}

TEST(SdPlanValues, PartitionSizeNumbers) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    json value;
    std::uint64_t bytes;
  } cases[] = {
      {json(1.9), 1},      {json(-5.5), 0},
      {json(-1.0), 0},     {json(-0.0), 0},
      {json(kMax), kMax},  {json::parse("18446744073709551616"), kMax},  // read as floating point, clamped
      {json(1e300), kMax}, {json(std::int64_t{7}), 7},
  };
  for (const auto& c : cases) {
    auto size = deserialize_partition_size(c.value);
    ASSERT_TRUE(size.has_value()) << c.value.dump() << ": " << size.error();
    EXPECT_FALSE(size->is_remaining());
    EXPECT_EQ(size->byte_count(), c.bytes) << c.value.dump();
  }
  // Only the remaining flag is checked here; no byte count is read.
  EXPECT_TRUE(deserialize_partition_size(json("remaining"))->is_remaining());
}

TEST(SdPlanValues, FsTypeNames) {
  // Display names are capitalised, while the wire names match the lower-case fs strings the
  // decoder accepts.
  EXPECT_EQ(fs_type_display(FsType::Fat16), "Fat16");
  EXPECT_EQ(fs_type_display(FsType::Fat32), "Fat32");
  EXPECT_EQ(fs_type_wire_name(FsType::Fat16), "fat16");
  EXPECT_EQ(fs_type_wire_name(FsType::Fat32), "fat32");
}

}  // namespace
}  // namespace quarvel::ipc
