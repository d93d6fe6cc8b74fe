#include "sidecar/jobs.h"

#include "support/runtime.h"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace quarvel::sidecar {

namespace {

// Holds a job's thread before its body until the response naming the job is queued, so that no
// event of the job can reach the host first. Decided once: run the body, or (the response was
// never queued) end without it.
class StartGate {
 public:
  void decide(bool run) {
    {
      std::lock_guard lock(mutex_);
      if (decision_) return;
      decision_ = run;
    }
    decided_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    decided_.wait(lock, [&] { return decision_.has_value(); });
    return *decision_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable decided_;
  std::optional<bool> decision_;
};

// The request loop's side of the gate: calling `start` opens it; dropping `start` uncalled lets
// the thread end.
struct GateOpener {
  std::shared_ptr<StartGate> gate;
  ~GateOpener() { gate->decide(false); }
};

}  // namespace

std::string JobCounters::next_id(JobKind kind) {
  static constexpr const char* kPrefixes[] = {"dl-", "prep-", "copy-", "flash-", "compose-"};
  auto index = static_cast<std::size_t>(kind);
  std::uint64_t number = next_[index].fetch_add(1, std::memory_order_relaxed);
  return fmt::format("{}{}", kPrefixes[index], number);
}

StartedJob start_job(const ipc::Request& request, std::string job_id, std::function<void(CancelToken)> body,
                     JobRegistry* registry) {
  CancelToken token;
  auto gate = std::make_shared<StartGate>();
  auto thread = spawn_detached([body = std::move(body), token, gate] {
    if (gate->wait()) body(token);
  });
  if (!thread) return {ipc::response_err(request.id, ipc::error_internal(std::move(thread.error()))), {}};
  if (registry) registry->register_job(job_id, token);
  auto opener = std::make_shared<GateOpener>(gate);
  return {ipc::response_ok(request.id, {{"jobId", job_id}}), [opener] { opener->gate->decide(true); }};
}

}  // namespace quarvel::sidecar
