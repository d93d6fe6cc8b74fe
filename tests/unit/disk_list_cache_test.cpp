#include "platform/disks/list_cache.h"

#include "platform_fakes.h"
#include "refused_threads.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace quarvel::platform {
namespace {

using namespace quarvel::testing_support;
using namespace std::chrono_literals;

WmiSnapshot two_disks() {
  WmiSnapshot snap;
  snap.disks = {disk_row(0, "SATA", 100), disk_row(1, "USB", 200)};
  return snap;
}

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
  DiskCache::Clock clock() const {
    return [ns = ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns->load())); };
  }
  void advance(std::chrono::nanoseconds by) const { ns->fetch_add(by.count()); }
};

// Lets an enumeration start and holds it until released.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
  void pass() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(DiskCache, ServesStrictlyBelowTheLimit) {
  auto source = std::make_shared<FakeEnumerator>(two_disks());
  ManualClock time;
  DiskCache cache(source, kDiskListTtl, Prewarm::Skip, time.clock());
  auto first = cache.list(RemovableOnly::No);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(source->calls, 1);

  time.advance(1s);
  EXPECT_EQ(cache.list(RemovableOnly::No), first);
  time.advance(3999999999ns);  // 4.999999999 s after the list was taken
  EXPECT_EQ(cache.list(RemovableOnly::No), first);
  EXPECT_EQ(source->calls, 1);
  time.advance(1ns);  // exactly 5 s
  EXPECT_TRUE(cache.list(RemovableOnly::No).has_value());
  EXPECT_EQ(source->calls, 2);
}

TEST(DiskCache, RemovableOnlyFiltersOneSharedEnumeration) {
  auto snap = two_disks();
  snap.disks.push_back(disk_row(2, "SD", 300));
  snap.disks.back().system = true;  // removable system disks stay in the removable list
  auto source = std::make_shared<FakeEnumerator>(snap);
  DiskCache cache(source, kDiskListTtl, Prewarm::Skip);
  auto removable = cache.list(RemovableOnly::Yes);
  ASSERT_EQ(removable->size(), 2u);
  EXPECT_EQ((*removable)[0].id, "\\\\.\\PhysicalDrive1");
  EXPECT_EQ((*removable)[1].id, "\\\\.\\PhysicalDrive2");
  EXPECT_EQ(cache.list(RemovableOnly::No)->size(), 3u);
  EXPECT_EQ(source->calls, 1);
}

TEST(DiskCache, InvalidationAndFailuresMakeTheNextListingEnumerate) {
  auto source = std::make_shared<FakeEnumerator>(two_disks());
  ManualClock time;
  DiskCache cache(source, kDiskListTtl, Prewarm::Skip, time.clock());
  ASSERT_TRUE(cache.list(RemovableOnly::No).has_value());
  cache.invalidate();
  ASSERT_TRUE(cache.list(RemovableOnly::No).has_value());
  EXPECT_EQ(source->calls, 2);

  // An expired list is not served when the enumeration fails, and stays unserved.
  time.advance(6s);
  source->set_answer(std::unexpected(PlatformError::internal("COM init: boom")));
  auto failed = cache.list(RemovableOnly::No);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "internal error: COM init: boom");
  EXPECT_FALSE(cache.list(RemovableOnly::No).has_value());
  EXPECT_EQ(source->calls, 4);
}

TEST(DiskCache, InvalidationWaitsForARunningEnumerationAndDiscardsItsList) {
  auto source = std::make_shared<FakeEnumerator>(two_disks());
  Gate gate;
  source->hook = [&] {
    if (source->calls == 1) gate.pass();
  };
  DiskCache cache(source, kDiskListTtl, Prewarm::Skip);
  std::optional<PlatformResult<std::vector<DiskInfo>>> listed;
  std::thread lister([&] { listed = cache.list(RemovableOnly::No); });
  gate.wait_entered();
  std::atomic<bool> invalidated = false;
  std::thread invalidator([&] {
    cache.invalidate();
    invalidated = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(invalidated);  // queued behind the enumeration
  gate.release();
  lister.join();
  invalidator.join();
  ASSERT_TRUE(listed && listed->has_value());
  EXPECT_EQ((*listed)->size(), 2u);  // the caller still gets its list
  ASSERT_TRUE(cache.list(RemovableOnly::No).has_value());
  EXPECT_EQ(source->calls, 2);  // but the cache did not keep it
}

TEST(DiskCache, PrewarmFillsTheCacheUnlessInvalidatedMeanwhile) {
  for (bool invalidate_meanwhile : {false, true}) {
    auto source = std::make_shared<FakeEnumerator>(two_disks());
    Gate gate;
    source->hook = [&] {
      if (source->calls == 1) gate.pass();
    };
    // The pre-warm reads the clock once its enumeration is done, then stores.
    auto clock_reads = std::make_shared<std::atomic<int>>(0);
    DiskCache cache(source, kDiskListTtl, Prewarm::Start, [clock_reads] {
      ++*clock_reads;
      return std::chrono::steady_clock::now();
    });
    gate.wait_entered();
    if (invalidate_meanwhile) cache.invalidate();  // e.g. an unmount while the pre-warm enumerates
    gate.release();
    while (*clock_reads == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);  // from the clock read to the store is a mutex away
    ASSERT_TRUE(cache.list(RemovableOnly::No).has_value());
    // Stored: answered from the cache. Invalidated meanwhile: the older list was not kept.
    EXPECT_EQ(source->calls, invalidate_meanwhile ? 2 : 1);
  }
}

TEST(DiskCache, APrewarmThatCannotStartIsSkipped) {
  auto source = std::make_shared<FakeEnumerator>(two_disks());
  std::optional<DiskCache> cache;
  {
    testing_support::RefusedThreadStarts refusal(0, 1);
    cache.emplace(source, kDiskListTtl, Prewarm::Start);
  }
  EXPECT_EQ(source->calls, 0);
  auto listed = cache->list(RemovableOnly::No);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(source->calls, 1);
}

}  // namespace
}  // namespace quarvel::platform
