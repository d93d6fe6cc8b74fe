// DiskPlatform::verify_layout: the platform reads, fs/ compares.
#include "fs/fat_layout.h"
#include "fs/layout_check.h"
#include "platform/disks/disk_platform.h"

namespace quarvel::platform {

// Compares the partitions on the disk with a plan. It returns the issues found, or the disk
// lookup's error.
PlatformResult<std::vector<VerifyIssue>> DiskPlatform::verify_layout(std::string_view disk_id,
                                                                     const ipc::SdPlan* expected_plan) {
  // An unknown disk id ends the check with the lookup's error before the plan is looked at.
  auto disk = get_disk(disk_id);
  if (!disk) return std::unexpected(std::move(disk.error()));
  // With no plan there is nothing to compare, so the result is an empty list of issues rather than
  // an error.
  if (expected_plan == nullptr) return std::vector<VerifyIssue>{};

  std::vector<fs::ObservedPartition> observed;
  fs::BootSectorTable boot_sectors;
  observed.reserve(disk->partitions.size());
  for (const auto& p : disk->partitions) {
    // Every partition is recorded as observed. Only a partition whose first sector could be read
    // also gets an entry in boot_sectors, keyed by its index.
    observed.push_back({p.index, p.size_bytes, p.fs});
    // An unreadable partition (one without a drive letter, say) only means fewer checks.
    if (auto bytes = read_partition_raw(disk_id, p.index, 0, fs::kSectorBytes))
      boot_sectors.insert_or_assign(p.index, std::move(*bytes));
  }
  std::vector<VerifyIssue> issues;
  for (auto& finding : fs::verify_partitions(observed, *expected_plan, boot_sectors))
    issues.push_back({std::move(finding.code), std::move(finding.message)});
  return issues;
}

}  // namespace quarvel::platform
