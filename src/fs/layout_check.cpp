/*
 * Compares the plan's partitions with the listed ones by position and gathers every difference as
 * a finding instead of stopping at the first. A count mismatch is reported once and each plan
 * partition missing from the listing is reported again. Size and reported file system are checked
 * from the listing; cluster size and label need the partition's boot sector and are skipped when
 * it is absent or does not parse.
 */
#include "fs/layout_check.h"

#include "fs/fat_label.h"
#include "fs/fat_layout.h"
#include "support/ascii_case.h"

#include <fmt/format.h>

namespace quarvel::fs {

namespace {

// An absolute tolerance, the same for every partition size.
constexpr std::uint64_t kSizeTolerance = 5 * 1024 * 1024;

}  // namespace

std::vector<LayoutFinding> verify_partitions(const std::vector<ObservedPartition>& disk,
                                             const ipc::SdPlan& plan, const BootSectorTable& boot_sectors) {
  std::vector<LayoutFinding> out;
  if (plan.partitions.size() != disk.size())
    out.push_back({"FS.INVALID_PLAN",
                   fmt::format("expected {} partition(s), found {}", plan.partitions.size(), disk.size())});

  for (std::size_t i = 0; i < plan.partitions.size(); ++i) {
    const auto& want = plan.partitions[i];
    if (i >= disk.size()) {
      out.push_back({"FS.INVALID_PLAN", fmt::format("partition {} not found on disk", i)});
      continue;
    }
    const auto& have = disk[i];

    if (!want.size_bytes.is_remaining()) {
      const std::uint64_t n = want.size_bytes.byte_count();
      // Absolute difference taken without a signed type, so neither order can wrap.
      const std::uint64_t diff = n > have.size_bytes ? n - have.size_bytes : have.size_bytes - n;
      if (diff > kSizeTolerance)
        out.push_back({"FS.SIZE_MISMATCH",
                       fmt::format("partition {}: expected {} B, found {} B", i, n, have.size_bytes)});
    }

    const std::string_view expected_fs = ipc::fs_type_wire_name(want.fs);
    if (!have.fs) {
      out.push_back(
          {"FS.BPB_INVALID", fmt::format("partition {}: filesystem type could not be determined", i)});
    } else if (!ascii_iequals(*have.fs, "fat") && !ascii_iequals(*have.fs, expected_fs)) {
      out.push_back({"FS.UNSUPPORTED_FS",
                     fmt::format("partition {}: expected {}, found {}", i, expected_fs, *have.fs)});
    }

    // Looked up by the system's partition number, not by position in the listing.
    const auto bytes = boot_sectors.find(have.index);
    if (bytes == boot_sectors.end()) continue;
    const auto info = parse_boot_sector(std::span<const std::byte>(bytes->second));
    if (!info) continue;
    // For example 512 bytes per sector times 64 sectors per cluster gives 32,768 B.
    const std::uint64_t found_cluster = std::uint64_t{info->bytes_per_sector} * info->sectors_per_cluster;
    if (found_cluster != want.cluster_bytes)
      out.push_back(
          {"FS.CLUSTER_MISMATCH", fmt::format("partition {}: expected cluster size {} B, found {} B", i,
                                              want.cluster_bytes, found_cluster)});
    if (want.label) {
      const std::string expected_label = normalize_fat_label(*want.label);
      // A plan label that normalises to nothing expects no particular label, so the card's label
      // is not compared.
      if (expected_label.empty()) continue;
      const std::string found = boot_sector_label(*info);
      if (found != expected_label)
        out.push_back({"FS.LABEL_MISMATCH",
                       fmt::format("partition {}: expected label {}, found {}", i, expected_label, found)});
    }
  }
  return out;
}

}  // namespace quarvel::fs
