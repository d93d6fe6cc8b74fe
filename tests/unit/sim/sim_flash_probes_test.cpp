// The volume probes and the timed copy against simulated boards, and the copy time limit.
#include "platform/boards/device_platform.h"
#include "platform/boards/discovery.h"
#include "platform/boards/flash.h"
#include "platform/boards/probes.h"
#include "sidecar/handlers/flash.h"

#include "../job_lines.h"
#include "../refused_threads.h"
#include "../temp_folder.h"
#include "../uf2_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quarvel::platform {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SimBoards : public ::testing::Test {
 protected:
  void SetUp() override {
    // The E volume folder exists before any description uses it.
    fs::create_directories(folder_ / "volumes" / "E");
    ::setenv("QUARVEL_SIM_MACHINE", folder_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("QUARVEL_SIM_MACHINE"); }
  // The switches passed in are kept, and name and letter are set on top of them.
  void boards(json board) {
    board["name"] = "a";
    board["letter"] = "E";
    std::ofstream(folder_ / "machine.json") << json{{"boards", json::array({board})}}.dump();
  }
  // Board "a" reboots and another board's boot volume takes the letter E.
  void another_board_takes_the_letter() {
    // Board a keeps a pid but loses its letter. Board b now owns E, whose folder is still
    // volumes/E.
    json a = {{"name", "a"}, {"pid", 10}};
    json b = {{"name", "b"}, {"letter", "E"}};
    std::ofstream(folder_ / "machine.json") << json{{"boards", json::array({a, b})}}.dump();
  }
  // 4096 bytes of 'u', easy to check on the volume after a copy.
  static std::vector<std::byte> image() { return std::vector<std::byte>(4096, std::byte{'u'}); }

  testing_support::TempFolder machine_{"boards"};
  const fs::path folder_ = machine_.path();
};

TEST(CopyTimeLimit, NineHundredSecondsPer32MiBWithinBounds) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 60},          {1048576, 60},   {2274244, 60},   {2274245, 61},   {4194304, 112},
      {10485760, 281},  {16777216, 450}, {33554431, 899}, {33554432, 900}, {~std::uint64_t{0}, 900},
      {1ull << 40, 900}};
  for (auto [size, seconds] : cases) EXPECT_EQ(copy_time_limit_seconds(size), seconds) << size;
}

TEST(VolumeGone, OnlyTheNumbersOfAVanishedVolume) {
  // Only these listed error numbers count as the volume having gone.
  for (std::uint32_t code : {2u, 3u, 6u, 15u, 19u, 53u, 67u})
    EXPECT_TRUE(is_volume_gone_error(os::os_error(code)));
  for (std::uint32_t code : {0u, 1u, 5u, 21u, 1167u}) EXPECT_FALSE(is_volume_gone_error(os::os_error(code)));
}

TEST_F(SimBoards, PresenceProbe) {
  boards({});
  EXPECT_EQ(probe_volume_present("E:\\", 2s), ProbeOutcome::Yes);
  EXPECT_EQ(probe_volume_present("Q:\\", 2s), ProbeOutcome::No);
  // The presence check hangs for 3000 ms, well past the 200 ms limit.
  boards({{"hang", "present"}, {"hangMs", 3000}});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_volume_present("E:\\", 200ms), ProbeOutcome::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // the caller does not wait for the thread
}

TEST_F(SimBoards, WritableProbeLeavesNothingAndRefusesReadOnly) {
  boards({});
  EXPECT_EQ(probe_volume_writable("E:\\firmware.uf2", 5s), ProbeOutcome::Yes);
  // The writable probe removes what it wrote, so firmware.uf2 is absent after a Yes.
  EXPECT_FALSE(fs::exists(folder_ / "volumes" / "E" / "firmware.uf2"));
  boards({{"readOnly", true}});
  EXPECT_EQ(probe_volume_writable("E:\\firmware.uf2", 5s), ProbeOutcome::No);
}

TEST_F(SimBoards, AbandonedProbeNeverWritesIntoTheVolumeLater) {
  // The volume hangs and its board goes; the letter now names another board's volume.
  boards({{"hang", "writable"}, {"hangMs", 300}});
  EXPECT_EQ(probe_volume_writable("E:\\firmware.uf2", 50ms), ProbeOutcome::TimedOut);
  another_board_takes_the_letter();
  // 600 ms is past the 300 ms hang, so the abandoned probe thread has finished by now. It must not
  // have written into board b's volume.
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(fs::exists(folder_ / "volumes" / "E" / "firmware.uf2"));
}

TEST_F(SimBoards, CopyOutcomes) {
  boards({{"neverReboots", true}});
  // neverReboots keeps the volume after the copy, so the file can be read back.
  auto copied = copy_image_with_timeout(image(), "E:\\firmware.uf2", 5s).value();
  ASSERT_TRUE(std::holds_alternative<Copied>(copied));
  EXPECT_EQ(std::get<Copied>(copied).bytes, 4096u);
  std::ifstream written(folder_ / "volumes" / "E" / "firmware.uf2", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), std::string(4096, 'u'));

  // The board reboots once the image is complete: the reopen finds no path, which is success.
  boards({});
  copied = copy_image_with_timeout(image(), "E:\\firmware.uf2", 5s).value();
  ASSERT_TRUE(std::holds_alternative<Copied>(copied));
  // With a reboot, the image ends up under flashed/a, the board that received it.
  EXPECT_TRUE(fs::exists(folder_ / "flashed" / "a" / "firmware.uf2"));

  // A copy that fails before anything is written is a failure, whatever its number.
  fs::create_directories(folder_ / "volumes" / "E");
  boards({});
  auto gone = copy_image_with_timeout(image(), "Q:\\firmware.uf2", 5s).value();
  ASSERT_TRUE(std::holds_alternative<CopyFailed>(gone));
  // Q: has no volume, so the open fails with path not found before any byte is written.
  EXPECT_EQ(std::get<CopyFailed>(gone).error.code, os::kErrorPathNotFound);

  boards({{"readOnly", true}});
  auto denied = copy_image_with_timeout(image(), "E:\\firmware.uf2", 5s).value();
  ASSERT_TRUE(std::holds_alternative<CopyFailed>(denied));
  EXPECT_EQ(std::get<CopyFailed>(denied).error.code, os::kErrorAccessDenied);

  boards({{"hang", "copy"}, {"hangMs", 300}});
  // A 300 ms hang against a 50 ms limit times the copy out.
  EXPECT_TRUE(std::holds_alternative<CopyTimedOut>(
      copy_image_with_timeout(image(), "E:\\firmware.uf2", 50ms).value()));
  another_board_takes_the_letter();
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(fs::exists(folder_ / "volumes" / "E" / "firmware.uf2"));  // the late thread wrote nothing
}

TEST_F(SimBoards, TheCopyStepAnswersWithTheHostsErrorsAndLeavesNoPartialFile) {
  struct Case {
    json board;
    std::string volume;
    std::string code;
    std::string message;
  };
  // The copy step reports its own codes. Access denied on a read-only volume becomes
  // DISK.REMOVABLE_ACCESS_DENIED, and the missing Q: volume's path error becomes
  // IO.PERMISSION_DENIED.
  const std::vector<Case> cases = {
      {{{"readOnly", true}}, "E:\\", "DISK.REMOVABLE_ACCESS_DENIED", "Access is denied. (os error 5)"},
      {json::object(), "Q:\\", "IO.PERMISSION_DENIED",
       "The system cannot find the path specified. (os error 3)"},
  };
  for (const auto& c : cases) {
    boards(c.board);
    auto copied = copy_image_to_volume(image(), c.volume, flash_target_path(c.volume));
    ASSERT_FALSE(copied) << c.code;
    EXPECT_EQ(copied.error().code, c.code);
    EXPECT_EQ(copied.error().message, c.message);
    EXPECT_FALSE(fs::exists(folder_ / "volumes" / "E" / "firmware.uf2"));
  }
  boards({{"neverReboots", true}});
  // "E:" without the backslash reaches the same file, and success returns the byte count.
  EXPECT_EQ(copy_image_to_volume(image(), "E:", flash_target_path("E:")), 4096u);
  EXPECT_TRUE(fs::exists(folder_ / "volumes" / "E" / "firmware.uf2"));
}

TEST_F(SimBoards, BoardsAreListedAlsoWithoutAThreadForTheUsbScan) {
  boards({{"serial", "S1"}});
  WmiStorageEnumerator enumerator;
  auto listed = list_boards(enumerator);
  // The first listing runs with threads. The second, with thread starts refused, must list the
  // same boards.
  ASSERT_FALSE(listed.empty());
  testing_support::RefusedThreadStarts refusal(0, 1);
  EXPECT_EQ(list_boards(enumerator), listed);
}

TEST_F(SimBoards, AProbeOrCopyThatCannotStartItsThreadFailsTheFlashJob) {
  boards({{"neverReboots", true}});
  ASSERT_TRUE(uf2::write_uf2_file(folder_ / "image.uf2",
                                  testing_support::single_family_image(uf2::kFamilyRp2350ArmS, 2)));
  const std::string text = testing_support::refused_thread_text();
  // The Board-ID line makes the volume list as the board's bootloader volume, E:\.
  std::ofstream(folder_ / "volumes" / "E" / "INFO_UF2.TXT") << "Board-ID: RPI-RP2\n";
  DevicePlatform devices(std::make_shared<WmiStorageEnumerator>());
  auto listed = devices.list_devices();
  ASSERT_TRUE(listed && listed->size() == 1u);
  ASSERT_EQ(listed->front().bootloader_volume_path, "E:\\");
  const std::string board = listed->front().id;
  // Refused in turn: the presence probe, the write probe, the copy. The first start is the board
  // listing's USB scan, which goes on without a thread of its own.
  for (int allowed : {1, 2, 3}) {
    SCOPED_TRACE(allowed);
    // A fresh registry and token each round, so one round's job does not carry into the next.
    auto registry = std::make_shared<sidecar::JobRegistry>();
    CancelToken token;
    registry->register_job("flash-1", token);
    testing_support::JobLines lines;
    {
      sidecar::JobChannel channel("flash-1", lines.sender(), registry);
      testing_support::RefusedThreadStarts refusal(allowed, 1);
      handlers::flash_uf2({board, (folder_ / "image.uf2").string(), false}, devices, token, channel);
    }
    std::vector<json> events;
    for (auto& event : lines.events()) events.push_back({event.event, event.payload});
    ASSERT_GE(events.size(), 2u);
    // The last two events are the error log and the failed event, both carrying the refused
    // thread's text under SYSTEM.INTERNAL.
    EXPECT_EQ(events[events.size() - 2],
              json::array({"log", {{"level", "ERROR"}, {"message", "SYSTEM.INTERNAL: " + text}}}));
    EXPECT_EQ(events.back(),
              json::array({"failed", {{"error", {{"code", "SYSTEM.INTERNAL"}, {"message", text}}}}}));
    // After the failed job, cancel finds nothing to cancel under flash-1.
    EXPECT_FALSE(registry->cancel("flash-1"));
    EXPECT_FALSE(fs::exists(folder_ / "volumes" / "E" / "firmware.uf2"));
    // No round reaches the copy's write or the board's reboot.
    EXPECT_FALSE(fs::exists(folder_ / "flashed"));
  }
}

}  // namespace
}  // namespace quarvel::platform
