// Comparing a card's partitions and boot sectors with an SD plan. Pure: the caller reads the disk.
// Findings are values; an empty list means the card matches the plan as far as it was checked.
#pragma once

#include "ipc/sd_plan.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::fs {

// What the disk listing tells of one partition, in the listing's order.
struct ObservedPartition {
  std::uint32_t index = 0;  // the system's partition number
  std::uint64_t size_bytes = 0;
  std::optional<std::string> fs;  // the volume's file-system name, when known
};

struct LayoutFinding {
  std::string code;  // FS.*
  std::string message;

  bool operator==(const LayoutFinding&) const = default;
};

// First sector of each partition that could be read, by partition index.
using BootSectorTable = std::map<std::uint32_t, std::vector<std::byte>>;

// Plan and disk partitions pair up by position. Per partition: size within 5 MiB (byte counts
// only), the reported file system, then, when its boot sector reads as one, the cluster size and
// the label (through normalize_fat_label on the plan's side).
std::vector<LayoutFinding> verify_partitions(const std::vector<ObservedPartition>& disk,
                                             const ipc::SdPlan& plan, const BootSectorTable& boot_sectors);

}  // namespace quarvel::fs
