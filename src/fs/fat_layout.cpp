/*
 * Computes the FAT16 or FAT32 layout of one partition from its sector count and cluster size,
 * builds the sectors of an empty file system from that layout, and reads a boot sector back.
 * fat_geometry has to run first for the same params: build_boot_sector copies its fields and
 * narrows total_sectors to 32 bits, which relies on fat_geometry having refused larger counts.
 * parse_boot_sector takes only the fixed fields, and the two text helpers turn its raw bytes into
 * strings for comparison. No state is shared between calls.
 */
#include "fs/fat_layout.h"

#include "support/little_endian.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace quarvel::fs {

namespace {

using ipc::FsType;

constexpr std::uint32_t kMinClusterBytes = 512;
constexpr std::uint32_t kMaxClusterBytes = 65536;
// The cluster-count ranges decide nothing about the type; params.fs picks it, and a count outside
// that type's range is refused.
constexpr std::uint64_t kFat16MinClusters = 4085;
constexpr std::uint64_t kFat16MaxClusters = 65524;
constexpr std::uint64_t kFat32MinClusters = 65525;

void put_text(Sector& s, std::size_t at, std::string_view text) {
  std::copy(text.begin(), text.end(), s.begin() + static_cast<std::ptrdiff_t>(at));
}

// Rounds up, e.g. div_ceil(10, 4) = 3; the callers pass values bounded by a 32-bit sector count.
constexpr std::uint64_t div_ceil(std::uint64_t a, std::uint64_t b) {
  return (a + b - 1) / b;
}

// Decodes the bytes lossily and cuts trailing white space, so "FAT16   " becomes "FAT16".
std::string text_without_trailing_space(std::span<const std::uint8_t> bytes) {
  std::string text =
      to_utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  text.resize(trim_trailing_unicode_whitespace(text).size());
  return text;
}

}  // namespace

std::string FsError::message() const {
  switch (kind) {
    case Kind::ClusterNotPowerOfTwo:
      return fmt::format("cluster size {} is not a power of two in [512, 65536]", cluster_bytes);
    case Kind::TooSmall:
      return fmt::format("partition of {} sectors is too small for {} with {} byte clusters", total_sectors,
                         ipc::fs_type_display(fs), cluster_bytes);
    case Kind::TooLarge:
      return fmt::format("partition of {} sectors is too large for {}", total_sectors,
                         ipc::fs_type_display(fs));
    case Kind::Io: return fmt::format("I/O error: {}", text);
  }
  return "file system error";
}

// Worked case: FAT16, 1,048,576 sectors, 8192-byte clusters gives spc 16, base 1 + 32 = 33,
// divisor 4098, 256 FAT sectors, data_start 33 + 512 = 545 and (1,048,576 - 545) / 16 = 65,501
// clusters, within 4085..65524.
std::expected<FatGeometry, FsError> fat_geometry(const FatFormatParams& params) {
  const auto fault = [&](FsError::Kind kind) {
    return std::unexpected(FsError{kind, params.total_sectors, params.cluster_bytes, params.fs, {}});
  };
  const std::uint32_t cb = params.cluster_bytes;
  // x & (x - 1) clears the lowest set bit, so it is zero only for a power of two.
  if (cb < kMinClusterBytes || cb > kMaxClusterBytes || (cb & (cb - 1)) != 0)
    return fault(FsError::Kind::ClusterNotPowerOfTwo);
  // The boot sector counts sectors in 32 bits.
  if (params.total_sectors > std::numeric_limits<std::uint32_t>::max()) return fault(FsError::Kind::TooLarge);

  const bool fat32 = params.fs == FsType::Fat32;
  const std::uint64_t total = params.total_sectors;
  const std::uint64_t spc = cb / kSectorBytes;
  const std::uint64_t reserved = fat32 ? 32 : 1;
  const std::uint64_t root_entries = fat32 ? 0 : 512;
  const std::uint64_t root_dir_sectors = root_entries * 32 / kSectorBytes;
  const std::uint64_t base = reserved + root_dir_sectors;
  // Clamped at zero, so a partition smaller than its reserved and root sectors ends as TooSmall
  // instead of wrapping.
  const std::uint64_t rest = total > base ? total - base : 0;
  // Each FAT16 sector maps 256 clusters of spc sectors and costs a sector in each of the two FATs;
  // FAT32's 4-byte entries halve that.
  const std::uint64_t divisor = fat32 ? (256 * spc + 2) / 2 : 256 * spc + 2;
  const std::uint64_t entries_per_sector = fat32 ? 128 : 256;

  std::uint64_t fat_sectors = div_ceil(rest, divisor);
  std::uint64_t data_start = 0;
  std::uint64_t clusters = 0;
  const auto place_data = [&] {
    data_start = base + 2 * fat_sectors;
    // Sectors after the last whole cluster are left unused; 15 of them in the worked case.
    clusters = total > data_start ? (total - data_start) / spc : 0;
  };
  place_data();
  // The estimate can leave a FAT one sector short of covering every cluster plus the two
  // reserved entries; each pass only grows the FAT, and shrinks the cluster count, so it ends.
  while (fat_sectors * entries_per_sector < clusters + 2) {
    fat_sectors = div_ceil(clusters + 2, entries_per_sector);
    place_data();
  }

  if (fat32) {
    if (clusters < kFat32MinClusters) return fault(FsError::Kind::TooSmall);
    if (clusters > kFat32MaxClusters) return fault(FsError::Kind::TooLarge);
  } else {
    if (clusters < kFat16MinClusters) return fault(FsError::Kind::TooSmall);
    if (clusters > kFat16MaxClusters) return fault(FsError::Kind::TooLarge);
  }
  // Every value below is bounded by total_sectors, which fits 32 bits.
  return FatGeometry{static_cast<std::uint32_t>(spc),
                     static_cast<std::uint32_t>(reserved),
                     2,
                     static_cast<std::uint32_t>(fat_sectors),
                     static_cast<std::uint32_t>(root_entries),
                     static_cast<std::uint32_t>(root_dir_sectors),
                     static_cast<std::uint32_t>(clusters),
                     static_cast<std::uint32_t>(data_start)};
}

// Expects g to come from fat_geometry for these same params.
Sector build_boot_sector(const FatFormatParams& params, const FatGeometry& g) {
  const bool fat32 = params.fs == FsType::Fat32;
  const auto total = static_cast<std::uint32_t>(params.total_sectors);
  Sector s{};
  s[0] = 0xEB;
  s[1] = 0x58;
  s[2] = 0x90;
  put_text(s, 3, "MSWIN4.1");
  store_le<std::uint16_t>(&s[11], kSectorBytes);
  s[13] = static_cast<std::uint8_t>(g.sectors_per_cluster);
  store_le<std::uint16_t>(&s[14], g.reserved_sectors);
  s[16] = static_cast<std::uint8_t>(g.fat_count);
  store_le<std::uint16_t>(&s[17], g.root_entries);
  // Exactly one of the 16-bit and 32-bit sector-count fields is nonzero.
  store_le<std::uint16_t>(&s[19], total < 65536 ? total : 0);
  s[21] = 0xF8;
  store_le<std::uint16_t>(&s[22], fat32 ? 0 : g.fat_sectors);
  // 63 sectors per track and 255 heads, with zero hidden sectors at 28.
  store_le<std::uint16_t>(&s[24], 63);
  store_le<std::uint16_t>(&s[26], 255);
  store_le<std::uint32_t>(&s[28], 0);
  store_le<std::uint32_t>(&s[32], total >= 65536 ? total : 0);
  // The extended block sits at 36 (FAT16) or after FAT32's own fields at 64.
  std::size_t ext = 36;
  if (fat32) {
    store_le<std::uint32_t>(&s[36], g.fat_sectors);
    store_le<std::uint16_t>(&s[40], 0);  // FATs mirrored
    store_le<std::uint16_t>(&s[42], 0);  // version 0.0
    store_le<std::uint32_t>(&s[44], 2);  // root directory cluster
    store_le<std::uint16_t>(&s[48], 1);  // information sector
    store_le<std::uint16_t>(&s[50], 6);  // boot-sector copy
    ext = 64;
  }
  s[ext] = 0x80;      // drive number
  s[ext + 2] = 0x29;  // extended boot signature
  store_le<std::uint32_t>(&s[ext + 3], params.volume_id);
  // Label at ext + 7 and type text at ext + 18 land at 43/54 for FAT16 and 71/82 for FAT32, the
  // offsets parse_boot_sector reads.
  std::copy(params.label.begin(), params.label.end(), s.begin() + static_cast<std::ptrdiff_t>(ext + 7));
  put_text(s, ext + 18, fat32 ? "FAT32   " : "FAT16   ");
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// Lead and structure signatures, the free-cluster count at 488, the next-free hint of cluster 2 at
// 492, and the trail signature.
Sector build_fsinfo(std::uint32_t free_clusters) {
  Sector s{};
  store_le<std::uint32_t>(&s[0], 0x41615252);
  store_le<std::uint32_t>(&s[484], 0x61417272);
  store_le<std::uint32_t>(&s[488], free_clusters);
  store_le<std::uint32_t>(&s[492], 2);
  store_le<std::uint32_t>(&s[508], 0xAA550000);
  return s;
}

Sector build_first_fat_sector(FsType fs) {
  Sector s{};
  switch (fs) {
    // Entries 0 and 1 are reserved: the media byte 0xF8 and an end-of-chain mark; FAT16's 16-bit
    // entries let one 32-bit store fill both.
    case FsType::Fat16: store_le<std::uint32_t>(&s[0], 0xFFFFFFF8); break;
    case FsType::Fat32:
      store_le<std::uint32_t>(&s[0], 0x0FFFFFF8);
      store_le<std::uint32_t>(&s[4], 0x0FFFFFFF);
      store_le<std::uint32_t>(&s[8], 0x0FFFFFFF);  // the root directory: a chain of one cluster at 2
      break;
  }
  return s;
}

Sector build_root_dir_sector(const FatLabel& label) {
  Sector s{};
  if (label != kNoNameLabel) {
    std::copy(label.begin(), label.end(), s.begin());
    s[11] = 0x08;  // volume label
  }
  return s;
}

// Refuses a short span, a missing 55 AA signature, a first byte that is not a jump, and a zero
// sector size.
std::optional<BootSectorInfo> parse_boot_sector(std::span<const std::uint8_t> b) {
  if (b.size() < kSectorBytes || b[510] != 0x55 || b[511] != 0xAA) return std::nullopt;
  if (b[0] != 0xEB && b[0] != 0xE9) return std::nullopt;
  if (load_le<std::uint16_t>(&b[11]) == 0) return std::nullopt;
  BootSectorInfo info;
  info.bytes_per_sector = load_le<std::uint16_t>(&b[11]);
  info.sectors_per_cluster = b[13];
  info.reserved_sectors = load_le<std::uint16_t>(&b[14]);
  info.fat_count = b[16];
  // Only the "FAT32" text at 82 selects FAT32 offsets; any other volume is read with the FAT16
  // ones.
  const bool fat32 = std::string_view(reinterpret_cast<const char*>(b.data()) + 82, 5) == "FAT32";
  const std::size_t fs_at = fat32 ? 82 : 54;
  const std::size_t label_at = fat32 ? 71 : 43;
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(fs_at), 8, info.fs_type.begin());
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(label_at), 11, info.label.begin());
  return info;
}

std::string boot_sector_fs_type(const BootSectorInfo& info) {
  return text_without_trailing_space(info.fs_type);
}

std::string boot_sector_label(const BootSectorInfo& info) {
  return text_without_trailing_space(info.label);
}

}  // namespace quarvel::fs
