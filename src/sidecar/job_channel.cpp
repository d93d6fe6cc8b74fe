/*
 * Sends one job's events through the outbound queue, each tagged with the job id, and ends the job
 * with a completed or failed event. Every end path calls leave_registry before its last event.
 * Both fail overloads route through the private failed, which shapes the error object by the
 * channel's FailureForm. Send results are dropped except where event and notify return them.
 */
#include "sidecar/job_channel.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace quarvel::sidecar {

using nlohmann::json;

JobChannel::JobChannel(std::string job_id, ipc::OutboundSender sender, std::shared_ptr<JobRegistry> registry,
                       FailureForm failures)
    : job_id_(std::move(job_id)),
      sender_(std::move(sender)),
      registry_(std::move(registry)),
      failures_(failures) {}

bool JobChannel::event(std::string name, json payload) {
  return sender_.send(ipc::Event{job_id_, std::move(name), std::move(payload)});
}

void JobChannel::phase(std::string_view phase, bool cancellable) {
  (void)event("phaseChanged", {{"cancellable", cancellable}, {"phase", phase}});
}

void JobChannel::progress(std::string_view phase, double ratio) {
  (void)event("progress", {{"phase", phase}, {"ratio", ratio}});
}

void JobChannel::log(std::string_view level, std::string message) {
  (void)event("log", {{"level", level}, {"message", std::move(message)}});
}

void JobChannel::info(std::string message) {
  log("INFO", std::move(message));
}

void JobChannel::complete() {
  complete(json::object());
}

void JobChannel::complete(json payload) {
  leave_registry();
  (void)event("completed", std::move(payload));
}

void JobChannel::fail(std::string_view code, std::string_view message) {
  // With Logged, code "SYSTEM.CANCELLED" and message "stopped" first log "SYSTEM.CANCELLED:
  // stopped" at ERROR.
  if (failures_ == FailureForm::Logged) log("ERROR", fmt::format("{}: {}", code, message));
  failed(code, message);
}

void JobChannel::fail(std::string_view code, std::string_view message, std::string log_line) {
  log("ERROR", std::move(log_line));
  failed(code, message);
}

void JobChannel::end_cancelled(std::string_view message) {
  (void)event("cancelled", json::object());
  // With the Logged form, the host therefore sees "cancelled", then an ERROR log, then "failed".
  fail("SYSTEM.CANCELLED", message);
}

void JobChannel::failed(std::string_view code, std::string_view message) {
  json error = {{"code", code}, {"message", message}};
  if (failures_ == FailureForm::NotRetriable) error["retriable"] = false;
  // Leaving the registry before the event means a cancel sent after the host sees "failed" finds
  // no entry.
  leave_registry();
  (void)event("failed", {{"error", std::move(error)}});
}

void JobChannel::leave_registry() {
  if (registry_) registry_->unregister(job_id_);
}

bool JobChannel::notify(std::string name, json payload) {
  return sender_.send(ipc::Event{std::nullopt, std::move(name), std::move(payload)});
}

}  // namespace quarvel::sidecar
