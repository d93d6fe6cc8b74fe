// The disk platform's checked, locked preparation, the job that reports it, and the
// pure pieces of the elevated client.
#include "sidecar/handlers/prepare_sd.h"
#include "job_lines.h"
#include "platform/disks/disk_platform.h"
#include "platform/elevated/client.h"
#include "platform_fakes.h"
#include "refused_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using ipc::FsType;
using ipc::PartitionSize;
using nlohmann::json;
using platform::DiskInfo;
using platform::DryRun;
using platform::PlatformError;
using platform::PlatformResult;
using platform::WmiSnapshot;

// A card id that is compared exactly: the lower-case spelling in the refusal cases is not found.
constexpr std::string_view kCard = R"(\\.\PhysicalDrive1)";
constexpr std::uint64_t kMiB = 1024 * 1024;
// The identity of the listed card: no vendor, the model "Disk", the serial "SN", 128 MiB.
const std::string kHash = platform::disk_identity_hash(std::nullopt, "Disk", "SN", 128 * kMiB);

ipc::SdPlan plan_of(std::vector<ipc::SdPartitionSpec> partitions) {
  return ipc::SdPlan{std::move(partitions), true, false};
}

// 32 MiB FAT16 labelled BOOT, then a FAT32 partition taking the rest of the 128 MiB card with no
// label. The dry run below lays it out successfully.
const ipc::SdPlan kTwoPartitions = plan_of({{PartitionSize::bytes(32 * kMiB), FsType::Fat16, 2048, "BOOT"},
                                            {PartitionSize::remaining(), FsType::Fat32, 1024, std::nullopt}});

// Lists one card (or a system disk) through storage rows built here; the conversation with the
// elevated helper waits until the test opens its gate.
class GatedDisks {
 public:
  // The platform lists the one row from the fake enumerator, skips the pre-warm, and routes every
  // elevated conversation into Gate::converse. The helper's name, event sink and timings are
  // therefore ignored.
  explicit GatedDisks(bool system = false) : gate_(std::make_shared<Gate>()) {
    WmiSnapshot snap;
    snap.disks = {testing_support::disk_row(1, "SD", 128 * kMiB)};
    snap.disks[0].system = system;
    auto cache =
        std::make_shared<platform::DiskCache>(std::make_shared<testing_support::FakeEnumerator>(snap),
                                              platform::kDiskListTtl, platform::Prewarm::Skip);
    disks_ = std::make_shared<platform::DiskPlatform>(
        std::move(cache), platform::ElevatedTimings{},
        [gate = gate_](const std::string&, const platform::ElevatedPrepareJob& job,
                       const platform::ElevatedEventSink&,
                       const platform::ElevatedTimings&) { return gate->converse(job); });
  }

  // Pointer-like access lets tests call the platform as disks->prepare_sd_locked(...).
  platform::DiskPlatform& operator*() const { return *disks_; }
  platform::DiskPlatform* operator->() const { return disks_.get(); }
  const std::shared_ptr<platform::DiskPlatform>& shared() const { return disks_; }

  // The default outcome is success. Once opened, the gate stays open, so any later conversation
  // returns the same outcome at once.
  void open(PlatformResult<void> outcome = {}) {
    std::lock_guard lock(gate_->mutex);
    gate_->outcome = std::move(outcome);
    gate_->open = true;
    gate_->changed.notify_all();
  }
  // calls() staying 0 shows that a path never reached the elevated helper.
  int calls() {
    std::lock_guard lock(gate_->mutex);
    return gate_->calls;
  }
  std::string seen_hash() {
    std::lock_guard lock(gate_->mutex);
    return gate_->seen_hash;
  }

 private:
  // State shared by the platform's callback and the test thread, guarded by one mutex. changed
  // wakes both the polling test and a waiting converse.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int calls = 0;
    std::string seen_hash;
    PlatformResult<void> outcome;

    // Records that the helper was reached and with which expected hash, then blocks the
    // preparation until open() supplies its result.
    PlatformResult<void> converse(const platform::ElevatedPrepareJob& job) {
      std::unique_lock lock(mutex);
      ++calls;
      seen_hash = job.expected_identity_hash;
      changed.notify_all();
      // The wait is the point of holding the disk lock: everything after this line runs only once
      // the test chooses.
      changed.wait(lock, [&] { return open; });
      return outcome;
    }
  };

  std::shared_ptr<Gate> gate_;
  std::shared_ptr<platform::DiskPlatform> disks_;
};

// Runs work on its own thread. If work is not done within limit, a failure is recorded, but get()
// still waits for the result.
template <class F>
auto within(std::chrono::milliseconds limit, F&& work) {
  auto result = std::async(std::launch::async, std::forward<F>(work));
  EXPECT_EQ(result.wait_for(limit), std::future_status::ready);
  return result.get();
}

// The identity, hash and system-disk checks refuse while another holder owns the card's lock, so
// they run before locking. They finish well inside 5 s and never reach the helper. A system disk
// is refused even on a dry run.
TEST(LockedPreparation, RefusalsComeBeforeTheLockAndWriteNothing) {
  // 200 MiB asked of a 128 MiB card: it passes every refusal check and fails only in layout.
  const auto too_big = plan_of({{PartitionSize::bytes(200 * kMiB), FsType::Fat32, 4096, std::nullopt}});
  struct Case {
    bool system;
    std::string_view id;
    std::string hash;
    DryRun dry_run;
    const ipc::SdPlan* plan;
    std::string code;
    std::string message;
  };
  const std::string card(kCard);
  const std::vector<Case> cases = {
      {false, R"(\\.\physicaldrive1)", kHash, DryRun::No, &kTwoPartitions, "DISK.NOT_FOUND",
       R"(disk not found: \\.\physicaldrive1)"},
      {false, kCard, "AB12", DryRun::No, &kTwoPartitions, "DISK.IDENTITY_CHANGED",
       "disk identity changed for " + card + ": expected AB12, got " + kHash},
      {true, kCard, kHash, DryRun::No, &kTwoPartitions, "DISK.SYSTEM_DISK_BLOCKED",
       "disk is a system disk and cannot be written: " + card},
      {true, kCard, kHash, DryRun::Yes, &kTwoPartitions, "DISK.SYSTEM_DISK_BLOCKED",
       "disk is a system disk and cannot be written: " + card},
  };
  for (const auto& c : cases) {
    GatedDisks disks(c.system);
    // Held for the whole loop body, so a check that took the lock would hang until within()
    // records its failure.
    auto held = disks->locks().lock(kCard);  // a refusal never waits for the disk
    auto result = within(5s, [&] { return disks->prepare_sd_locked(c.id, *c.plan, c.dry_run, c.hash); });
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().code(), c.code);
    EXPECT_EQ(result.error().display(), c.message);
    EXPECT_EQ(disks.calls(), 0);
  }

  // A dry run waits for the disk, then lays the plan out against its size instead of writing.
  GatedDisks disks;
  // Kept in an optional so the lock can be released part-way through the test with reset().
  std::optional<platform::DiskLockGuard> held(disks->locks().lock(kCard));
  auto dry = std::async(std::launch::async,
                        [&] { return disks->prepare_sd_locked(kCard, too_big, DryRun::Yes, kHash); });
  // Still blocked after 200 ms: the dry run, unlike the refusals, takes the disk lock before
  // laying out.
  EXPECT_EQ(dry.wait_for(200ms), std::future_status::timeout);
  held.reset();
  ASSERT_EQ(dry.wait_for(5s), std::future_status::ready);
  auto refused = dry.get();
  ASSERT_FALSE(refused);
  // The layout failure is reported as a preparation failure on the card, with the layout's own
  // text appended.
  EXPECT_EQ(refused.error().display(),
            "prepare operation failed on " + card + ": I/O error: layout: partitions exceed disk capacity");
  // The same dry run with the plan that fits succeeds, and neither dry run talks to the helper.
  EXPECT_TRUE(
      within(5s, [&] { return disks->prepare_sd_locked(kCard, kTwoPartitions, DryRun::Yes, kHash); }));
  EXPECT_EQ(disks.calls(), 0);
}

// The lock taken by prepare_sd_locked stays held while the helper converses. It is released when
// the helper fails, so a waiting locker then gets it.
TEST(LockedPreparation, HoldsTheDiskForTheWholePreparationAndReleasesItOnFailure) {
  GatedDisks disks;
  auto first = std::async(std::launch::async,
                          [&] { return disks->prepare_sd_locked(kCard, kTwoPartitions, DryRun::No, kHash); });
  while (disks.calls() == 0) std::this_thread::sleep_for(5ms);
  // The hash the host passed in is what reaches the helper job.
  EXPECT_EQ(disks.seen_hash(), kHash);
  // Never cancelled, so the waiter can only end by obtaining the lock.
  CancelToken give_up;
  auto waiter =
      std::async(std::launch::async, [&] { return disks->locks().lock(kCard, give_up).has_value(); });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  // Fails the conversation. The helper's error code is passed through unchanged.
  disks.open(std::unexpected(PlatformError::prepare_failed(std::string(kCard), "boom")));
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first.get().error().code(), "DISK.PREPARE_FAILED");
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

// The job's events as the host reads them, and the job run with its channel.
struct Recorded {
  // Collects the lines the job channel sends, so events can be read while the job runs or after it
  // ends.
  testing_support::JobLines lines;

  // Blocks until prepare_sd_job returns. tick is the interval between the progress ticks it emits
  // while the preparation is held.
  void run(const handlers::DiskPrepareSdPayload& payload, GatedDisks& disks, std::chrono::milliseconds tick) {
    sidecar::JobChannel channel("prep-7", lines.sender());
    handlers::prepare_sd_job(payload, disks.shared(), channel, tick);
  }
  // Every event, once the job has ended.
  std::vector<std::pair<std::string, json>> events() { return named(lines.events()); }
  // The events named `name` up to now, while the job may still run.
  std::size_t count(std::string_view name) {
    // Only events already sent count here, so tests can poll while the job thread still runs.
    auto all = named(lines.events_so_far());
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const auto& e) { return e.first == name; }));
  }
  // Drops the envelope but checks that every event carries the channel's job id "prep-7".
  static std::vector<std::pair<std::string, json>> named(const std::vector<ipc::Event>& events) {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& event : events) {
      EXPECT_EQ(event.job_id, "prep-7");
      out.emplace_back(event.event, event.payload);
    }
    return out;
  }
};

// Each tick emits a formatting phase change and a ratio of k/(partitions+1), so two partitions
// give 1/3 and 2/3. Ticks stop at the partition count even while the preparation still hangs. The
// outcome then decides the final log and the completed or failed event.
TEST(PrepareJob, TicksOncePerPartitionWhileThePreparationRunsThenReports) {
  using Events = std::vector<std::pair<std::string, json>>;
  const json formatting = {{"cancellable", false}, {"phase", "formatting"}};
  const Events start = {{"phaseChanged", {{"cancellable", false}, {"phase", "partitioning"}}},
                        {"progress", {{"ratio", 0.0}}},
                        {"log", {{"level", "INFO"}, {"message", "Starting prepare: \\\\.\\PhysicalDrive1"}}}};
  struct Case {
    PlatformResult<void> outcome;
    Events end;
  };
  const std::vector<Case> cases = {
      {{}, {{"log", {{"level", "INFO"}, {"message", "Prepare completed"}}}, {"completed", json::object()}}},
      {std::unexpected(PlatformError::permission_denied(std::string(kCard))),
       {{"log",
         {{"level", "ERROR"},
          {"message", "DISK.PERMISSION_DENIED: permission denied for disk \\\\.\\PhysicalDrive1"}}},
        {"failed",
         {{"error",
           {{"code", "DISK.PERMISSION_DENIED"},
            {"message", "permission denied for disk \\\\.\\PhysicalDrive1"}}}}}}},
  };
  for (const auto& c : cases) {
    GatedDisks disks;
    Recorded recorded;
    handlers::DiskPrepareSdPayload payload{std::string(kCard), kTwoPartitions, false, kHash};
    std::thread job([&] { recorded.run(payload, disks, 30ms); });
    // Both ticks come while the preparation is held; no third one ever comes.
    while (recorded.count("progress") < 3) std::this_thread::sleep_for(5ms);
    // More than three 30 ms tick periods pass with the gate still closed. Any third tick would
    // show up in the full event list below.
    std::this_thread::sleep_for(100ms);
    // Ends the preparation with this case's outcome, which lets the job thread finish.
    disks.open(c.outcome);
    job.join();
    Events expected = start;
    expected.insert(expected.end(), {{"phaseChanged", formatting},
                                     {"progress", {{"ratio", 1.0 / 3}}},
                                     {"phaseChanged", formatting},
                                     {"progress", {{"ratio", 2.0 / 3}}}});
    expected.insert(expected.end(), c.end.begin(), c.end.end());
    EXPECT_EQ(recorded.events(), expected);
  }
}

// A dry run never waits for the gate. With a 2.5 s tick it ends before the first tick, so no
// formatting phase appears, and the helper is never called.
TEST(PrepareJob, AQuickDryRunShowsNoTick) {
  GatedDisks disks;
  Recorded recorded;
  handlers::DiskPrepareSdPayload payload{std::string(kCard), kTwoPartitions, true, kHash};
  recorded.run(payload, disks, 2500ms);
  using Events = std::vector<std::pair<std::string, json>>;
  EXPECT_EQ(
      recorded.events(),
      (Events{{"phaseChanged", {{"cancellable", false}, {"phase", "partitioning"}}},
              {"progress", {{"ratio", 0.0}}},
              {"log", {{"level", "INFO"}, {"message", "Starting prepare (dry-run): \\\\.\\PhysicalDrive1"}}},
              {"log", {{"level", "INFO"}, {"message", "Prepare (dry-run) completed"}}},
              {"completed", json::object()}}));
  EXPECT_EQ(disks.calls(), 0);
}

// The first thread start is refused, and the job fails with SYSTEM.INTERNAL after its starting
// log. No formatting tick follows and the helper is never reached.
TEST(PrepareJob, AWorkerThatCannotStartFailsTheJobWithoutTouchingTheDisk) {
  GatedDisks disks;
  Recorded recorded;
  handlers::DiskPrepareSdPayload payload{std::string(kCard), kTwoPartitions, false, kHash};
  {
    // Refuses the first thread start only. The refusal is undone when this scope ends, before the
    // checks run.
    testing_support::RefusedThreadStarts refusal(0, 1);
    recorded.run(payload, disks, 30ms);
  }
  // The refusal text wrapped as an internal error. The log line prefixes it with the code, and the
  // failed event carries it bare.
  std::string message = "internal error: " + testing_support::refused_thread_text();
  using Events = std::vector<std::pair<std::string, json>>;
  EXPECT_EQ(recorded.events(),
            (Events{{"phaseChanged", {{"cancellable", false}, {"phase", "partitioning"}}},
                    {"progress", {{"ratio", 0.0}}},
                    {"log", {{"level", "INFO"}, {"message", "Starting prepare: \\\\.\\PhysicalDrive1"}}},
                    {"log", {{"level", "ERROR"}, {"message", "SYSTEM.INTERNAL: " + message}}},
                    {"failed", {{"error", {{"code", "SYSTEM.INTERNAL"}, {"message", message}}}}}}));
  EXPECT_EQ(disks.calls(), 0);
}

// The helper job takes its expected hash from the host argument, not from the listed disk, and its
// drive letters from the disk's partitions. A remaining size becomes no size, and a missing label
// becomes an empty string.
TEST(ElevatedClient, JobCarriesTheHostsHashTheDisksOwnLettersAndThePlan) {
  DiskInfo disk;
  disk.id = std::string(kCard);
  disk.size_bytes = 128 * kMiB;
  disk.identity_hash = "listed";
  // Only the last field holds a mount path. The partition without one contributes no letter, so
  // the letters are E and F, without their ":\".
  disk.partitions = {{1, 1, 1, std::nullopt, std::nullopt, "E:\\"},
                     {2, 1, 1, std::nullopt, std::nullopt, std::nullopt},
                     {3, 1, 1, std::nullopt, std::nullopt, "F:\\"}};
  auto job = platform::build_prepare_job(disk, kTwoPartitions, "from-host");
  EXPECT_EQ(job, (platform::ElevatedPrepareJob{
                     std::string(kCard),
                     128 * kMiB,
                     "from-host",
                     {{"fat16", 32 * kMiB, 2048, "BOOT"}, {"fat32", std::nullopt, 1024, ""}},
                     0x51554152,
                     {"E", "F"}}));
  // The pipe name embeds the given number and a 16-hex-digit suffix.
  auto name = platform::elevated_pipe_name(4321);
  ASSERT_TRUE(name);
  EXPECT_TRUE(std::regex_match(*name, std::regex(R"(\\\\\.\\pipe\\quarvel-elev-4321-[0-9a-f]{16})")))
      << *name;
  // Two names for the same number differ, so the suffix is not derived from the number alone.
  EXPECT_NE(*name, *platform::elevated_pipe_name(4321));
}

// Only the permission and removable-access codes survive, with the helper's text replaced by the
// host's own message naming the card. An identity change gains an "identity changed: " prefix.
// Every other code, including a lower-case spelling, becomes DISK.PREPARE_FAILED with the helper's
// text appended. The prefix is not added twice.
TEST(ElevatedClient, HelperFailuresMapToTheHostsErrors) {
  struct Case {
    std::string_view code;
    std::string message;
    std::string expected_code;
    std::string expected_message;
  };
  const std::string card(kCard);
  const std::string failed_on = "prepare operation failed on " + card + ": ";
  const std::vector<Case> cases = {
      {"DISK.PERMISSION_DENIED", "m", "DISK.PERMISSION_DENIED", "permission denied for disk " + card},
      {"DISK.REMOVABLE_ACCESS_DENIED", "m", "DISK.REMOVABLE_ACCESS_DENIED",
       "removable-volume access denied for disk " + card},
      {"DISK.IDENTITY_CHANGED", "m", "DISK.PREPARE_FAILED", failed_on + "identity changed: m"},
      {"SYSTEM.INTERNAL", "m", "DISK.PREPARE_FAILED", failed_on + "m"},
      {"disk.permission_denied", "m", "DISK.PREPARE_FAILED", failed_on + "m"},
      // The helper's own failure is its display text, which names the disk already.
      {"DISK.PREPARE_FAILED", failed_on + "I/O error: layout: partition list is empty", "DISK.PREPARE_FAILED",
       failed_on + "I/O error: layout: partition list is empty"},
      {"DISK.PREPARE_FAILED", "m", "DISK.PREPARE_FAILED", failed_on + "m"},
  };
  for (const auto& c : cases) {
    auto error = platform::map_helper_failure(kCard, c.code, c.message);
    EXPECT_EQ(error.code(), c.expected_code) << c.code << " " << c.message;
    EXPECT_EQ(error.display(), c.expected_message) << c.code << " " << c.message;
  }
}

}  // namespace
}  // namespace quarvel
