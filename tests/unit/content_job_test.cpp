// The content-copy job's road up to the extraction: the disk's lock first, then the lookup, the
// identity, system-disk and mount-point checks, the dry run, and its events.
#include "sidecar/handlers/content.h"

#include "job_lines.h"
#include "platform/disks/disk_platform.h"
#include "platform_fakes.h"
#include "refused_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quarvel::handlers {
namespace {

using nlohmann::json;
using namespace quarvel::testing_support;
using namespace std::chrono_literals;

// Device path of the card in the fake snapshot; the system disk has the same path ending in 0.
constexpr const char* kCard = "\\\\.\\PhysicalDrive1";
constexpr const char* kJob = "copy-1";

// Events as the host reads them: name and payload, in order; waits are bounded.
class Events {
 public:
  const ipc::OutboundSender& sender() const { return lines_.sender(); }
  // A bounded wait for at least count events that returns false on timeout; the tests use it both
  // to sync with the job and to show that the job is blocked.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 5s) {
    return lines_.wait_for(count, limit);
  }
  // Every event must belong to kJob; only the name and payload are kept, so whole event lists
  // compare as JSON.
  json all() {
    json list = json::array();
    for (auto& event : lines_.events()) {
      EXPECT_EQ(event.job_id, kJob);
      list.push_back({{"event", event.event}, {"payload", event.payload}});
    }
    return list;
  }

 private:
  testing_support::JobLines lines_;
};

json ev(const char* name, json payload) {
  return {{"event", name}, {"payload", std::move(payload)}};
}
json info(std::string message) {
  return ev("log", {{"level", "INFO"}, {"message", std::move(message)}});
}

// Each fixture serves one snapshot, the system disk plus the card, through a disk cache with the
// usual freshness limit and no prewarm, and it registers kJob with its token before any run.
struct Fixture {
  std::shared_ptr<FakeEnumerator> source;
  platform::DiskPlatform disks;
  std::shared_ptr<sidecar::JobRegistry> registry = std::make_shared<sidecar::JobRegistry>();
  CancelToken token;

  Fixture()
      : source(std::make_shared<FakeEnumerator>(snapshot())),
        disks(
            std::make_shared<platform::DiskCache>(source, platform::kDiskListTtl, platform::Prewarm::Skip)) {
    registry->register_job(kJob, token);
  }
  static WmiSnapshot snapshot() { return system_disk_and_card(); }
  // Reads through the cache, so the first call may enumerate and fill the cache.
  std::string hash_of(const char* id) { return disks.get_disk(id).value().identity_hash; }
  // The pack path names no existing file; every run here ends before the extraction could read it.
  DiskCopyContentPayload payload(std::uint32_t index, bool dry_run, const char* id = kCard) {
    return {id, "/no/such/pack.zip", index, dry_run, hash_of(id)};
  }
  // Builds a fresh channel bound to kJob and the registry for each run; the call returns only when
  // the job ends.
  void run(const DiskCopyContentPayload& p, Events& events) {
    sidecar::JobChannel channel(kJob, events.sender(), registry);
    copy_content(p, disks, token, channel);
  }
  // True only while kJob is still registered; as a side effect it cancels the job, so it is only
  // called after a run.
  bool registered() { return registry->cancel(kJob); }
};

TEST(ContentCopyJob, DryRunReportsTheMountPointAndTouchesNothing) {
  Fixture f;
  Events events;
  // Index 0 is the card's partition with letter E:, reached in a dry run without writing.
  f.run(f.payload(0, true), events);
  json expected = {
      ev("phaseChanged", {{"cancellable", true}, {"phase", "copy_content"}}),
      ev("progress", {{"phase", "copy_content"}, {"ratio", 0.0}}),
      info("copy_content (dry-run): identifying disk \\\\.\\PhysicalDrive1"),
      info("copy_content (dry-run): mount point E:\\"),
      info("copy_content dry-run: skipping extraction"),
      ev("progress", {{"phase", "copy_content"}, {"ratio", 1.0}}),
      ev("completed", json::object()),
  };
  EXPECT_EQ(events.all(), expected);
  // A finished job must have left the registry.
  EXPECT_FALSE(f.registered());
}

TEST(ContentCopyJob, RefusalsBeforeTheExtraction) {
  struct Case {
    const char* name;
    DiskCopyContentPayload payload;
    const char* code;
    std::string message;
    int enumerations;  // the job's own: its fresh look, and one more after a mount attempt
  };
  Fixture f;
  // The same hash in upper case: the comparison is exact, so the job refuses it as a changed
  // identity.
  auto upper = f.payload(0, false);
  for (auto& c : upper.expected_identity_hash)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Disk IDs match case-sensitively, and the system disk is refused even on a dry run. Partition 1
  // has no letter and index 2 does not exist; both fail after a mount attempt and a second
  // enumeration.
  const Case cases[] = {
      {"unknown disk",
       {"\\\\.\\PhysicalDrive9", "a.zip", 0, false, "h"},
       "DISK.NOT_FOUND",
       "disk not found: \\\\.\\PhysicalDrive9",
       1},
      {"other letter case",
       {"\\\\.\\physicaldrive1", "a.zip", 0, false, "h"},
       "DISK.NOT_FOUND",
       "disk not found: \\\\.\\physicaldrive1",
       1},
      {"upper-case hash", upper, "DISK.IDENTITY_CHANGED",
       "disk identity changed for \\\\.\\PhysicalDrive1: expected " + upper.expected_identity_hash +
           ", got " + f.hash_of(kCard),
       1},
      {"system disk", f.payload(0, true, "\\\\.\\PhysicalDrive0"), "DISK.SYSTEM_DISK_BLOCKED",
       "disk is a system disk and cannot be written: \\\\.\\PhysicalDrive0", 1},
      {"partition without a letter", f.payload(1, false), "DISK.NOT_FOUND",
       "partition 1 has no mount point after mount attempt", 2},
      {"index past the list", f.payload(2, true), "DISK.NOT_FOUND",
       "partition 2 has no mount point after mount attempt", 2},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh fixture built from the same snapshot, so the hashes taken from f
    // match g's; listing first fills the cache, so every enumeration counted afterwards is the
    // job's own.
    Fixture g;
    Events events;
    ASSERT_TRUE(g.disks.list_disks(platform::RemovableOnly::No).has_value());
    int before = g.source->calls;
    g.run(c.payload, events);
    auto all = events.all();
    // Each refusal follows the three opening events with an ERROR log and then failed.
    ASSERT_EQ(all.size(), 5u) << c.name << all.dump();
    EXPECT_EQ(all[3], ev("log", {{"level", "ERROR"}, {"message", std::string(c.code) + ": " + c.message}}))
        << c.name;
    EXPECT_EQ(all[4], ev("failed", {{"error", {{"code", c.code}, {"message", c.message}}}})) << c.name;
    EXPECT_EQ(g.source->calls - before, c.enumerations) << c.name;
    EXPECT_FALSE(g.registered()) << c.name;
  }
}

// Within the listing's freshness limit the card may have been swapped or its letter moved: once
// the job holds the disk it looks at it afresh, and writes where the fresh listing says.
TEST(ContentCopyJob, LooksAtTheDiskAfreshOnceItHoldsIt) {
  // A different serial changes the identity hash; a different letter keeps the hash but moves the
  // mount point to G:.
  auto swapped = Fixture::snapshot();
  swapped.disks[1].serial_number = "OTHER";
  auto moved = Fixture::snapshot();
  moved.partitions[1].drive_letter = "G";
  Fixture f;
  auto payload = f.payload(0, true);
  // A separate fixture that answers with the swapped card, used only to compute the hash the job
  // will report.
  Fixture other_card;
  other_card.source->set_answer(swapped);
  auto refusal = "disk identity changed for \\\\.\\PhysicalDrive1: expected " +
                 payload.expected_identity_hash + ", got " + other_card.hash_of(kCard);
  ASSERT_NE(other_card.hash_of(kCard), payload.expected_identity_hash);
  const std::pair<WmiSnapshot, json> cases[] = {
      {swapped,
       {ev("log", {{"level", "ERROR"}, {"message", "DISK.IDENTITY_CHANGED: " + refusal}}),
        ev("failed", {{"error", {{"code", "DISK.IDENTITY_CHANGED"}, {"message", refusal}}}})}},
      {moved,
       {info("copy_content (dry-run): mount point G:\\"), info("copy_content dry-run: skipping extraction"),
        ev("progress", {{"phase", "copy_content"}, {"ratio", 1.0}}), ev("completed", json::object())}},
  };
  for (const auto& [snap, tail] : cases) {
    Fixture g;
    ASSERT_EQ(g.hash_of(kCard), payload.expected_identity_hash);  // the host's look fills the cache
    // The cache still holds the old answer within its freshness limit; the job must see this new
    // one.
    g.source->set_answer(snap);
    Events events;
    g.run(payload, events);
    auto all = events.all();
    ASSERT_GE(all.size(), 3u) << all.dump();
    // The tail starts at index 3, after the three opening events.
    EXPECT_EQ(json(std::vector<json>(all.begin() + 3, all.end())), tail);
  }
}

TEST(ContentCopyJob, TakesTheDiskBeforeLookingAtItAndWaitsForIt) {
  Fixture f;
  auto payload = f.payload(0, true);
  ASSERT_TRUE(f.disks.mount(kCard).has_value());  // the next lookup enumerates
  int before = f.source->calls;
  // With the test holding the disk's lock, the job stops after its first three events.
  auto held = f.disks.locks().lock(kCard);
  Events events;
  std::thread job([&] { f.run(payload, events); });
  ASSERT_TRUE(events.wait_for(3));
  // No fourth event within 200 ms shows that the job is still waiting on the lock.
  EXPECT_FALSE(events.wait_for(4, 200ms));
  EXPECT_EQ(f.source->calls, before);  // no lookup while another job holds the disk
  { auto released = std::move(held); }
  // Moving the lock into a block-scoped variable released it, so the job can now finish.
  job.join();
  EXPECT_EQ(events.all().back(), ev("completed", json::object()));
}

TEST(ContentCopyJob, ACancelWhileWaitingForTheDiskEndsTheJobPromptly) {
  Fixture f;
  auto payload = f.payload(0, false);
  auto held = f.disks.locks().lock(kCard);
  Events events;
  std::thread job([&] { f.run(payload, events); });
  ASSERT_TRUE(events.wait_for(3));
  // The cancel arrives while the job waits on a lock it cannot get.
  ASSERT_TRUE(f.registry->cancel(kJob));
  // The disk stays held: the job must give up waiting on its own.
  ASSERT_TRUE(events.wait_for(5, 2s));
  job.join();
  auto all = events.all();
  // The three opening events, then the cancellation's ERROR log and failed.
  ASSERT_EQ(all.size(), 5u) << all.dump();
  EXPECT_EQ(all[3], ev("log", {{"level", "ERROR"}, {"message", "SYSTEM.CANCELLED: content copy cancelled"}}));
  EXPECT_EQ(all[4],
            ev("failed", {{"error", {{"code", "SYSTEM.CANCELLED"}, {"message", "content copy cancelled"}}}}));
}

TEST(ContentCopyJob, AnExtractionThreadThatCannotStartFailsTheJobAndFreesTheDisk) {
  Fixture f;
  Events events;
  {
    // While this guard lives, starting the extraction thread is refused, so the job fails right
    // after reporting the mount point.
    testing_support::RefusedThreadStarts refusal(0, 1);
    f.run(f.payload(0, false), events);
  }
  auto all = events.all();
  ASSERT_EQ(all.size(), 6u) << all.dump();
  EXPECT_EQ(all[3], info("copy_content: mount point E:\\"));
  std::string text = testing_support::refused_thread_text();
  EXPECT_EQ(all[4], ev("log", {{"level", "ERROR"}, {"message", "SYSTEM.INTERNAL: " + text}}));
  EXPECT_EQ(all[5], ev("failed", {{"error", {{"code", "SYSTEM.INTERNAL"}, {"message", text}}}}));
  EXPECT_FALSE(f.registered());
  CancelToken give_up;
  give_up.cancel();  // the disk must be free at once
  // A token cancelled in advance makes the lock attempt give up instead of waiting, so success
  // shows that the failed job released the disk.
  EXPECT_TRUE(f.disks.locks().lock(kCard, give_up).has_value());
}

}  // namespace
}  // namespace quarvel::handlers
