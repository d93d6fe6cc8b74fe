/*
 * Runs verify_partitions over a table of card cases and compares the whole ordered list of
 * findings, codes and wording included. Each case pairs the partitions seen on disk with a planned
 * layout and a table of boot sectors. Boot sectors come from the same formatting helpers used to
 * write cards, so cluster size and label are read from real sector bytes. Findings name a
 * partition by its position in the plan, counted from zero, not by its disk index: disk partition
 * 1 is reported as partition 0.
 */
#include "fs/layout_check.h"
#include "fs/fat_label.h"
#include "fs/fat_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel::fs {
namespace {

using ipc::FsType;
using ipc::PartitionSize;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Builds one planned partition, with fields in the order size, file system, cluster size in bytes
// and label; the label may be left out.
ipc::SdPartitionSpec planned(PartitionSize size, FsType fs, std::uint32_t cluster,
                             std::optional<std::string> label = std::nullopt) {
  return {size, fs, cluster, std::move(label)};
}

// Returns the bytes of a freshly built boot sector for the given type, cluster size and label;
// value() throws if fat_geometry rejects the parameters.
std::vector<std::byte> boot_sector(FsType fs, std::uint32_t cluster, std::string_view label) {
  // The total sector count depends only on the type, so two sectors of one type differ only by
  // cluster size and label.
  const std::uint64_t total = fs == FsType::Fat16 ? 204800 : 1 << 24;
  // The label goes through fat_label_bytes, the form stored on disk. The label cases show the
  // planned label is compared after the same conversion: "***" matches an empty sector label, and
  // "abcdefghijklmnop" is reported as ABCDEFGHIJK.
  const FatFormatParams params{total, cluster, 1, fat_label_bytes(label), fs};
  const Sector s = build_boot_sector(params, fat_geometry(params).value());
  // Copies the sector into a byte vector, the form the boot-sector table holds.
  const auto* b = reinterpret_cast<const std::byte*>(s.data());
  return {b, b + s.size()};
}

// One named case; an empty expected list means the card matches its plan.
struct CheckCase {
  const char* name;
  std::vector<ObservedPartition> disk;
  std::vector<ipc::SdPartitionSpec> plan;
  BootSectorTable boot;
  std::vector<LayoutFinding> expected;
};

class VerifyPartitionsTest : public testing::TestWithParam<CheckCase> {};

TEST_P(VerifyPartitionsTest, FindsEachMismatch) {
  const auto& c = GetParam();
  // Compares the whole list, so the order, code and text of every finding must match exactly.
  EXPECT_EQ(verify_partitions(c.disk, ipc::SdPlan{c.plan, true, false}, c.boot), c.expected);
}

// The planned size most cases use. The size case shows that 99 MiB passes, while 94 and 106 MiB, 6
// MiB off either way, are reported with exact byte counts: 104857600 against 98566144 and
// 111149056.
const auto k100 = PartitionSize::bytes(100 * kMiB);

// When the counts differ, only the count finding and any planned partition absent from disk are
// reported, and an extra third partition with no file system name draws no finding of its own.
// Within one partition, findings come as type, then cluster, then label. A partition with no
// reported file system name gets FS.BPB_INVALID. A boot sector that cannot be parsed gives no
// finding, even with cluster 4096 and label x planned. Each case's name field becomes its test
// name.
INSTANTIATE_TEST_SUITE_P(
    Cards, VerifyPartitionsTest,
    testing::Values(
        CheckCase{
            "prepared_from_the_plan",
            {{1, 100 * kMiB, "FAT"}, {2, 3000 * kMiB, "FAT32"}},
            {planned(k100, FsType::Fat16, 2048, "my card"),
             planned(PartitionSize::remaining(), FsType::Fat32, 512)},
            {{1, boot_sector(FsType::Fat16, 2048, "my card")}, {2, boot_sector(FsType::Fat32, 512, "")}},
            {}},
        CheckCase{"fewer_planned_than_on_disk",
                  {{1, 100 * kMiB, "fat16"}, {2, 100 * kMiB, "fat16"}, {3, kMiB, std::nullopt}},
                  {planned(k100, FsType::Fat16, 2048), planned(k100, FsType::Fat16, 2048)},
                  {},
                  {{"FS.INVALID_PLAN", "expected 2 partition(s), found 3"}}},
        CheckCase{"more_planned_than_on_disk",
                  {{1, 100 * kMiB, "FAT16"}, {2, 100 * kMiB, "FAT16"}},
                  {planned(k100, FsType::Fat16, 2048), planned(k100, FsType::Fat16, 2048),
                   planned(k100, FsType::Fat16, 2048)},
                  {},
                  {{"FS.INVALID_PLAN", "expected 3 partition(s), found 2"},
                   {"FS.INVALID_PLAN", "partition 2 not found on disk"}}},
        CheckCase{"size_within_and_beyond_five_mib",
                  {{1, 99 * kMiB, "FAT"}, {2, 94 * kMiB, "FAT"}, {3, 106 * kMiB, "FAT"}},
                  {planned(k100, FsType::Fat16, 2048), planned(k100, FsType::Fat16, 2048),
                   planned(k100, FsType::Fat16, 2048)},
                  {},
                  {{"FS.SIZE_MISMATCH", "partition 1: expected 104857600 B, found 98566144 B"},
                   {"FS.SIZE_MISMATCH", "partition 2: expected 104857600 B, found 111149056 B"}}},
        // NTFS is named as reported; its boot sector still reads as one, so cluster and label run.
        CheckCase{"other_file_system_and_no_letter",
                  {{1, 100 * kMiB, "NTFS"}, {2, 100 * kMiB, std::nullopt}},
                  {planned(k100, FsType::Fat32, 4096, "DATA"), planned(k100, FsType::Fat16, 2048)},
                  {{1, boot_sector(FsType::Fat16, 2048, "OTHER")}},
                  {{"FS.UNSUPPORTED_FS", "partition 0: expected fat32, found NTFS"},
                   {"FS.CLUSTER_MISMATCH", "partition 0: expected cluster size 4096 B, found 2048 B"},
                   {"FS.LABEL_MISMATCH", "partition 0: expected label DATA, found OTHER"},
                   {"FS.BPB_INVALID", "partition 1: filesystem type could not be determined"}}},
        // A reported name is "FAT" or the planned one, in any ASCII letter case.
        CheckCase{"file_system_names_in_any_letter_case",
                  {{1, 100 * kMiB, "fAt"},
                   {2, 100 * kMiB, "Fat16"},
                   {3, 100 * kMiB, "fAT32"},
                   {4, 100 * kMiB, "fat16"},
                   {5, 100 * kMiB, "FAT32 "}},
                  {planned(k100, FsType::Fat16, 2048), planned(k100, FsType::Fat16, 2048),
                   planned(k100, FsType::Fat32, 4096), planned(k100, FsType::Fat32, 4096),
                   planned(k100, FsType::Fat32, 4096)},
                  {},
                  {{"FS.UNSUPPORTED_FS", "partition 3: expected fat32, found fat16"},
                   {"FS.UNSUPPORTED_FS", "partition 4: expected fat32, found FAT32 "}}},
        CheckCase{"cluster_32k_planned_4k",
                  {{1, 1024 * kMiB, "FAT32"}},
                  {planned(PartitionSize::bytes(1024 * kMiB), FsType::Fat32, 4096)},
                  {{1, boot_sector(FsType::Fat32, 32768, "")}},
                  {{"FS.CLUSTER_MISMATCH", "partition 0: expected cluster size 4096 B, found 32768 B"}}},
        // The boot-sector table is keyed by partition index, not by position.
        CheckCase{"boot_sector_found_by_index",
                  {{5, 1024 * kMiB, "FAT32"}},
                  {planned(PartitionSize::remaining(), FsType::Fat32, 4096, "x")},
                  {{0, boot_sector(FsType::Fat32, 512, "")}, {5, boot_sector(FsType::Fat32, 4096, "x")}},
                  {}},
        CheckCase{"label_only_dropped_characters",
                  {{1, 100 * kMiB, "FAT"}},
                  {planned(k100, FsType::Fat16, 2048, "***")},
                  {{1, boot_sector(FsType::Fat16, 2048, "")}},
                  {}},
        CheckCase{"label_compared_by_first_eleven",
                  {{1, 100 * kMiB, "FAT"}},
                  {planned(k100, FsType::Fat16, 2048, "abcdefghijklmnop")},
                  {{1, boot_sector(FsType::Fat16, 2048, "ABCDEFGHIJX")}},
                  {{"FS.LABEL_MISMATCH", "partition 0: expected label ABCDEFGHIJK, found ABCDEFGHIJX"}}},
        CheckCase{"unparsable_boot_sector",
                  {{1, 100 * kMiB, "FAT"}},
                  {planned(k100, FsType::Fat16, 4096, "x")},
                  {{1, std::vector<std::byte>(512)}},
                  {}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quarvel::fs
