// Partitioning and formatting a whole card through a sector writer.
//
// The plan is checked whole before the first write (layout, every label, every geometry), so a
// plan that fails on its last partition leaves the card untouched. Then, in order: the MBR; zeros
// over sectors 1-2047 and the disk's last 33 sectors, so the primary and backup tables of a GPT
// the card may have held are gone and no system reads them instead of the MBR; then each
// partition's system area (boot sector, FAT32 information sector and backups, both FATs, the root
// directory). The data area keeps its old content.
//
// A writer error ends the formatting at that sector; nothing is undone.
#pragma once

#include "fs/fat_layout.h"
#include "fs/partition_layout.h"
#include "ipc/sd_plan.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quarvel::fs {

// Where formatting writes: a raw disk handle, an image file, memory in tests. Sector numbers count
// from the start of the disk.
class SectorWriter {
 public:
  virtual ~SectorWriter() = default;
  virtual std::expected<void, FsError> write_sector(std::uint64_t lba,
                                                    std::span<const std::uint8_t, kSectorBytes> bytes) = 0;
  // `count` zero sectors from `lba`. By default one write_sector each; a writer may do it in
  // larger writes.
  virtual std::expected<void, FsError> write_zero_sectors(std::uint64_t lba, std::uint64_t count);
};

struct FormatPartitionSpec {
  ipc::PartitionSize size;
  std::uint32_t cluster_bytes = 0;
  ipc::FsType fs = ipc::FsType::Fat32;
  std::string label;  // plan text; empty: no label
};

struct PartitionFormat {
  PartitionLayout layout;
  FatFormatParams params;
  FatGeometry geometry;
};

struct FormatPlan {
  std::uint64_t disk_sectors = 0;
  std::vector<PartitionFormat> partitions;
};

// One spec per plan partition, in order; an absent label is the empty text.
std::vector<FormatPartitionSpec> format_specs_of(const ipc::SdPlan& plan);

// Everything that will be written, or the first fault: a plan fault as FsError::Io
// "layout: {}", then a geometry fault of the first partition that has one. Partition i gets the
// volume serial volume_id_base + i (wrapping at 32 bits).
std::expected<FormatPlan, FsError> plan_format(std::uint64_t disk_bytes,
                                               std::span<const FormatPartitionSpec> specs,
                                               std::uint32_t volume_id_base);

// Writes a checked plan.
std::expected<void, FsError> write_format(const FormatPlan& plan, SectorWriter& writer);

// plan_format, then write_format.
std::expected<void, FsError> format_partitions(std::uint64_t disk_bytes,
                                               std::span<const FormatPartitionSpec> specs,
                                               std::uint32_t volume_id_base, SectorWriter& writer);

}  // namespace quarvel::fs
