/*
 * Turns per-partition specs into a fully checked FormatPlan, then writes it through a
 * SectorWriter. plan_format runs the partition layout, every label and every geometry before
 * returning, and write_format does no checking of its own. write_format writes the MBR, clears the
 * head and tail regions, then calls write_partition for each partition, which adds the partition's
 * start_lba to every partition-relative sector. Each step returns the writer's first error at
 * once.
 */
#include "fs/format.h"

#include "fs/fat_label.h"

#include <algorithm>

namespace quarvel::fs {

namespace {

// A GPT keeps its backup header in the disk's last sector and its backup entries (32 sectors of
// 128 entries) just before it.
constexpr std::uint64_t kGptBackupSectors = 33;

FsError plan_fault(const LayoutError& e) {
  return FsError::io("layout: " + e.message());
}

// Order matters: the zero fill must come first, since writing it after the boot sector and FATs
// would erase them.
std::expected<void, FsError> write_partition(const PartitionFormat& p, SectorWriter& w) {
  const std::uint64_t start = p.layout.start_lba;
  const FatGeometry& g = p.geometry;
  const Sector boot = build_boot_sector(p.params, g);
  const Sector fat = build_first_fat_sector(p.params.fs);
  const std::uint64_t root = start + g.root_dir_start();

  // The whole system area first, so the FAT sectors after each first one read as free.
  if (auto r = w.write_zero_sectors(start, g.data_start); !r) return r;
  if (auto r = w.write_sector(start, boot); !r) return r;
  if (p.params.fs == ipc::FsType::Fat32) {
    // The information sector and boot sector copies at 1, 6 and 7 are the ones the boot sector
    // names at offsets 48 and 50; one cluster is taken by the root directory.
    const Sector info = build_fsinfo(g.cluster_count - 1);  // all but the root directory's cluster
    if (auto r = w.write_sector(start + 1, info); !r) return r;
    if (auto r = w.write_sector(start + 6, boot); !r) return r;
    if (auto r = w.write_sector(start + 7, info); !r) return r;
  }
  // Each FAT starts at reserved + k * fat_sectors; in a FAT16 case with 256-sector FATs that is 1
  // and 257, with the root at 513.
  for (std::uint64_t k = 0; k < g.fat_count; ++k)
    if (auto r = w.write_sector(start + g.reserved_sectors + k * g.fat_sectors, fat); !r) return r;
  if (auto r = w.write_sector(root, build_root_dir_sector(p.params.label)); !r) return r;
  // FAT16's root region is already zero; FAT32's root cluster lies in the data area.
  if (p.params.fs == ipc::FsType::Fat32)
    if (auto r = w.write_zero_sectors(root + 1, g.root_dir_span() - 1); !r) return r;
  return {};
}

}  // namespace

std::expected<void, FsError> SectorWriter::write_zero_sectors(std::uint64_t lba, std::uint64_t count) {
  static constexpr Sector kZero{};
  for (std::uint64_t i = 0; i < count; ++i)
    if (auto r = write_sector(lba + i, kZero); !r) return r;
  return {};
}

std::vector<FormatPartitionSpec> format_specs_of(const ipc::SdPlan& plan) {
  std::vector<FormatPartitionSpec> specs;
  specs.reserve(plan.partitions.size());
  for (const auto& p : plan.partitions)
    specs.push_back({p.size_bytes, p.cluster_bytes, p.fs, p.label.value_or(std::string())});
  return specs;
}

// Labels are checked after the layout, so a layout fault is reported before a label fault; the
// label fault carries the partition's index.
std::expected<FormatPlan, FsError> plan_format(std::uint64_t disk_bytes,
                                               std::span<const FormatPartitionSpec> specs,
                                               std::uint32_t volume_id_base) {
  std::vector<PlannedPartition> planned;
  planned.reserve(specs.size());
  for (const auto& s : specs) planned.push_back({s.size, s.fs});
  auto layout = compute_partition_layout(disk_bytes, planned);
  if (!layout) return std::unexpected(plan_fault(layout.error()));
  for (std::size_t i = 0; i < specs.size(); ++i)
    if (!is_writable_fat_label(specs[i].label))
      return std::unexpected(plan_fault(LayoutError{LayoutError::Kind::InvalidLabel, i}));

  FormatPlan plan;
  // The geometry loop only starts once every label has passed, so no geometry is computed for a
  // plan that has a bad label.
  plan.disk_sectors = disk_sectors_of(disk_bytes);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    FatFormatParams params{(*layout)[i].sectors, specs[i].cluster_bytes,
                           volume_id_base + static_cast<std::uint32_t>(i), fat_label_bytes(specs[i].label),
                           specs[i].fs};
    auto geometry = fat_geometry(params);
    if (!geometry) return std::unexpected(geometry.error());
    plan.partitions.push_back({(*layout)[i], params, *geometry});
  }
  return plan;
}

std::expected<void, FsError> write_format(const FormatPlan& plan, SectorWriter& w) {
  std::vector<PartitionLayout> layout;
  for (const auto& p : plan.partitions) layout.push_back(p.layout);
  if (auto r = w.write_sector(0, build_mbr(layout)); !r) return r;

  // Clamped to the disk size, so a disk shorter than the alignment gap is cleared up to its end.
  const std::uint64_t head_end = std::min<std::uint64_t>(kPartitionAlignSectors, plan.disk_sectors);
  if (head_end > 1)
    if (auto r = w.write_zero_sectors(1, head_end - 1); !r) return r;
  // For a 1000-sector disk head_end is 1000 and tail_start is max(1000, 967) = 1000, so nothing is
  // written twice and the tail count is zero.
  const std::uint64_t tail_start =
      std::max(head_end, plan.disk_sectors - std::min(plan.disk_sectors, kGptBackupSectors));
  if (auto r = w.write_zero_sectors(tail_start, plan.disk_sectors - tail_start); !r) return r;

  for (const auto& p : plan.partitions)
    if (auto r = write_partition(p, w); !r) return r;
  return {};
}

std::expected<void, FsError> format_partitions(std::uint64_t disk_bytes,
                                               std::span<const FormatPartitionSpec> specs,
                                               std::uint32_t volume_id_base, SectorWriter& writer) {
  auto plan = plan_format(disk_bytes, specs, volume_id_base);
  if (!plan) return std::unexpected(plan.error());
  return write_format(*plan, writer);
}

}  // namespace quarvel::fs
