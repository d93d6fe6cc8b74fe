#include "sidecar/job_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quarvel::sidecar {
namespace {

TEST(JobRegistry, CancelSetsTheTokenOnce) {
  JobRegistry registry;
  CancelToken token;
  registry.register_job("dl-1", token);
  EXPECT_FALSE(token.is_cancelled());

  EXPECT_TRUE(registry.cancel("dl-1"));
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_FALSE(registry.cancel("dl-1"));  // the entry went with the first cancel
  EXPECT_FALSE(registry.cancel("dl-2"));  // never registered
  registry.unregister("dl-1");            // the job's own removal after a cancel is a no-op
  EXPECT_TRUE(token.is_cancelled());
}

TEST(JobRegistry, UnregisteredJobsCannotBeCancelled) {
  JobRegistry registry;
  CancelToken token;
  registry.register_job("flash-1", token);
  registry.unregister("flash-1");
  registry.unregister("never-there");
  EXPECT_FALSE(registry.cancel("flash-1"));
  EXPECT_FALSE(token.is_cancelled());
}

TEST(JobRegistry, RegisteringAnIdAgainReplacesTheToken) {
  JobRegistry registry;
  CancelToken first;
  CancelToken second;
  registry.register_job("copy-1", first);
  registry.register_job("copy-1", second);
  EXPECT_TRUE(registry.cancel("copy-1"));
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_FALSE(first.is_cancelled());
}

TEST(JobRegistry, IdsCompareExactly) {
  JobRegistry registry;
  CancelToken token;
  registry.register_job("dl-1", token);
  EXPECT_FALSE(registry.cancel("DL-1"));
  EXPECT_FALSE(registry.cancel("dl-1 "));
  EXPECT_FALSE(registry.cancel("dl-"));
  EXPECT_FALSE(token.is_cancelled());
}

// Many threads racing to cancel and unregister the same jobs: each registered job is cancelled
// at most once, and every cancel that reports true has set its token.
TEST(JobRegistry, ConcurrentCancelsReportEachJobOnce) {
  auto registry = std::make_shared<JobRegistry>();
  constexpr int kJobs = 200;
  std::vector<CancelToken> tokens(kJobs);
  for (int i = 0; i < kJobs; ++i) registry->register_job("dl-" + std::to_string(i), tokens[i]);

  std::vector<std::atomic<int>> wins(kJobs);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        auto id = "dl-" + std::to_string(i);
        if (t == 0 && i % 2 == 0) {
          registry->unregister(id);
        } else if (registry->cancel(id)) {
          EXPECT_TRUE(tokens[i].is_cancelled());
          wins[i].fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_LE(wins[i].load(), 1) << i;
    if (i % 2 == 1) {
      EXPECT_EQ(wins[i].load(), 1) << i;  // nobody unregistered these
    }
    EXPECT_EQ(tokens[i].is_cancelled(), wins[i].load() == 1) << i;
    EXPECT_FALSE(registry->cancel("dl-" + std::to_string(i)));
  }
}

}  // namespace
}  // namespace quarvel::sidecar
