/*
 * Tests the disk-formatting code from plan to bytes: MBR partition placement, FAT16 and FAT32
 * geometry, the boot, FSInfo and first FAT sectors, volume label normalisation, and a full
 * format_partitions run. Placement and geometry are parameterised tables, and each case holds
 * either the exact expected result or the exact error text. The byte helpers read little-endian
 * fields at fixed offsets, so each test checks a sector as a disk reader would see it. The
 * formatting tests write into MemoryWriter, which keeps every sector and the write order and can
 * fail one chosen sector.
 */
#include "fs/fat_label.h"
#include "fs/fat_layout.h"
#include "fs/format.h"
#include "fs/partition_layout.h"
#include "ipc/payload_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace quarvel::fs {
namespace {

using ipc::FsType;
using ipc::PartitionSize;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Builds a little-endian 32-bit value from the four bytes at offset at; the MBR, boot-sector and
// FSInfo fields are stored this way.
std::uint32_t u32_at(std::span<const std::uint8_t> s, std::size_t at) {
  return static_cast<std::uint32_t>(s[at]) | static_cast<std::uint32_t>(s[at + 1]) << 8 |
         static_cast<std::uint32_t>(s[at + 2]) << 16 | static_cast<std::uint32_t>(s[at + 3]) << 24;
}
std::uint32_t u16_at(std::span<const std::uint8_t> s, std::size_t at) {
  return s[at] | s[at + 1] << 8;
}
// Copies n raw bytes, NULs included, so padded text fields compare exactly.
std::string text_at(std::span<const std::uint8_t> s, std::size_t at, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(s.data()) + at, n);
}

// ---- Partition placement --------------------------------------------------------------------

struct LayoutCase {
  const char* name;
  std::uint64_t disk_sectors;
  std::vector<PlannedPartition> partitions;
  std::variant<std::vector<PartitionLayout>, std::string> expected;  // layout or error text
};

// A fixed-size partition of n bytes; the filesystem defaults to FAT32.
PlannedPartition bytes(std::uint64_t n, FsType fs = FsType::Fat32) {
  return {PartitionSize::bytes(n), fs};
}
// A partition that takes the rest of the disk.
PlannedPartition rest(FsType fs = FsType::Fat32) {
  return {PartitionSize::remaining(), fs};
}

class LayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, PlacesOrRefuses) {
  const auto& c = GetParam();
  // The planner takes the disk size in bytes, so each case's sector count is scaled by
  // kSectorBytes.
  auto layout = compute_partition_layout(c.disk_sectors * kSectorBytes, c.partitions);
  if (const auto* error = std::get_if<std::string>(&c.expected)) {
    ASSERT_FALSE(layout.has_value());
    EXPECT_EQ(layout.error().message(), *error);
  } else {
    ASSERT_TRUE(layout.has_value()) << layout.error().message();
    EXPECT_EQ(*layout, std::get<std::vector<PartitionLayout>>(c.expected));
  }
}

constexpr std::uint64_t kDisk = 4'000'000;  // sectors

// Partitions start at sector 2048 and each later one at the next multiple of 2048. A byte size
// rounds down to whole sectors, so 1000*512+100 bytes fills 1000 sectors and the next partition
// starts at 4096. FAT32 gets type 0x0C; FAT16 gets 0x04 below 131072 sectors and 0x06 from there.
// A plan may hold at most four partitions, only the last may be Remaining, and the disk must stay
// under 2^32 sectors. Example: 100 MiB is 204800 sectors from 2048, ending at 206848, which is
// already aligned.
INSTANTIATE_TEST_SUITE_P(
    Plans, LayoutTest,
    testing::Values(
        LayoutCase{"empty", kDisk, {}, "partition list is empty"},
        LayoutCase{"five", kDisk, std::vector(5, bytes(kMiB)), "too many partitions: 5 (max 4)"},
        LayoutCase{
            "four",
            kDisk,
            {bytes(kMiB), bytes(kMiB), bytes(kMiB), rest()},
            std::vector<PartitionLayout>{
                {2048, 2048, 0x0C}, {4096, 2048, 0x0C}, {6144, 2048, 0x0C}, {8192, kDisk - 8192, 0x0C}}},
        // Checked before any size, even a zero one.
        LayoutCase{"remaining_first",
                   kDisk,
                   {rest(), bytes(0)},
                   "only the last partition may use PartitionSize::Remaining"},
        LayoutCase{"zero_size", kDisk, {bytes(kMiB), bytes(0)}, "partition 1: size must be > 0"},
        LayoutCase{
            "single_remaining", kDisk, {rest()}, std::vector<PartitionLayout>{{2048, kDisk - 2048, 0x0C}}},
        LayoutCase{"hundred_mib_then_rest",
                   kDisk,
                   {bytes(100 * kMiB, FsType::Fat16), rest()},
                   std::vector<PartitionLayout>{{2048, 204800, 0x06}, {206848, kDisk - 206848, 0x0C}}},
        LayoutCase{"odd_bytes_round_down_next_aligned",
                   kDisk,
                   {bytes(1000 * 512 + 100), bytes(kMiB)},
                   std::vector<PartitionLayout>{{2048, 1000, 0x0C}, {4096, 2048, 0x0C}}},
        LayoutCase{"fat16_small_type",
                   kDisk,
                   {bytes(131071 * 512, FsType::Fat16)},
                   std::vector<PartitionLayout>{{2048, 131071, 0x04}}},
        LayoutCase{"fat16_large_type",
                   kDisk,
                   {bytes(131072 * 512, FsType::Fat16)},
                   std::vector<PartitionLayout>{{2048, 131072, 0x06}}},
        LayoutCase{"ends_at_disk_end",
                   kDisk,
                   {bytes((kDisk - 2048) * 512)},
                   std::vector<PartitionLayout>{{2048, kDisk - 2048, 0x0C}}},
        LayoutCase{
            "one_past_disk_end", kDisk, {bytes((kDisk - 2047) * 512)}, "partitions exceed disk capacity"},
        // No wrap-around of 64-bit or 32-bit sector sums.
        LayoutCase{"huge_byte_count", kDisk, {bytes(UINT64_MAX)}, "partitions exceed disk capacity"},
        LayoutCase{"rest_after_disk_end",
                   kDisk,
                   {bytes((kDisk - 2048) * 512), rest()},
                   "partitions exceed disk capacity"},
        LayoutCase{"disk_too_small_for_rest", 2048, {rest()}, "partitions exceed disk capacity"},
        // The MBR's limit: 2^32 - 1 sectors can be described, 2^32 cannot.
        LayoutCase{"largest_mbr_disk",
                   0xFFFFFFFF,
                   {rest()},
                   std::vector<PartitionLayout>{{2048, 0xFFFFFFFFu - 2048, 0x0C}}},
        LayoutCase{"disk_of_2_to_32_sectors",
                   0x100000000,
                   {bytes(kMiB)},
                   "disk of 4294967296 sectors is too large for an MBR partition table"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Mbr, EntriesAndSignature) {
  const std::vector<PartitionLayout> layout = {{2048, 204800, 0x06}, {206848, 0x12345678, 0x0C}};
  const Sector s = build_mbr(layout);
  // No boot code: every byte before the table at 446 is zero.
  for (std::size_t i = 0; i < 446; ++i) ASSERT_EQ(s[i], 0) << i;
  // First entry: active flag 0x80, CHS fields FE FF FF, type 0x06, then the start 00 08 00 00 =
  // 2048 and the count 00 20 03 00 = 0x32000 = 204800, both little-endian.
  const std::uint8_t first[16] = {0x80, 0xFE, 0xFF, 0xFF, 0x06, 0xFE, 0xFF, 0xFF,
                                  0x00, 0x08, 0x00, 0x00, 0x00, 0x20, 0x03, 0x00};
  EXPECT_TRUE(std::equal(first, first + 16, s.begin() + 446));
  EXPECT_EQ(s[462], 0x00);  // only the first entry is active
  // The second entry's type is at 466, its start at 470 and its count at 474; a count above 16
  // bits shows that the full 32-bit field is written.
  EXPECT_EQ(s[466], 0x0C);
  EXPECT_EQ(u32_at(s, 470), 206848u);
  EXPECT_EQ(u32_at(s, 474), 0x12345678u);
  // Entries three and four stay zero, and the 0x55 0xAA signature ends the sector.
  for (std::size_t i = 478; i < 510; ++i) ASSERT_EQ(s[i], 0) << i;
  EXPECT_EQ(s[510], 0x55);
  EXPECT_EQ(s[511], 0xAA);
}

// ---- Geometry -------------------------------------------------------------------------------

struct GeometryCase {
  const char* name;
  FsType fs;
  std::uint32_t cluster_bytes;
  std::uint64_t total_sectors;
  std::string error;  // "" = accepted
  // Checked only for accepted cases.
  std::uint32_t fat_sectors = 0;
  std::uint32_t cluster_count = 0;
};

class GeometryTest : public testing::TestWithParam<GeometryCase> {};

TEST_P(GeometryTest, ComputesOrRefuses) {
  const auto& c = GetParam();
  // The params are total sectors, cluster bytes, serial, label and type; the serial and label are
  // fixed here.
  auto g = fat_geometry({c.total_sectors, c.cluster_bytes, 0, kNoNameLabel, c.fs});
  if (!c.error.empty()) {
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_EQ(g->fat_sectors, c.fat_sectors);
  EXPECT_EQ(g->cluster_count, c.cluster_count);
  // The invariants every checker relies on.
  const std::uint32_t per_sector = c.fs == FsType::Fat16 ? 256 : 128;
  // The FAT must also hold the two reserved entries that come before cluster 2.
  EXPECT_GE(std::uint64_t{g->fat_sectors} * per_sector, std::uint64_t{g->cluster_count} + 2);
  // Data starts after the reserved sectors, the root directory and two FAT copies.
  EXPECT_EQ(g->data_start, g->reserved_sectors + g->root_dir_sectors + 2 * g->fat_sectors);
  // All counted clusters fit inside the partition; leftover sectors at the end go unused.
  EXPECT_LE(std::uint64_t{g->data_start} + std::uint64_t{g->cluster_count} * g->sectors_per_cluster,
            c.total_sectors);
  EXPECT_EQ(g->sectors_per_cluster, c.cluster_bytes / 512);
}

// Cluster sizes must be a power of two from 512 to 65536. In fat16_100mib, 2048-byte clusters are
// 4 sectors, and 51093 entries of 2 bytes need 200 FAT sectors. Data then starts at 1 + 32 + 2*200
// = 433, giving (204800 - 433) / 4 = 51091 clusters. FAT16 is refused below 4085 or above 65524
// clusters, and FAT32 below 65525 or above 0x0FFFFFF5.
INSTANTIATE_TEST_SUITE_P(
    Sizes, GeometryTest,
    testing::Values(GeometryCase{"cluster_768", FsType::Fat32, 768, 1 << 20,
                                 "cluster size 768 is not a power of two in [512, 65536]"},
                    GeometryCase{"cluster_256", FsType::Fat16, 256, 1 << 20,
                                 "cluster size 256 is not a power of two in [512, 65536]"},
                    GeometryCase{"cluster_128k", FsType::Fat32, 131072, 1 << 20,
                                 "cluster size 131072 is not a power of two in [512, 65536]"},
                    GeometryCase{"cluster_0", FsType::Fat32, 0, 1 << 20,
                                 "cluster size 0 is not a power of two in [512, 65536]"},
                    // 32 GiB with 32 KiB clusters.
                    GeometryCase{"fat32_32gib", FsType::Fat32, 32768, 67108864, "", 8191, 1048319},
                    GeometryCase{"fat16_100mib", FsType::Fat16, 2048, 204800, "", 200, 51091},
                    GeometryCase{"fat16_64k_clusters", FsType::Fat16, 65536, 8386560, "", 256, 65515},
                    GeometryCase{"fat16_too_small", FsType::Fat16, 512, 4000,
                                 "partition of 4000 sectors is too small for Fat16 with 512 byte clusters"},
                    GeometryCase{"fat16_too_large", FsType::Fat16, 512, 1 << 20,
                                 "partition of 1048576 sectors is too large for Fat16"},
                    GeometryCase{
                        "fat32_too_small", FsType::Fat32, 4096, 204800,
                        "partition of 204800 sectors is too small for Fat32 with 4096 byte clusters"},
                    GeometryCase{"empty_partition", FsType::Fat32, 512, 0,
                                 "partition of 0 sectors is too small for Fat32 with 512 byte clusters"},
                    // More clusters than FAT32 can number.
                    GeometryCase{"fat32_cluster_cap", FsType::Fat32, 512, 0xFFFFFFFF,
                                 "partition of 4294967295 sectors is too large for Fat32"},
                    GeometryCase{"beyond_32_bit_sectors", FsType::Fat32, 65536, 0x100000000,
                                 "partition of 4294967296 sectors is too large for Fat32"}),
    [](const auto& p) { return std::string(p.param.name); });

// The exact cluster-count limits: over a window of sizes around each limit, the accepted sizes
// reach the limit and no further, and sizes past it are refused with the limit's kind.
TEST(Geometry, ClusterCountLimits) {
  // limit is the smallest accepted cluster count when beyond is TooSmall and the largest when it
  // is TooLarge.
  struct Limit {
    FsType fs;
    std::uint32_t cluster_bytes;
    std::uint64_t limit;
    FsError::Kind beyond;
  } limits[] = {
      {FsType::Fat16, 512, 4085, FsError::Kind::TooSmall},
      {FsType::Fat16, 65536, 4085, FsError::Kind::TooSmall},
      {FsType::Fat16, 512, 65524, FsError::Kind::TooLarge},
      {FsType::Fat16, 4096, 65524, FsError::Kind::TooLarge},
      {FsType::Fat32, 512, 65525, FsError::Kind::TooSmall},
      {FsType::Fat32, 65536, 65525, FsError::Kind::TooSmall},
      {FsType::Fat32, 512, 0x0FFFFFF5, FsError::Kind::TooLarge},
  };
  for (const auto& l : limits) {
    const std::uint64_t spc = l.cluster_bytes / 512;
    // Sizing inverted: the data area is the rest less two FATs of rest / divisor sectors each.
    const double divisor = l.fs == FsType::Fat16 ? 256.0 * spc + 2 : 128.0 * spc + 1;
    // Sectors before the FATs: 1 reserved plus 32 root-directory sectors on FAT16, and 32 reserved
    // on FAT32.
    const std::uint64_t base = l.fs == FsType::Fat16 ? 33 : 32;
    // Example: FAT16 with 512-byte clusters and a limit of 4085 gives divisor 258 and 33 +
    // 4085*258/256 = 33 + 4116 = 4149 sectors; the window of 68 then scans 4081 to 4217.
    const auto estimate =
        base + static_cast<std::uint64_t>(static_cast<double>(l.limit * spc) * divisor / (divisor - 2));
    // The window grows with the cluster size, so it spans several whole clusters on each side of
    // the estimate.
    const std::uint64_t window = 4 * spc + 64;
    // Starts at the far end so the first accepted count replaces it; after that it tracks the
    // least accepted count for a lower limit or the greatest for an upper one.
    std::uint64_t extreme = l.beyond == FsError::Kind::TooSmall ? UINT64_MAX : 0;
    bool refused_beyond = false;
    for (std::uint64_t t = estimate - window; t <= estimate + window; ++t) {
      auto g = fat_geometry({t, l.cluster_bytes, 0, kNoNameLabel, l.fs});
      if (g) {
        extreme = l.beyond == FsError::Kind::TooSmall ? std::min<std::uint64_t>(extreme, g->cluster_count)
                                                      : std::max<std::uint64_t>(extreme, g->cluster_count);
      } else {
        // Each refusal in the window must be of the limit's kind, so no other check rejects these
        // sizes.
        EXPECT_EQ(g.error().kind, l.beyond) << t << ": " << g.error().message();
        refused_beyond = true;
      }
    }
    // The extreme accepted count equals the limit, and a refusal in the same window shows the scan
    // went past it.
    EXPECT_EQ(extreme, l.limit) << ipc::fs_type_display(l.fs) << " " << l.cluster_bytes;
    EXPECT_TRUE(refused_beyond) << ipc::fs_type_display(l.fs) << " " << l.cluster_bytes;
  }
}

// ---- Sectors --------------------------------------------------------------------------------

TEST(BootSector, Fat16FieldsAndReadBack) {
  const FatFormatParams params{204800, 2048, 0xDEADBEEF, fat_label_bytes("my card"), FsType::Fat16};
  const FatGeometry g = fat_geometry(params).value();
  const Sector s = build_boot_sector(params, g);
  EXPECT_EQ(text_at(s, 0, 11), "\xEB\x58\x90MSWIN4.1");
  EXPECT_EQ(u16_at(s, 11), 512u);
  // 2048-byte clusters over 512-byte sectors give 4 sectors per cluster.
  EXPECT_EQ(s[13], 4);
  // FAT16 reserves only the boot sector, keeps two FATs, and has 512 root entries that fill 32
  // sectors.
  EXPECT_EQ(u16_at(s, 14), 1u);
  EXPECT_EQ(s[16], 2);
  EXPECT_EQ(u16_at(s, 17), 512u);
  EXPECT_EQ(u16_at(s, 19), 0u);  // 204800 does not fit 16 bits
  // The media byte comes first, then the FAT size, 63 sectors per track and 255 heads; the
  // hidden-sector field at 28 is written as 0.
  EXPECT_EQ(s[21], 0xF8);
  EXPECT_EQ(u16_at(s, 22), g.fat_sectors);
  EXPECT_EQ(u16_at(s, 24), 63u);
  EXPECT_EQ(u16_at(s, 26), 255u);
  EXPECT_EQ(u32_at(s, 28), 0u);
  EXPECT_EQ(u32_at(s, 32), 204800u);
  // The FAT16 extended fields start at 36: drive number, then signature 0x29, serial at 39, label
  // at 43 and type text at 54.
  EXPECT_EQ(s[36], 0x80);
  EXPECT_EQ(s[38], 0x29);
  EXPECT_EQ(u32_at(s, 39), 0xDEADBEEFu);
  EXPECT_EQ(text_at(s, 43, 11), "MY CARD    ");
  EXPECT_EQ(text_at(s, 54, 8), "FAT16   ");
  EXPECT_EQ(u16_at(s, 510), 0xAA55u);

  // Parsing reads the same fields back; the type and label come out with trailing spaces trimmed.
  auto info = parse_boot_sector(s);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->bytes_per_sector, 512);
  EXPECT_EQ(info->sectors_per_cluster, 4);
  EXPECT_EQ(info->reserved_sectors, 1);
  EXPECT_EQ(info->fat_count, 2);
  EXPECT_EQ(boot_sector_fs_type(*info), "FAT16");
  EXPECT_EQ(boot_sector_label(*info), "MY CARD");
}

TEST(BootSector, Fat32FieldsAndReadBack) {
  auto g = fat_geometry({200000, 512, 7, kNoNameLabel, FsType::Fat32}).value();
  const Sector big = build_boot_sector({200000, 512, 7, kNoNameLabel, FsType::Fat32}, g);
  EXPECT_EQ(u16_at(big, 19), 0u);
  EXPECT_EQ(u32_at(big, 32), 200000u);
  // FAT32 leaves the root-entry count and the 16-bit FAT size at zero, and moves the FAT size to
  // the 32-bit field at 36.
  EXPECT_EQ(u16_at(big, 17), 0u);
  EXPECT_EQ(u16_at(big, 22), 0u);
  EXPECT_EQ(u32_at(big, 36), g.fat_sectors);
  // The root directory starts at cluster 2, FSInfo is sector 1, and the backup boot sector is
  // sector 6.
  EXPECT_EQ(u32_at(big, 44), 2u);
  EXPECT_EQ(u16_at(big, 48), 1u);
  EXPECT_EQ(u16_at(big, 50), 6u);
  // The extended fields sit 28 bytes later than on FAT16: drive at 64, signature at 66, serial at
  // 67, label at 71 and type at 82.
  EXPECT_EQ(big[64], 0x80);
  EXPECT_EQ(big[66], 0x29);
  EXPECT_EQ(u32_at(big, 67), 7u);
  EXPECT_EQ(text_at(big, 71, 11), "NO NAME    ");
  EXPECT_EQ(text_at(big, 82, 8), "FAT32   ");

  auto info = parse_boot_sector(big);
  ASSERT_TRUE(info.has_value());
  // FAT32 reserves 32 sectors.
  EXPECT_EQ(info->reserved_sectors, 32);
  EXPECT_EQ(boot_sector_fs_type(*info), "FAT32");
  EXPECT_EQ(boot_sector_label(*info), "NO NAME");
}

TEST(BootSector, SmallTotalInSixteenBitField) {
  // 8000 sectors fit in 16 bits, so the count goes in the field at 19 and the 32-bit field at 32
  // stays zero.
  const FatFormatParams params{8000, 512, 0, kNoNameLabel, FsType::Fat16};
  const Sector s = build_boot_sector(params, fat_geometry(params).value());
  EXPECT_EQ(u16_at(s, 19), 8000u);
  EXPECT_EQ(u32_at(s, 32), 0u);
}

TEST(BootSector, ParseRefusesWhatIsNoBootSector) {
  const FatFormatParams params{204800, 2048, 1, kNoNameLabel, FsType::Fat16};
  const Sector good = build_boot_sector(params, fat_geometry(params).value());
  Sector no_signature = good;
  no_signature[511] = 0;
  Sector bad_jump = good;
  bad_jump[0] = 0x00;
  Sector e9_jump = good;
  e9_jump[0] = 0xE9;
  Sector zero_bps = good;
  zero_bps[11] = zero_bps[12] = 0;
  // Refused: a missing 0xAA at 511, a first byte of 0x00, zero bytes per sector, and a span one
  // byte short. A first byte of 0xE9 is accepted like the built one.
  EXPECT_FALSE(parse_boot_sector(no_signature));
  EXPECT_FALSE(parse_boot_sector(bad_jump));
  EXPECT_TRUE(parse_boot_sector(e9_jump));
  EXPECT_FALSE(parse_boot_sector(zero_bps));
  EXPECT_FALSE(parse_boot_sector(std::span(good).first(511)));
  // Label bytes that are not UTF-8 read as U+FFFD; trailing spaces go.
  Sector odd_label = good;
  odd_label[43] = 'A';
  odd_label[44] = 0xFF;
  // Bytes 45 to 53 complete the 11-byte label field.
  std::fill(odd_label.begin() + 45, odd_label.begin() + 54, ' ');
  EXPECT_EQ(boot_sector_label(*parse_boot_sector(odd_label)), "A\xEF\xBF\xBD");
}

TEST(Sectors, FsinfoAndFirstFatSectors) {
  // FSInfo has signatures at 0 and 484, the free-cluster count from the argument at 488, and a
  // next-free hint of 2 at 492; the sector ends 00 00 55 AA, and the bytes checked in between are
  // zero.
  const Sector info = build_fsinfo(0x01020304);
  EXPECT_EQ(u32_at(info, 0), 0x41615252u);
  EXPECT_EQ(u32_at(info, 484), 0x61417272u);
  EXPECT_EQ(u32_at(info, 488), 0x01020304u);
  EXPECT_EQ(u32_at(info, 492), 2u);
  EXPECT_EQ(text_at(info, 508, 4), std::string("\0\0\x55\xAA", 4));
  for (std::size_t i : {4u, 100u, 483u, 496u, 507u}) EXPECT_EQ(info[i], 0) << i;

  // FAT16 entries 0 and 1 are read together as one 32-bit word; entry 2 onward is free.
  const Sector f16 = build_first_fat_sector(FsType::Fat16);
  EXPECT_EQ(u32_at(f16, 0), 0xFFFFFFF8u);
  EXPECT_EQ(u32_at(f16, 4), 0u);
  // FAT32 also marks entry 2, the root directory's cluster, as end of chain; entry 3 is free.
  const Sector f32 = build_first_fat_sector(FsType::Fat32);
  EXPECT_EQ(u32_at(f32, 0), 0x0FFFFFF8u);
  EXPECT_EQ(u32_at(f32, 4), 0x0FFFFFFFu);
  EXPECT_EQ(u32_at(f32, 8), 0x0FFFFFFFu);
  EXPECT_EQ(u32_at(f32, 12), 0u);
}

// ---- Labels ---------------------------------------------------------------------------------

TEST(Labels, OneNormaliserForWritingAndChecking) {
  // Normalising uppercases, drops characters a label cannot hold, drops leading spaces, keeps the
  // first 11, then trims trailing spaces. Case changes, trailing spaces and length over 11 still
  // leave a label writable; a leading space, a dropped character or non-ASCII make it unwritable.
  struct Case {
    const char* label;
    const char* normalized;
    bool writable;
  } cases[] = {
      {"my card", "MY CARD", true},
      {"ABCDEFGHIJKLMN", "ABCDEFGHIJK", true},  // first 11 kept
      {"ABCDEFGHIJ KLM", "ABCDEFGHIJ", true},   // cut at 11, trailing space gone
      {"", "", true},
      {"   ", "", true},  // only spaces: no label
      {"trail  ", "TRAIL", true},
      {"a-b_c!#$%&'()@^`{}~", "A-B_C!#$%&'", true},
      {" lead", "LEAD", false},
      {"***", "", false},
      {"a.b", "AB", false},
      {"a+b,c;d=e[f]", "ABCDEF", false},
      {"tab\there", "TABHERE", false},
      {"caf\xC3\xA9", "CAF", false},  // non-ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_fat_label(c.label), c.normalized) << c.label;
    EXPECT_EQ(is_writable_fat_label(c.label), c.writable) << c.label;
  }
  // The label is padded with spaces to 11 bytes; an empty or blank label becomes kNoNameLabel.
  const FatLabel my_card = fat_label_bytes("my card");
  EXPECT_EQ(std::string(my_card.begin(), my_card.end()), "MY CARD    ");
  EXPECT_EQ(fat_label_bytes(""), kNoNameLabel);
  EXPECT_EQ(fat_label_bytes("  "), kNoNameLabel);
}

// ---- Formatting -----------------------------------------------------------------------------

// The disk as a map of written sectors, the write order, and an optional failing sector.
class MemoryWriter final : public SectorWriter {
 public:
  // Each LBA holds its last written content.
  std::map<std::uint64_t, Sector> sectors;
  // Every successful write in order, repeats included.
  std::vector<std::uint64_t> order;
  // When set, a write to this LBA fails and is not recorded.
  std::optional<std::uint64_t> fail_at;

  std::expected<void, FsError> write_sector(std::uint64_t lba,
                                            std::span<const std::uint8_t, kSectorBytes> bytes) override {
    if (fail_at && lba == *fail_at) return std::unexpected(FsError::io("no space left on device"));
    order.push_back(lba);
    std::copy(bytes.begin(), bytes.end(), sectors[lba].begin());
    return {};
  }
  // True only for a sector that was written and is all zero, which tells an untouched sector from
  // a zeroed one.
  bool zero(std::uint64_t lba) const {
    auto it = sectors.find(lba);
    return it != sectors.end() && std::ranges::all_of(it->second, [](std::uint8_t b) { return b == 0; });
  }
};

// The arguments come in a different order from the struct's fields {size, cluster, fs, label}; an
// empty label means no label.
FormatPartitionSpec spec(PartitionSize size, FsType fs, std::uint32_t cluster, std::string label = {}) {
  return {size, cluster, fs, std::move(label)};
}

TEST(Format, WritesTableGapsTailAndEachSystemArea) {
  // 300000 sectors: an 8 MiB FAT16 named "boot" at 2048, then FAT32 over the rest from 18432.
  const std::uint64_t disk_sectors = 300000;
  const std::vector<FormatPartitionSpec> specs = {
      spec(PartitionSize::bytes(8 * kMiB), FsType::Fat16, 512, "boot"),
      spec(PartitionSize::remaining(), FsType::Fat32, 512)};
  MemoryWriter w;
  // The first partition gets the base serial 0xFFFFFFFF; the second gets one more, which wraps to
  // 0.
  ASSERT_TRUE(format_partitions(disk_sectors * 512, specs, 0xFFFFFFFF, w).has_value());

  // The MBR is written first and matches build_mbr on the same plan.
  EXPECT_EQ(w.order.front(), 0u);
  EXPECT_EQ(w.sectors[0],
            build_mbr(compute_partition_layout(disk_sectors * 512,
                                               std::vector{bytes(8 * kMiB, FsType::Fat16), rest()})
                          .value()));
  // Sectors 1-2047 and the last 33 hold zeros; the sector before the tail is not touched.
  for (std::uint64_t lba = 1; lba < 2048; ++lba) ASSERT_TRUE(w.zero(lba)) << lba;
  for (std::uint64_t lba = disk_sectors - 33; lba < disk_sectors; ++lba)
    ASSERT_TRUE(w.sectors.contains(lba)) << lba;
  EXPECT_FALSE(w.sectors.contains(disk_sectors - 34));

  // FAT16 at 2048: boot sector, both FATs' first sectors, the label entry in the root region.
  const auto p16 = fat_geometry({16384, 512, 0xFFFFFFFF, fat_label_bytes("boot"), FsType::Fat16}).value();
  auto boot16 = parse_boot_sector(w.sectors[2048]);
  ASSERT_TRUE(boot16.has_value());
  EXPECT_EQ(boot_sector_label(*boot16), "BOOT");
  EXPECT_EQ(u32_at(w.sectors[2048], 39), 0xFFFFFFFFu);
  // With one reserved sector, FAT 1 starts at 2049 and FAT 2 one FAT length later; both begin with
  // the reserved entries.
  EXPECT_EQ(w.sectors[2048 + 1], build_first_fat_sector(FsType::Fat16));
  EXPECT_EQ(w.sectors[2048 + 1 + p16.fat_sectors], build_first_fat_sector(FsType::Fat16));
  // The rest of FAT 1 is written as zeros.
  EXPECT_TRUE(w.zero(2048 + 2));
  const Sector& root16 = w.sectors[2048 + p16.root_dir_start()];
  // The root directory's first entry is the 11-byte label followed by attribute 0x08.
  EXPECT_EQ(text_at(root16, 0, 12), "BOOT       \x08");
  for (std::uint32_t k = 1; k < 32; ++k) EXPECT_TRUE(w.zero(2048 + p16.root_dir_start() + k)) << k;
  EXPECT_FALSE(w.sectors.contains(2048 + p16.data_start));  // the data area keeps its content

  // FAT32 at 18432 (8 MiB later), serial wrapped to 0, no label: NO NAME and no label entry.
  const std::uint64_t s32 = 18432;
  auto boot32 = parse_boot_sector(w.sectors[s32]);
  ASSERT_TRUE(boot32.has_value());
  EXPECT_EQ(u32_at(w.sectors[s32], 67), 0u);
  EXPECT_EQ(boot_sector_label(*boot32), "NO NAME");
  // The backup boot sector at offset 6 equals the primary.
  EXPECT_EQ(w.sectors[s32 + 6], w.sectors[s32]);
  const auto g32 = fat_geometry({disk_sectors - s32, 512, 0, kNoNameLabel, FsType::Fat32}).value();
  // The free count is cluster_count - 1 because cluster 2 holds the root directory.
  EXPECT_EQ(w.sectors[s32 + 1], build_fsinfo(g32.cluster_count - 1));
  EXPECT_EQ(w.sectors[s32 + 7], w.sectors[s32 + 1]);
  // The FATs begin after the 32 reserved sectors.
  EXPECT_EQ(w.sectors[s32 + 32], build_first_fat_sector(FsType::Fat32));
  EXPECT_EQ(w.sectors[s32 + 32 + g32.fat_sectors], build_first_fat_sector(FsType::Fat32));
  EXPECT_TRUE(w.zero(s32 + g32.data_start));  // root cluster without a label entry
}

TEST(Format, RefusedPlanWritesNothing) {
  struct Case {
    const char* name;
    std::vector<FormatPartitionSpec> specs;
    std::string error;
  } cases[] = {
      {"geometry_of_last_partition",
       {spec(PartitionSize::bytes(64 * kMiB), FsType::Fat32, 512),
        spec(PartitionSize::remaining(), FsType::Fat16, 768)},
       "cluster size 768 is not a power of two in [512, 65536]"},
      {"too_small_last",
       {spec(PartitionSize::bytes(64 * kMiB), FsType::Fat32, 512),
        spec(PartitionSize::remaining(), FsType::Fat32, 4096)},
       "partition of 71680 sectors is too small for Fat32 with 4096 byte clusters"},
      {"label",
       {spec(PartitionSize::bytes(64 * kMiB), FsType::Fat32, 512, "a/b")},
       "I/O error: layout: partition 0: label has a character a FAT volume label cannot hold"},
      {"layout",
       {spec(PartitionSize::remaining(), FsType::Fat32, 512),
        spec(PartitionSize::bytes(1), FsType::Fat32, 512)},
       "I/O error: layout: only the last partition may use PartitionSize::Remaining"},
  };
  for (const auto& c : cases) {
    MemoryWriter w;
    // The disk is 100 MiB, serial 1. In too_small_last, 64 MiB is 131072 sectors from 2048, ending
    // at 133120, which leaves 204800 - 133120 = 71680 sectors.
    auto r = format_partitions(100 * kMiB, c.specs, 1, w);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // Every plan check, including the last partition's geometry and each label, runs before the
    // first write.
    EXPECT_TRUE(w.order.empty()) << c.name;
  }
}

TEST(Format, WriteErrorStopsAtThatSector) {
  MemoryWriter w;
  w.fail_at = 2048 + 1;  // the first FAT sector of the only partition
  // One FAT16 partition covers the whole 100 MiB disk; with one reserved sector, its first FAT
  // sector is 2049.
  auto r =
      format_partitions(100 * kMiB, std::vector{spec(PartitionSize::remaining(), FsType::Fat16, 2048)}, 1, w);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "I/O error: no space left on device");
  EXPECT_EQ(w.order.back(), 2048u);  // zeroing ran up to the failing sector
  // Nothing after the failure is written, so the next FAT sector is absent.
  EXPECT_FALSE(w.sectors.contains(2048 + 2));
}

}  // namespace
}  // namespace quarvel::fs
