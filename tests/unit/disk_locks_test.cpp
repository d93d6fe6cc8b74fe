#include "platform/disks/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarvel::platform {
namespace {

using namespace std::chrono_literals;

// Gives a thread that was just started time to reach its wait.
void let_it_wait() {
  std::this_thread::sleep_for(100ms);
}

TEST(DiskLocks, SameDiskWaitsForTheGuardWhileAnotherDiskDoesNot) {
  DiskLocks locks;
  auto first = locks.lock(R"(\\.\PhysicalDrive1)");
  ASSERT_TRUE(first.held());

  // Another disk, and an id that differs only in letter case, are other disks.
  for (const char* other : {R"(\\.\PhysicalDrive2)", R"(\\.\physicaldrive1)"}) {
    auto taken = std::async(std::launch::async, [&] { return locks.lock(other).held(); });
    ASSERT_EQ(taken.wait_for(5s), std::future_status::ready) << other;
    EXPECT_TRUE(taken.get());
  }

  std::atomic<bool> second_held{false};
  std::thread second([&] {
    auto guard = locks.lock(R"(\\.\PhysicalDrive1)");
    second_held = guard.held();
  });
  let_it_wait();
  EXPECT_FALSE(second_held.load());
  {
    auto dropped = std::move(first);  // a moved-from guard releases nothing
    EXPECT_FALSE(first.held());       // NOLINT(bugprone-use-after-move)
    let_it_wait();
    EXPECT_FALSE(second_held.load());
  }
  second.join();
  EXPECT_TRUE(second_held.load());
}

TEST(DiskLocks, WaitersAreServedInArrivalOrder) {
  DiskLocks locks;
  auto holder = std::optional<DiskLockGuard>(locks.lock("d"));
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 1; i <= 3; ++i) {
    waiters.emplace_back([&, i] {
      auto guard = locks.lock("d");
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    let_it_wait();
  }
  holder.reset();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(DiskLocks, CancelledWaiterLeavesPromptlyAndTheQueueGoesOn) {
  DiskLocks locks;
  auto holder = std::optional<DiskLockGuard>(locks.lock("d"));
  CancelToken cancel;
  std::mutex order_mutex;
  std::vector<std::string> order;

  auto cancelled = std::async(std::launch::async, [&] {
    auto guard = locks.lock("d", cancel);
    return guard.has_value();
  });
  let_it_wait();
  std::thread behind([&] {
    auto guard = locks.lock("d", CancelToken{});
    ASSERT_TRUE(guard.has_value());
    std::lock_guard lock(order_mutex);
    order.emplace_back("behind");
  });
  let_it_wait();

  auto asked = std::chrono::steady_clock::now();
  cancel.cancel();
  ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(cancelled.get());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

  // The waiter behind the cancelled one still waits for the holder, then proceeds.
  let_it_wait();
  {
    std::lock_guard lock(order_mutex);
    EXPECT_TRUE(order.empty());
  }
  holder.reset();
  behind.join();
  EXPECT_EQ(order, (std::vector<std::string>{"behind"}));

  // A cancelled token on a free disk still takes it: cancelling only ends a wait.
  CancelToken already;
  already.cancel();
  EXPECT_TRUE(locks.lock("d", already).has_value());
}

}  // namespace
}  // namespace quarvel::platform
