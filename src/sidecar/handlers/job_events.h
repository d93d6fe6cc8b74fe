// The voice of a device or disk job: every event carries the job id, a failure is announced by an
// ERROR "log" line before its "failed" event, and the job's ends remove it from the registry.
#pragma once

#include "ipc/message.h"
#include "net/job_registry.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace quarvel::handlers {

using EventSink = std::function<void(ipc::Event)>;

class JobReporter {
 public:
  JobReporter(const std::string& job_id, net::JobRegistry& registry, const EventSink& send)
      : job_id_(job_id), registry_(registry), send_(send) {}

  void event(std::string name, nlohmann::json payload) {
    send_(ipc::Event{job_id_, std::move(name), std::move(payload)});
  }
  void phase(std::string_view phase, bool cancellable) {
    event("phaseChanged", {{"cancellable", cancellable}, {"phase", phase}});
  }
  void progress(std::string_view phase, double ratio) {
    event("progress", {{"phase", phase}, {"ratio", ratio}});
  }
  void log(std::string_view level, std::string message) {
    event("log", {{"level", level}, {"message", std::move(message)}});
  }
  void info(std::string message) { log("INFO", std::move(message)); }

  void fail(std::string_view code, std::string_view message) {
    log("ERROR", fmt::format("{}: {}", code, message));
    failed(code, message);
  }
  // The "failed" event alone, for a failure whose log line reads otherwise.
  void failed(std::string_view code, std::string_view message) {
    event("failed", {{"error", {{"code", code}, {"message", message}}}});
    unregister();
  }
  void cancel_fail(std::string_view message) {
    event("cancelled", nlohmann::json::object());
    fail("SYSTEM.CANCELLED", message);
  }
  void complete() {
    event("completed", nlohmann::json::object());
    unregister();
  }
  // Removing an entry that "system.cancel" already removed changes nothing.
  void unregister() { registry_.unregister(job_id_); }

 private:
  const std::string& job_id_;
  net::JobRegistry& registry_;
  const EventSink& send_;
};

}  // namespace quarvel::handlers
