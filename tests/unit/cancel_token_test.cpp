// A cancel wakes what a job waits on through its token at once, whatever the wait's own limit.
#include "support/cancel_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// Both waits would last an hour without the cancel. Their threads are detached with shared
// state, so a wait the cancel fails to end fails the test instead of hanging it.
TEST(CancelToken, ACancelEndsWaitsThatWouldOtherwiseLastAnHour) {
  struct Shared {
    CancelToken token;
    std::mutex mutex;
    std::condition_variable_any changed;
    bool ready = false;
    std::promise<bool> waited, slept;
  };
  auto shared = std::make_shared<Shared>();
  auto waited = shared->waited.get_future();
  auto slept = shared->slept.get_future();
  std::thread([shared] {
    std::unique_lock lock(shared->mutex);
    shared->waited.set_value(shared->token.wait(shared->changed, lock, [&] { return shared->ready; }));
  }).detach();
  std::thread([shared] { shared->slept.set_value(shared->token.sleep_for(1h)); }).detach();

  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(slept.wait_for(0ms), std::future_status::timeout);
  CancelToken copy = shared->token;  // copies share one state
  copy.cancel();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waited.get());  // ended by the cancel, not by what it waited for
  ASSERT_EQ(slept.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(slept.get());
}

TEST(CancelToken, AWaitWhoseConditionHoldsEndsWithoutACancel) {
  CancelToken token;
  std::mutex mutex;
  std::condition_variable_any changed;
  bool ready = false;
  std::thread maker([&] {
    {
      std::lock_guard lock(mutex);
      ready = true;
    }
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(token.wait(changed, lock, [&] { return ready; }));
  }
  maker.join();
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_FALSE(token.sleep_for(1ms));
  // Once set, the token ends every later wait at once.
  token.cancel();
  EXPECT_TRUE(token.sleep_for(10s));
  std::unique_lock lock(mutex);
  ready = false;
  EXPECT_FALSE(token.wait(changed, lock, [&] { return ready; }));
}

}  // namespace
}  // namespace quarvel
