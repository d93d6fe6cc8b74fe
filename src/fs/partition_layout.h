// Placement of up to four partitions on a card and the MBR that describes them. Pure: no I/O.
//
// Every partition starts on a 1 MiB (2048-sector) boundary; the sectors before the first one and
// the gaps between them belong to no partition. Sector arithmetic is 64-bit throughout, and a disk
// the MBR's 32-bit sector numbers cannot describe whole is refused rather than cut short.
#pragma once

#include "ipc/sd_plan.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quarvel::fs {

inline constexpr std::uint32_t kSectorBytes = 512;
inline constexpr std::uint32_t kPartitionAlignSectors = 2048;
inline constexpr std::size_t kMaxPartitions = 4;

using Sector = std::array<std::uint8_t, kSectorBytes>;

struct PartitionLayout {
  std::uint32_t start_lba = 0;
  std::uint32_t sectors = 0;
  std::uint8_t mbr_type = 0;  // 0x0C FAT32 (LBA), 0x04 FAT16 below 64 MiB, 0x06 FAT16 from 64 MiB

  bool operator==(const PartitionLayout&) const = default;
};

// A fault of the plan itself, found before anything is written.
struct LayoutError {
  enum class Kind : std::uint8_t {
    Empty,             // "partition list is empty"
    TooMany,           // "too many partitions: {count} (max 4)"
    ZeroSize,          // "partition {index}: size must be > 0"
    ExceedsDisk,       // "partitions exceed disk capacity"
    RemainingNotLast,  // "only the last partition may use PartitionSize::Remaining"
    DiskTooLarge,      // "disk of {sectors} sectors is too large for an MBR partition table"
    InvalidLabel,      // "partition {index}: label has a character a FAT volume label cannot hold"
  };
  Kind kind;
  std::uint64_t value = 0;  // the count, index or sector count the text names

  [[nodiscard]] std::string message() const;
  bool operator==(const LayoutError&) const = default;
};

struct PlannedPartition {
  ipc::PartitionSize size;
  ipc::FsType fs = ipc::FsType::Fat32;
};

// Sectors of 512 bytes in `disk_bytes`, rounded down.
constexpr std::uint64_t disk_sectors_of(std::uint64_t disk_bytes) {
  return disk_bytes / kSectorBytes;
}

// Where each planned partition goes, in plan order. Checks, in order: the list's length, a
// Remaining size before the last partition, the disk's size, then each partition's size and end.
std::expected<std::vector<PartitionLayout>, LayoutError> compute_partition_layout(
    std::uint64_t disk_bytes, std::span<const PlannedPartition> partitions);

// Sector 0: no boot code, one entry per partition (the first marked active), CHS fields saturated
// so every reader uses the LBA fields, signature 55 AA. At most four partitions.
Sector build_mbr(std::span<const PartitionLayout> layout);

}  // namespace quarvel::fs
