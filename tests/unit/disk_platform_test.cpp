/*
 * Tests DiskPlatform's lookups, unmount and eject refusals, raw partition reads, sector alignment
 * and the checks done before preparing a disk, all over a FakeEnumerator wrapped in a DiskCache
 * with pre-warming skipped. Each test builds its own platform, so the fake's call counter shows
 * how many enumerations an operation caused. Most answers come from one cached listing, while
 * mount and prepare_disk lead to fresh enumerations. Disk ids are compared exactly, letter case
 * included.
 */
#include "platform/disks/disk_platform.h"

#include "platform_fakes.h"

#include <gtest/gtest.h>

namespace quarvel::platform {
namespace {

using namespace quarvel::testing_support;

// Keeps the fake source next to the platform so tests can read its call count and change its
// answer; source is declared first because members are initialised in declaration order and the
// platform's cache is built from it.
struct Fixture {
  std::shared_ptr<FakeEnumerator> source;
  DiskPlatform disks;

  Fixture() : Fixture(snapshot()) {}
  explicit Fixture(WmiSnapshot snap)
      : source(std::make_shared<FakeEnumerator>(std::move(snap))),
        disks(std::make_shared<DiskCache>(source, kDiskListTtl, Prewarm::Skip)) {}

  // The tests below rely on this snapshot having a system disk at PhysicalDrive0 and a 2000-byte
  // PhysicalDrive1 with a partition 2 that has no drive letter and no partition 7.
  static WmiSnapshot snapshot() { return system_disk_and_card(); }
};

TEST(DiskPlatform, LookupIsExactAndServedFromTheCache) {
  Fixture f;
  auto disk = f.disks.get_disk("\\\\.\\PhysicalDrive1");
  ASSERT_TRUE(disk.has_value());
  EXPECT_EQ(disk->size_bytes, 2000u);
  // The same id in lower case is a different disk, and the error echoes the id exactly as given.
  auto other_case = f.disks.get_disk("\\\\.\\physicaldrive1");
  ASSERT_FALSE(other_case.has_value());
  EXPECT_EQ(other_case.error().display(), "disk not found: \\\\.\\physicaldrive1");
  // Both lookups, found and not found, were answered from one enumeration.
  EXPECT_EQ(f.source->calls, 1);
  // mount only drops the cached list, for any id.
  EXPECT_TRUE(f.disks.mount("no such disk").has_value());
  // Because mount dropped the cached list, this listing enumerates again and the count goes from 1
  // to 2.
  EXPECT_TRUE(f.disks.list_disks(RemovableOnly::No).has_value());
  EXPECT_EQ(f.source->calls, 2);
}

TEST(DiskPlatform, UnmountAndEjectRefuseUnknownAndSystemDisksWithoutTouchingTheCache) {
  Fixture f;
  struct Case {
    const char* id;
    const char* message;
    const char* code;
  } cases[] = {
      {"\\\\.\\PhysicalDrive7", "disk not found: \\\\.\\PhysicalDrive7", "DISK.NOT_FOUND"},
      {"E:", "disk not found: E:", "DISK.NOT_FOUND"},
      {"\\\\.\\PhysicalDrive0", "disk is a system disk and cannot be written: \\\\.\\PhysicalDrive0",
       "DISK.SYSTEM_DISK_BLOCKED"},
  };
  for (const auto& c : cases) {
    // Both calls are made while building the list, so each id is checked with unmount and with
    // eject, and both must fail the same way.
    for (auto result : {f.disks.unmount(c.id), f.disks.eject(c.id)}) {
      ASSERT_FALSE(result.has_value()) << c.id;
      EXPECT_EQ(result.error().display(), c.message);
      EXPECT_EQ(result.error().code(), c.code);
    }
  }
  EXPECT_EQ(f.source->calls, 1);  // every refusal answered from the one cached list
}

TEST(DiskPlatform, RawReadRefusalsAndFixedAnswers) {
  Fixture f;
  // The disk exists but partition 7 does not, so the error names the partition after the id.
  auto missing = f.disks.read_partition_raw("\\\\.\\PhysicalDrive1", 7, 0, 512);
  EXPECT_EQ(missing.error().display(), "disk not found: \\\\.\\PhysicalDrive1 partition 7");
  // Partition 2 exists but has no letter, so the read is refused as unsupported rather than
  // attempted.
  auto unlettered = f.disks.read_partition_raw("\\\\.\\PhysicalDrive1", 2, 0, 512);
  EXPECT_EQ(unlettered.error().display(),
            "operation not supported on this platform: read_partition_raw: partition 2 has no drive letter");
  // An unknown disk fails with DISK.NOT_FOUND before the partition number matters.
  EXPECT_EQ(f.disks.read_partition_raw("\\\\.\\PhysicalDrive9", 1, 0, 512).error().code(), "DISK.NOT_FOUND");

  EXPECT_TRUE(f.disks.warm_privileges("anything at all").has_value());
}

// Sectors are 512 bytes: for offset 510 and length 4, the start rounds down to 0, the end 514
// rounds up to 1024, and the wanted byte lies 510 into the range. A zero length at unaligned
// offset 1000 still gives the sector 512 to 1024 with 488 to skip, while at aligned 1024 it gives
// an empty range. An end past 2^64 gives no range.
TEST(DiskPlatform, SectorAlignment) {
  struct Case {
    std::uint64_t offset, length;
    std::optional<AlignedRange> range;
  } cases[] = {
      {0, 512, AlignedRange{0, 512, 0}},         {510, 4, AlignedRange{0, 1024, 510}},
      {512, 1, AlignedRange{512, 512, 0}},       {1000, 0, AlignedRange{512, 512, 488}},
      {1024, 0, AlignedRange{1024, 0, 0}},       {~std::uint64_t{0} - 10, 20, std::nullopt},
      {~std::uint64_t{0} - 10, 5, std::nullopt},  // the end rounds up past 2^64
  };
  for (const auto& c : cases)
    EXPECT_EQ(align_to_sectors(c.offset, c.length), c.range) << c.offset << "+" << c.length;
}

}  // namespace
}  // namespace quarvel::platform

namespace quarvel::platform {
namespace {

using namespace quarvel::testing_support;

// After the caller's checks and its wait for the lock, the disk may have changed: the preparation
// looks again, past the cache, and refuses before it starts anything.
TEST(DiskPlatform, PreparationLooksAtTheDiskAfreshBeforeItLaunchesAnything) {
  // A single card whose serial is "A"; the cases below change its serial or system flag.
  WmiSnapshot snap;
  snap.disks = {disk_row(1, "SD", 128u << 20, "Card", "A")};
  auto source = std::make_shared<FakeEnumerator>(snap);
  DiskPlatform disks(std::make_shared<DiskCache>(source, kDiskListTtl, Prewarm::Skip));
  const std::string id = "\\\\.\\PhysicalDrive1";
  auto seen = disks.get_disk(id);
  ASSERT_TRUE(seen);
  // A plan with one FAT32 partition that takes the remaining space.
  const ipc::SdPlan plan{
      {{ipc::PartitionSize::remaining(), ipc::FsType::Fat32, 512, std::nullopt}}, true, false};

  struct Case {
    std::string serial;
    bool system;
    std::string code;
  };
  // A new serial is reported as a changed identity; the same serial on a disk that has become a
  // system disk is reported as blocked.
  for (const auto& c :
       std::vector<Case>{{"B", false, "DISK.IDENTITY_CHANGED"}, {"A", true, "DISK.SYSTEM_DISK_BLOCKED"}}) {
    auto changed = snap;
    changed.disks[0].serial_number = c.serial;
    changed.disks[0].system = c.system;
    source->set_answer(changed);
    // Still within the cache's freshness: only a fresh enumeration shows the change.
    auto result = disks.prepare_disk(id, plan, DryRun::No, seen->identity_hash);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.code);
  }
  // A dry run looks at nothing.
  int calls = source->calls;
  // A dry run succeeds even with a hash that matches nothing, and the call count below shows it
  // enumerated nothing.
  EXPECT_TRUE(disks.prepare_disk(id, plan, DryRun::Yes, "whatever"));
  EXPECT_EQ(source->calls, calls);
}

}  // namespace
}  // namespace quarvel::platform
