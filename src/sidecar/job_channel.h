// The voice of one job: every event it sends carries its id and goes through the outbound queue,
// and its end (completed or failed) first removes it from the job registry, when it is entered
// in one, so a "system.cancel" that follows the last event answers false.
#pragma once

#include "ipc/outbound_sender.h"
#include "sidecar/job_registry.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quarvel::sidecar {

// How a job's "failed" event is written; each kind of job keeps the one the host knows from it.
enum class FailureForm : std::uint8_t {
  Logged,        // an ERROR "log" event "CODE: message" first (disk and board jobs)
  Bare,          // the "failed" event alone (downloads log their failure themselves)
  NotRetriable,  // the "failed" event alone, its error adding "retriable": false (composition)
};

class JobChannel {
 public:
  JobChannel(std::string job_id, ipc::OutboundSender sender, std::shared_ptr<JobRegistry> registry = nullptr,
             FailureForm failures = FailureForm::Logged);

  [[nodiscard]] const std::string& job_id() const { return job_id_; }

  // Every send waits for room in the queue. A closed queue is ignored and the job carries on;
  // `event` tells a job that relays what others produce whether it may stop.
  bool event(std::string name, nlohmann::json payload);
  void phase(std::string_view phase, bool cancellable);
  void progress(std::string_view phase, double ratio);
  void log(std::string_view level, std::string message);
  void info(std::string message);

  // The job's ends. Each leaves the registry before its last event goes out.
  void complete();
  void complete(nlohmann::json payload);
  void fail(std::string_view code, std::string_view message);
  // A failure announced by an ERROR line of its own wording instead of "CODE: message".
  void fail(std::string_view code, std::string_view message, std::string log_line);
  // A "cancelled" event, then the failure "SYSTEM.CANCELLED" with `message`.
  void end_cancelled(std::string_view message);

  // Removes the registry entry now, for a job that stops reading its token before its end.
  // Removing an entry that "system.cancel" already removed changes nothing.
  void leave_registry();

  // A notice addressed to no job (the host's "jobId" is null), sent in the job's order.
  bool notify(std::string name, nlohmann::json payload);

 private:
  void failed(std::string_view code, std::string_view message);

  std::string job_id_;
  ipc::OutboundSender sender_;
  std::shared_ptr<JobRegistry> registry_;
  FailureForm failures_;
};

}  // namespace quarvel::sidecar
