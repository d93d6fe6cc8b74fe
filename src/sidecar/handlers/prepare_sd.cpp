/*
 * Runs an SD card preparation as a job. The platform's prepare_sd_locked call runs on a worker
 * thread and hands its result back through a promise. Meanwhile the job thread waits on the future
 * in tick-sized slices and reports a progress step after each slice that ends with the work still
 * running. disk_prepare_sd wraps this in a NewJob body that builds its JobChannel from the job id
 * and the outbound sender.
 */
#include "sidecar/handlers/prepare_sd.h"

#include "support/runtime.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

namespace quarvel::handlers {

void prepare_sd_job(const DiskPrepareSdPayload& payload, std::shared_ptr<platform::DiskPlatform> disks,
                    sidecar::JobChannel& report, std::chrono::milliseconds tick) {
  const std::size_t partitions = payload.plan.partitions.size();
  std::string_view tag = payload.dry_run ? " (dry-run)" : "";

  report.phase("partitioning", false);
  // The preparation's progress names no phase.
  (void)report.event("progress", {{"ratio", 0.0}});
  report.info(fmt::format("Starting prepare{}: {}", tag, payload.disk_id));

  std::promise<platform::PlatformResult<void>> promise;
  auto finished = promise.get_future();
  auto worker = start_thread([&promise, &payload, disks] {
    promise.set_value(disks->prepare_sd_locked(payload.disk_id, payload.plan,
                                               payload.dry_run ? platform::DryRun::Yes : platform::DryRun::No,
                                               payload.expected_identity_hash));
  });
  // If the thread cannot be started, the promise is fulfilled here with an internal error, so the
  // first wait returns at once and get() still has a value.
  if (!worker) promise.set_value(std::unexpected(platform::PlatformError::internal(worker.error())));
  // The ticks measure how long the job has waited, not what the helper has done; they never
  // reach 1.0. Each timer starts after the previous tick's events are queued.
  for (std::size_t i = 1; i <= partitions; ++i) {
    if (finished.wait_for(tick) == std::future_status::ready) break;
    report.phase("formatting", false);
    (void)report.event("progress", {{"ratio", static_cast<double>(i) / static_cast<double>(partitions + 1)}});
  }
  auto result = finished.get();
  // The join must come before returning, because the worker's lambda holds references to the
  // promise and the payload on this stack.
  if (worker) worker->join();

  if (result) {
    report.info(fmt::format("Prepare{} completed", tag));
    return report.complete();
  }
  auto error = platform::to_error_payload(result.error());
  report.fail(error.code, error.message);
}

sidecar::NewJob disk_prepare_sd(DiskPrepareSdPayload payload, std::shared_ptr<platform::DiskPlatform> disks,
                                sidecar::JobCounters& counters, const sidecar::OutboundSender& outbound) {
  auto job_id = counters.next_id(sidecar::JobKind::Prepare);
  // The body takes a copy of the payload, the shared platform and the sender, so it does not
  // depend on the caller's objects; the CancelToken is not used.
  auto body = [job_id, payload = std::move(payload), disks, outbound](CancelToken) {
    sidecar::JobChannel report(job_id, outbound);
    prepare_sd_job(payload, disks, report);
  };
  return {std::move(job_id), std::move(body), nullptr};
}

}  // namespace quarvel::handlers
