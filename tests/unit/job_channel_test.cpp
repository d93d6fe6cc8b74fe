// The one way jobs speak to the host: each job kind's lines, byte for byte, and the job's
// registry entry gone once it has ended.
#include "sidecar/job_channel.h"

#include "job_lines.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quarvel::sidecar {
namespace {

using nlohmann::json;

// Each case runs one job kind's calls on a fresh channel and compares every line the host
// receives, byte for byte and in order. Payload keys come out sorted ("cancellable" before
// "phase", "blockCount" before "sizeBytes"), as nlohmann::json's default object map orders them.
TEST(JobChannel, EachJobKindsLinesAsTheHostReadsThem) {
  struct Case {
    const char* name;
    // The form decides what fail writes: Logged sends an ERROR log line before "failed", Bare
    // sends "failed" alone, and NotRetriable adds "retriable":false with no log line.
    FailureForm form;
    std::function<void(JobChannel&)> act;
    std::vector<std::string> lines;
  } cases[] = {
      {"steps",
       FailureForm::Logged,
       [](JobChannel& c) {
         // The flag passed here shows up as "cancellable":true in the phaseChanged payload.
         c.phase("copying", true);
         c.progress("copying", 0.0);
         // The single backslash is escaped again on the wire, so the expected line holds two.
         c.info("copying to E:\\firmware.uf2");
         (void)c.event("progress", {{"ratio", 0.5}});
         // With no argument, complete sends an empty payload object.
         c.complete();
       },
       {R"({"type":"event","jobId":"job-1","event":"phaseChanged","payload":{"cancellable":true,"phase":"copying"}})",
        R"({"type":"event","jobId":"job-1","event":"progress","payload":{"phase":"copying","ratio":0.0}})",
        R"({"type":"event","jobId":"job-1","event":"log","payload":{"level":"INFO","message":"copying to E:\\firmware.uf2"}})",
        R"({"type":"event","jobId":"job-1","event":"progress","payload":{"ratio":0.5}})",
        R"({"type":"event","jobId":"job-1","event":"completed","payload":{}})"}},
      // Disk and board jobs announce a failure with an ERROR line first.
      {"logged failure",
       FailureForm::Logged,
       [](JobChannel& c) { c.fail("DEVICE.WRONG_MODE", "not in bootloader mode"); },
       {R"({"type":"event","jobId":"job-1","event":"log","payload":{"level":"ERROR","message":"DEVICE.WRONG_MODE: not in bootloader mode"}})",
        R"({"type":"event","jobId":"job-1","event":"failed","payload":{"error":{"code":"DEVICE.WRONG_MODE","message":"not in bootloader mode"}}})"}},
      {"failure with its own line",
       FailureForm::Logged,
       [](JobChannel& c) { c.fail("SYSTEM.INTERNAL", "task panicked", "copy: task panicked"); },
       {R"({"type":"event","jobId":"job-1","event":"log","payload":{"level":"ERROR","message":"copy: task panicked"}})",
        R"({"type":"event","jobId":"job-1","event":"failed","payload":{"error":{"code":"SYSTEM.INTERNAL","message":"task panicked"}}})"}},
      // The cancelled end: its own event, then the failure as any other.
      {"cancelled",
       FailureForm::Logged,
       [](JobChannel& c) { c.end_cancelled("cancelled before copy"); },
       {R"({"type":"event","jobId":"job-1","event":"cancelled","payload":{}})",
        R"({"type":"event","jobId":"job-1","event":"log","payload":{"level":"ERROR","message":"SYSTEM.CANCELLED: cancelled before copy"}})",
        R"({"type":"event","jobId":"job-1","event":"failed","payload":{"error":{"code":"SYSTEM.CANCELLED","message":"cancelled before copy"}}})"}},
      // Downloads: the failure alone, and a notice that names no job.
      {"bare failure and notice",
       FailureForm::Bare,
       [](JobChannel& c) {
         (void)c.notify("auth.tokenExpired", {{"method", "download.fetch"}});
         // A Bare failure has no ERROR line, and the notice sent before it carries no jobId at
         // all.
         c.fail("NET.UNAUTHORIZED", "HTTP 401 for u");
       },
       {R"({"type":"event","event":"auth.tokenExpired","payload":{"method":"download.fetch"}})",
        R"({"type":"event","jobId":"job-1","event":"failed","payload":{"error":{"code":"NET.UNAUTHORIZED","message":"HTTP 401 for u"}}})"}},
      // Composition: not worth retrying, and no ERROR line.
      {"not retriable",
       FailureForm::NotRetriable,
       [](JobChannel& c) { c.fail("UF2.OVERLAP", "overlap"); },
       {R"({"type":"event","jobId":"job-1","event":"failed","payload":{"error":{"code":"UF2.OVERLAP","message":"overlap","retriable":false}}})"}},
      {"result",
       FailureForm::NotRetriable,
       [](JobChannel& c) {
         // The result object becomes the completed payload itself, with its keys reordered.
         c.complete({{"sizeBytes", 512}, {"blockCount", 1}});
       },
       {R"({"type":"event","jobId":"job-1","event":"completed","payload":{"blockCount":1,"sizeBytes":512}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own registry, so one case's ended job cannot decide another's last check.
    auto registry = std::make_shared<JobRegistry>();
    // Registering first lets the final cancel show that the channel took the entry away.
    registry->register_job("job-1", CancelToken{});
    testing_support::JobLines lines;
    {
      // The channel lives in an inner scope because lines() waits until every holder of the sender
      // is gone; a channel still alive here would leave it waiting forever.
      JobChannel channel("job-1", lines.sender(), registry, c.form);
      c.act(channel);
    }
    // ASSERT stops the case if a line never arrives within the default five seconds, before
    // lines() compares.
    ASSERT_TRUE(lines.wait_for(c.lines.size()));
    EXPECT_EQ(lines.lines(), c.lines);
    // A false cancel means no entry for job-1 is left, whether the job completed, failed or was
    // cancelled.
    EXPECT_FALSE(registry->cancel("job-1"));
  }
}

}  // namespace
}  // namespace quarvel::sidecar
