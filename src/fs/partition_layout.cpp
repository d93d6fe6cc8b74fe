/*
 * Turns a plan of up to four partitions into sector placements, and then into the MBR sector that
 * records them. compute_partition_layout first validates the plan. It then places each partition
 * on the next 2048-sector boundary after the previous one's end and picks its MBR type byte from
 * the file system and size. build_mbr takes that result and fills one 16-byte table entry per
 * partition. Layout errors carry a kind and a number, which message() turns into the text the host
 * sees.
 */
#include "fs/partition_layout.h"

#include "support/little_endian.h"
#include "support/panic.h"

#include <fmt/format.h>

#include <limits>

namespace quarvel::fs {

namespace {

// 2^32 - 1, the largest sector count a 32-bit MBR field can hold.
constexpr std::uint64_t kMaxMbrSectors = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kFat16SmallTypeLimit = 0x20000;  // 64 MiB in sectors

std::uint8_t mbr_type_of(ipc::FsType fs, std::uint64_t sectors) {
  switch (fs) {
    case ipc::FsType::Fat32: return 0x0C;
    // Example: exactly 64 MiB is 131072 sectors, equal to the limit, so it gets 0x06; one sector
    // less gets 0x04.
    case ipc::FsType::Fat16: return sectors < kFat16SmallTypeLimit ? 0x04 : 0x06;
  }
  // Reached only for an FsType value outside the enum's named cases.
  return 0x0C;
}

}  // namespace

std::string LayoutError::message() const {
  switch (kind) {
    case Kind::Empty: return "partition list is empty";
    case Kind::TooMany: return fmt::format("too many partitions: {} (max 4)", value);
    case Kind::ZeroSize: return fmt::format("partition {}: size must be > 0", value);
    case Kind::ExceedsDisk: return "partitions exceed disk capacity";
    case Kind::RemainingNotLast: return "only the last partition may use PartitionSize::Remaining";
    case Kind::DiskTooLarge:
      return fmt::format("disk of {} sectors is too large for an MBR partition table", value);
    case Kind::InvalidLabel:
      return fmt::format("partition {}: label has a character a FAT volume label cannot hold", value);
  }
  // Reached only for a Kind value outside the enum's named cases.
  return "invalid partition plan";
}

std::expected<std::vector<PartitionLayout>, LayoutError> compute_partition_layout(
    std::uint64_t disk_bytes, std::span<const PlannedPartition> partitions) {
  using Kind = LayoutError::Kind;
  if (partitions.empty()) return std::unexpected(LayoutError{Kind::Empty});
  if (partitions.size() > kMaxPartitions)
    return std::unexpected(LayoutError{Kind::TooMany, partitions.size()});
  for (std::size_t i = 0; i + 1 < partitions.size(); ++i)
    if (partitions[i].size.is_remaining()) return std::unexpected(LayoutError{Kind::RemainingNotLast});

  const std::uint64_t disk_sectors = disk_sectors_of(disk_bytes);
  // The MBR holds 32-bit sector numbers: a larger disk could only be used in part, and other
  // systems would disagree about the rest of it.
  if (disk_sectors > kMaxMbrSectors) return std::unexpected(LayoutError{Kind::DiskTooLarge, disk_sectors});

  std::vector<PartitionLayout> layout;
  layout.reserve(partitions.size());
  std::uint64_t start = kPartitionAlignSectors;
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    const auto& p = partitions[i];
    std::uint64_t sectors = 0;
    if (p.size.is_remaining()) {
      // Nothing is left after the aligned start, so a Remaining partition would be empty or
      // negative.
      if (disk_sectors <= start) return std::unexpected(LayoutError{Kind::ExceedsDisk});
      sectors = disk_sectors - start;
    } else {
      if (p.size.byte_count() == 0) return std::unexpected(LayoutError{Kind::ZeroSize, i});
      // Rounded down: 1000 bytes gives 1 sector, while 511 bytes gives 0.
      sectors = p.size.byte_count() / kSectorBytes;
    }
    // Both terms are below 2^33 once the first check passes, so the sum cannot wrap.
    if (start > disk_sectors || sectors > disk_sectors - start)
      return std::unexpected(LayoutError{Kind::ExceedsDisk});
    // A byte count below one sector leaves an empty partition, which no file system fits; the
    // geometry refuses it as too small.
    layout.push_back(
        {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(sectors), mbr_type_of(p.fs, sectors)});
    // The 32-bit casts above lose nothing: start + sectors is at most disk_sectors, which passed
    // the 2^32 - 1 check.
    const std::uint64_t end = start + sectors;
    // Rounds the end up to the next multiple of 2048. Example on a 1 GiB disk (2097152 sectors): a
    // 64 MiB first partition spans 2048..133119, its end 133120 is already aligned, and a
    // following Remaining partition gets 2097152 - 133120 = 1964032 sectors.
    start = (end + kPartitionAlignSectors - 1) / kPartitionAlignSectors * kPartitionAlignSectors;
  }
  return layout;
}

Sector build_mbr(std::span<const PartitionLayout> layout) {
  // A fifth entry would run into the signature bytes at 510.
  QV_ASSERT(layout.size() <= kMaxPartitions);
  Sector s{};
  for (std::size_t i = 0; i < layout.size(); ++i) {
    // Partition table entries start at byte 446 and take 16 bytes each, so four of them end
    // exactly at 510.
    const std::size_t e = 446 + 16 * i;
    s[e] = i == 0 ? 0x80 : 0x00;
    s[e + 1] = 0xFE;
    s[e + 2] = 0xFF;
    s[e + 3] = 0xFF;
    s[e + 4] = layout[i].mbr_type;
    s[e + 5] = 0xFE;
    s[e + 6] = 0xFF;
    s[e + 7] = 0xFF;
    // Start and length are stored little-endian at offsets 8 and 12 of the entry.
    store_le<std::uint32_t>(&s[e + 8], layout[i].start_lba);
    store_le<std::uint32_t>(&s[e + 12], layout[i].sectors);
  }
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

}  // namespace quarvel::fs
