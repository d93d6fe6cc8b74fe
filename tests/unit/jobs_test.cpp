#include "sidecar/jobs.h"

#include <gtest/gtest.h>

#include <future>

namespace quarvel::sidecar {
namespace {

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
  net::JobRegistry registry;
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

TEST(StartJob, WithoutRegistryTheJobCannotBeCancelled) {
  net::JobRegistry registry;
  ipc::Request request{"8", "uf2.compose", nullptr, "0.1.0"};
  auto job = start_job(
      request, "compose-1", [](CancelToken) {}, nullptr);
  EXPECT_FALSE(registry.cancel("compose-1"));
}

}  // namespace
}  // namespace quarvel::sidecar
