#include "sidecar/handlers/prepare_sd.h"

#include "support/runtime.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

namespace quarvel::handlers {

namespace {

using nlohmann::json;

}  // namespace

void prepare_sd_job(const std::string& job_id, const DiskPrepareSdPayload& payload,
                    std::shared_ptr<platform::DiskPlatform> disks, const EventSink& send,
                    std::chrono::milliseconds tick) {
  auto event = [&](std::string name, json body) {
    send(ipc::Event{job_id, std::move(name), std::move(body)});
  };
  auto log_line = [&](std::string_view level, std::string message) {
    event("log", {{"level", level}, {"message", std::move(message)}});
  };
  const std::size_t partitions = payload.plan.partitions.size();
  std::string_view tag = payload.dry_run ? " (dry-run)" : "";

  event("phaseChanged", {{"cancellable", false}, {"phase", "partitioning"}});
  event("progress", {{"ratio", 0.0}});
  log_line("INFO", fmt::format("Starting prepare{}: {}", tag, payload.disk_id));

  std::promise<platform::PlatformResult<void>> promise;
  auto finished = promise.get_future();
  auto worker = start_thread([&promise, &payload, disks] {
    promise.set_value(disks->prepare_sd_locked(payload.disk_id, payload.plan,
                                               payload.dry_run ? platform::DryRun::Yes : platform::DryRun::No,
                                               payload.expected_identity_hash));
  });
  if (!worker) promise.set_value(std::unexpected(platform::PlatformError::internal(worker.error())));
  // The ticks measure how long the job has waited, not what the helper has done; they never
  // reach 1.0. Each timer starts after the previous tick's events are queued.
  for (std::size_t i = 1; i <= partitions; ++i) {
    if (finished.wait_for(tick) == std::future_status::ready) break;
    event("phaseChanged", {{"cancellable", false}, {"phase", "formatting"}});
    event("progress", {{"ratio", static_cast<double>(i) / static_cast<double>(partitions + 1)}});
  }
  auto result = finished.get();
  if (worker) worker->join();

  if (result) {
    log_line("INFO", fmt::format("Prepare{} completed", tag));
    event("completed", json::object());
    return;
  }
  auto error = platform::to_error_payload(result.error());
  log_line("ERROR", fmt::format("{}: {}", error.code, error.message));
  event("failed", {{"error", {{"code", error.code}, {"message", error.message}}}});
}

sidecar::NewJob disk_prepare_sd(DiskPrepareSdPayload payload, std::shared_ptr<platform::DiskPlatform> disks,
                                sidecar::JobCounters& counters, const sidecar::OutboundSender& outbound) {
  auto job_id = counters.next_id(sidecar::JobKind::Prepare);
  auto body = [job_id, payload = std::move(payload), disks, outbound](CancelToken) {
    EventSink send = [&outbound](ipc::Event event) { (void)outbound.send(std::move(event)); };
    prepare_sd_job(job_id, payload, disks, send);
  };
  return {std::move(job_id), std::move(body), nullptr};
}

}  // namespace quarvel::handlers
