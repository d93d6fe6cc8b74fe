#include "sidecar/jobs.h"

#include "refused_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace quarvel::sidecar {
namespace {

using namespace std::chrono_literals;

TEST(JobCounters, EachKindCountsOnItsOwnFromOne) {
  JobCounters counters;
  EXPECT_EQ(counters.next_id(JobKind::Download), "dl-1");
  EXPECT_EQ(counters.next_id(JobKind::Download), "dl-2");
  EXPECT_EQ(counters.next_id(JobKind::Flash), "flash-1");
  EXPECT_EQ(counters.next_id(JobKind::Prepare), "prep-1");
  EXPECT_EQ(counters.next_id(JobKind::Copy), "copy-1");
  EXPECT_EQ(counters.next_id(JobKind::Compose), "compose-1");
  EXPECT_EQ(counters.next_id(JobKind::Download), "dl-3");
}

TEST(StartJob, RegistersBeforeAnsweringAndRunsOnlyWhenStarted) {
  sidecar::JobRegistry registry;
  std::promise<bool> saw_cancel;
  ipc::Request request{"7", "device.flashUf2", nullptr, "0.1.0"};
  auto job = start_job(
      request, "flash-1", [&](CancelToken token) { saw_cancel.set_value(token.is_cancelled()); }, &registry);
  const auto& ok = std::get<ipc::ResponseOk>(job.response);
  EXPECT_EQ(ok.id, "7");
  EXPECT_EQ(ok.result, (nlohmann::json{{"jobId", "flash-1"}}));
  // Registered already, before the job body has run: cancel reaches its token.
  EXPECT_TRUE(registry.cancel("flash-1"));
  job.start();
  EXPECT_TRUE(saw_cancel.get_future().get());
}

// A job started without a registry keeps a token of its own. Beside it a job with the same id is
// registered: had the second one been registered too, its entry would have replaced the first's
// and the cancel would have reached it instead.
TEST(StartJob, WithoutRegistryTheJobCannotBeCancelled) {
  sidecar::JobRegistry registry;
  ipc::Request request{"8", "uf2.compose", nullptr, "0.1.0"};
  std::promise<bool> registered_saw;
  std::promise<bool> unregistered_saw;
  auto registered = start_job(
      request, "compose-1", [&](CancelToken token) { registered_saw.set_value(token.is_cancelled()); },
      &registry);
  auto unregistered = start_job(
      request, "compose-1", [&](CancelToken token) { unregistered_saw.set_value(token.is_cancelled()); },
      nullptr);
  EXPECT_TRUE(registry.cancel("compose-1"));
  registered.start();
  unregistered.start();
  EXPECT_TRUE(registered_saw.get_future().get());
  EXPECT_FALSE(unregistered_saw.get_future().get());
}

TEST(StartJob, TheBodyWaitsForStartAndNeverRunsWhenTheJobIsDropped) {
  ipc::Request request{"9", "uf2.compose", nullptr, "0.1.0"};
  std::promise<void> ran;
  auto job = start_job(
      request, "compose-1", [&](CancelToken) { ran.set_value(); }, nullptr);
  auto started = ran.get_future();
  EXPECT_EQ(started.wait_for(100ms), std::future_status::timeout);
  job.start();
  EXPECT_EQ(started.wait_for(10s), std::future_status::ready);

  // A response that could not be queued: the job is dropped unstarted and its thread ends.
  auto body_state = std::make_shared<int>(0);
  std::weak_ptr<int> watch = body_state;
  std::atomic<bool> dropped_ran{false};
  {
    auto dropped = start_job(
        request, "compose-2", [&, body_state](CancelToken) { dropped_ran = true; }, nullptr);
    body_state.reset();
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(dropped_ran);
}

TEST(StartJob, AThreadThatCannotStartFailsTheRequestOnlyAndLeavesNoEntry) {
  sidecar::JobRegistry registry;
  // A job already running goes on through the refusal.
  std::promise<void> release;
  std::promise<bool> running_ended;
  auto running = start_job(
      ipc::Request{"1", "download.fetch", nullptr, "0.1.0"}, "dl-1",
      [&, gate = release.get_future().share()](CancelToken token) {
        gate.wait();
        running_ended.set_value(token.is_cancelled());
      },
      &registry);
  running.start();

  std::atomic<bool> refused_ran{false};
  {
    testing_support::RefusedThreadStarts refusal(0, 1);
    auto refused = start_job(
        ipc::Request{"2", "download.fetch", nullptr, "0.1.0"}, "dl-2",
        [&](CancelToken) { refused_ran = true; }, &registry);
    const auto* error = std::get_if<ipc::ResponseErr>(&refused.response);
    EXPECT_NE(error, nullptr);  // no ASSERT: the running job must still be released below
    if (error != nullptr) {
      EXPECT_EQ(error->id, "2");
      EXPECT_EQ(error->error.code, "SYSTEM.INTERNAL");
      EXPECT_EQ(error->error.message, testing_support::refused_thread_text());
      EXPECT_FALSE(error->error.retriable);
    }
    EXPECT_FALSE(refused.start);
    EXPECT_FALSE(registry.cancel("dl-2"));
  }

  // The next request starts its job as usual.
  std::promise<void> next_ran;
  auto next = start_job(
      ipc::Request{"3", "download.fetch", nullptr, "0.1.0"}, "dl-3",
      [&](CancelToken) { next_ran.set_value(); }, &registry);
  EXPECT_TRUE(std::holds_alternative<ipc::ResponseOk>(next.response));
  if (next.start) next.start();
  EXPECT_EQ(next_ran.get_future().wait_for(10s), std::future_status::ready);

  release.set_value();
  auto ended = running_ended.get_future();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(ended.get());
  EXPECT_FALSE(refused_ran);
}

}  // namespace
}  // namespace quarvel::sidecar
