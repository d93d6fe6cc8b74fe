// The disk operations that reach the OS primitives, run against a simulated machine built here.
#include "platform/disks/disk_platform.h"

#include "../temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quarvel::platform {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Points QUARVEL_SIM_MACHINE at a fresh folder and fills it with a card image. Each test then
// writes machine.json to describe the disks and any faults, and reads it back to see what the
// platform changed.
class SimMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUARVEL_SIM_MACHINE", folder_.c_str(), 1);
    // The card image: every byte is its offset modulo 251, so any range is recognisable.
    std::ofstream image(folder_ / "card.img", std::ios::binary);
    // 3 * 1048576 bytes matches the disk size in card(): a 1 MiB lead followed by two 1 MiB
    // partitions.
    for (std::uint32_t i = 0; i < 3 * 1048576; ++i) image.put(static_cast<char>(i % 251));
  }
  void TearDown() override { ::unsetenv("QUARVEL_SIM_MACHINE"); }

  void write_machine(const json& machine) { std::ofstream(folder_ / "machine.json") << machine.dump(); }
  json read_machine() { return json::parse(std::ifstream(folder_ / "machine.json")); }

  // Each fault maps a step name to a volume or mount path and the OS error number that step
  // returns there; the default empty object means no faults.
  static json card(json faults = json::object()) {
    return {{"disks",
             {{{"number", 1},
               {"model", "Reader"},
               {"size", 3 * 1048576},
               {"bus", "SD"},
               {"image", "card.img"},
               {"partitions",
                {{{"offset", 1048576}, {"size", 1048576}, {"letter", "E"}},
                 {{"offset", 2097152}, {"size", 1048576}, {"letter", "g"}}}}}}},
            {"faults", std::move(faults)}};
  }

  // Each call builds a new cache, so a platform made after write_machine starts from the
  // description as written.
  DiskPlatform platform() {
    return DiskPlatform(
        std::make_shared<DiskCache>(std::make_shared<WmiStorageEnumerator>(), kDiskListTtl, Prewarm::Skip));
  }

  testing_support::TempFolder machine_{"sim"};
  const fs::path folder_ = machine_.path();
};

// The byte the image holds at an absolute disk offset, for building expected reads.
std::byte pattern(std::uint64_t disk_offset) {
  return static_cast<std::byte>(disk_offset % 251);
}

TEST_F(SimMachine, RawReadsReturnExactlyTheAskedBytesOfThePartition) {
  write_machine(card());
  auto disks = platform();
  // Offset 510 with 4 bytes reads partition bytes 510 to 513, straddling the first 512-byte
  // boundary. The expected values add the partition's start of 1048576.
  auto across = disks.read_partition_raw("\\\\.\\PhysicalDrive1", 1, 510, 4);
  ASSERT_TRUE(across.has_value()) << across.error().display();
  EXPECT_EQ(*across, (std::vector<std::byte>{pattern(1048576 + 510), pattern(1048576 + 511),
                                             pattern(1048576 + 512), pattern(1048576 + 513)}));
  auto sector = disks.read_partition_raw("\\\\.\\PhysicalDrive1", 1, 0, 512);
  ASSERT_EQ(sector->size(), 512u);
  EXPECT_EQ((*sector)[0], pattern(1048576));
  EXPECT_EQ((*sector)[511], pattern(1048576 + 511));
  // A lower-case letter keeps its case in the volume path.
  auto lower = disks.read_partition_raw("\\\\.\\PhysicalDrive1", 2, 3, 1);
  ASSERT_TRUE(lower.has_value()) << lower.error().display();
  EXPECT_EQ((*lower)[0], pattern(2097152 + 3));
  // Reading past the partition's end comes up short.
  auto past = disks.read_partition_raw("\\\\.\\PhysicalDrive1", 1, 1048576 - 2, 4);
  EXPECT_EQ(past.error().display(), "internal error: read \\\\.\\E:: failed to fill whole buffer");
}

TEST_F(SimMachine, RawReadFailuresNameTheVolumePathAndStep) {
  struct Case {
    json faults;
    const char* message;
  } cases[] = {
      {{{"open", {{"\\\\.\\g:", 5}}}},
       "internal error: CreateFileW(read) \\\\.\\g:: Access is denied. (os error 5)"},
      {{{"seek", {{"\\\\.\\g:", 87}}}},
       "internal error: seek \\\\.\\g:: The parameter is incorrect. (os error 87)"},
      {{{"read", {{"\\\\.\\g:", 23}}}},
       "internal error: read \\\\.\\g:: Data error (cyclic redundancy check). (os error 23)"},
  };
  for (const auto& c : cases) {
    write_machine(card(c.faults));
    // A new platform is made per case, so each case reads the faults just written.
    auto read = platform().read_partition_raw("\\\\.\\PhysicalDrive1", 2, 0, 512);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().display(), c.message);
  }
}

TEST_F(SimMachine, UnmountRemovesMountPointsInOrderAndStopsAtTheFirstFailure) {
  // Access is denied only on E:\, so the first partition's mount point cannot be removed.
  write_machine(card({{"deleteMountPoint", {{"E:\\", 5}}}}));
  auto disks = platform();
  auto refused = disks.unmount("\\\\.\\PhysicalDrive1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "internal error: unmount E:\\: Access is denied. (os error 5)");
  auto machine = read_machine();
  EXPECT_EQ(machine["disks"][0]["partitions"][1]["letter"], "g");  // never reached

  machine.erase("faults");
  write_machine(machine);
  ASSERT_TRUE(disks.unmount("\\\\.\\PhysicalDrive1").has_value());  // the refusal emptied the cache
  machine = read_machine();
  EXPECT_FALSE(machine["disks"][0]["partitions"][0].contains("letter"));
  EXPECT_FALSE(machine["disks"][0]["partitions"][1].contains("letter"));
  // After the second unmount, the listing shows the first partition with no mount point.
  auto listed = disks.get_disk("\\\\.\\PhysicalDrive1");
  ASSERT_TRUE(listed.has_value());
  EXPECT_FALSE(listed->partitions[0].mount_point.has_value());
}

TEST_F(SimMachine, EjectTakesTheMediaAway) {
  write_machine(card());
  auto disks = platform();
  // Eject marks the disk "ejected" in machine.json, which the next assertion reads back.
  ASSERT_TRUE(disks.eject("\\\\.\\PhysicalDrive1").has_value());
  EXPECT_EQ(read_machine()["disks"][0]["ejected"], true);
  EXPECT_EQ(disks.get_disk("\\\\.\\PhysicalDrive1").error().code(), "DISK.NOT_FOUND");  // size 0: not listed
}

}  // namespace
}  // namespace quarvel::platform
