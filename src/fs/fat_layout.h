// FAT16/FAT32 geometry of one partition and the sectors that make an empty file system: boot
// sector, FAT32 information sector, the first sector of each FAT, the root directory's first
// sector. Pure: no I/O. Sector numbers here count from the partition's first sector.
#pragma once

#include "fs/partition_layout.h"
#include "ipc/sd_plan.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace quarvel::fs {

using FatLabel = std::array<std::uint8_t, 11>;

// What the boot sector holds for a volume without a label; such a volume also gets no label entry
// in its root directory.
inline constexpr FatLabel kNoNameLabel = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};

// The most clusters a FAT32 volume may have: cluster numbers from 0x0FFFFFF7 up are markers.
inline constexpr std::uint64_t kFat32MaxClusters = 0x0FFFFFF5;

struct FsError {
  enum class Kind : std::uint8_t {
    ClusterNotPowerOfTwo,  // "cluster size {} is not a power of two in [512, 65536]"
    TooSmall,              // "partition of {} sectors is too small for {} with {} byte clusters"
    TooLarge,              // "partition of {} sectors is too large for {}"
    Io,                    // "I/O error: {}"
  };
  Kind kind;
  std::uint64_t total_sectors = 0;
  std::uint32_t cluster_bytes = 0;
  ipc::FsType fs = ipc::FsType::Fat32;
  std::string text;  // Io only

  static FsError io(std::string text) { return {Kind::Io, 0, 0, ipc::FsType::Fat32, std::move(text)}; }
  [[nodiscard]] std::string message() const;
};

struct FatFormatParams {
  std::uint64_t total_sectors = 0;
  std::uint32_t cluster_bytes = 0;
  std::uint32_t volume_id = 0;
  FatLabel label = kNoNameLabel;
  ipc::FsType fs = ipc::FsType::Fat32;
};

struct FatGeometry {
  std::uint32_t sectors_per_cluster = 0;
  std::uint32_t reserved_sectors = 0;  // 1 for FAT16, 32 for FAT32
  std::uint32_t fat_count = 2;
  std::uint32_t fat_sectors = 0;       // of one FAT
  std::uint32_t root_entries = 0;      // 512 for FAT16, 0 for FAT32
  std::uint32_t root_dir_sectors = 0;  // 32 for FAT16, 0 for FAT32
  std::uint32_t cluster_count = 0;
  std::uint32_t data_start = 0;  // first sector of cluster 2

  // First sector of the root directory: FAT16's fixed region, FAT32's cluster 2 (both start right
  // after the second FAT).
  [[nodiscard]] std::uint32_t root_dir_start() const { return reserved_sectors + fat_count * fat_sectors; }
  // Sectors of the root directory that formatting clears: FAT16's region, FAT32's one cluster.
  [[nodiscard]] std::uint32_t root_dir_span() const {
    return root_dir_sectors != 0 ? root_dir_sectors : sectors_per_cluster;
  }
  bool operator==(const FatGeometry&) const = default;
};

struct BootSectorInfo {
  std::uint16_t bytes_per_sector = 0;
  std::uint8_t sectors_per_cluster = 0;
  std::uint16_t reserved_sectors = 0;
  std::uint8_t fat_count = 0;
  std::array<std::uint8_t, 8> fs_type{};
  FatLabel label{};
};

// The geometry of the published FAT size computation (two FATs, 512-byte sectors), then the
// cluster-count limits of the type: FAT16 4085..65524, FAT32 65525..0x0FFFFFF5, and at most
// 2^32 - 1 sectors since the boot sector's count is 32-bit.
std::expected<FatGeometry, FsError> fat_geometry(const FatFormatParams& params);

Sector build_boot_sector(const FatFormatParams& params, const FatGeometry& geometry);
Sector build_fsinfo(std::uint32_t free_clusters);
Sector build_first_fat_sector(ipc::FsType fs);
// The root directory's first sector: the volume-label entry (no dates) unless the label is
// kNoNameLabel, then free entries.
Sector build_root_dir_sector(const FatLabel& label);

std::optional<BootSectorInfo> parse_boot_sector(std::span<const std::uint8_t> bytes);
inline std::optional<BootSectorInfo> parse_boot_sector(std::span<const std::byte> bytes) {
  return parse_boot_sector(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// The bytes as UTF-8 (invalid sequences become U+FFFD) without trailing white space: "FAT16".
std::string boot_sector_fs_type(const BootSectorInfo& info);
std::string boot_sector_label(const BootSectorInfo& info);

}  // namespace quarvel::fs
