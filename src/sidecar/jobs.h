// Job ids and job start. One counter per job kind, each starting at 1; numbers are never reused
// and a request whose payload fails to decode takes none.
#pragma once

#include "ipc/message.h"
#include "sidecar/job_registry.h"
#include "support/cancel_token.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace quarvel::sidecar {

enum class JobKind : std::uint8_t { Download, Prepare, Copy, Flash, Compose };

class JobCounters {
 public:
  // The kind's prefix and the counter's value before the addition: "dl-1", "dl-2", "flash-1".
  std::string next_id(JobKind kind);

 private:
  std::array<std::atomic<std::uint64_t>, 5> next_{1, 1, 1, 1, 1};
};

struct StartedJob {
  ipc::IpcMessage response;     // {"jobId": id}, or the error of a job that could not start
  std::function<void()> start;  // run after the response is queued; empty after an error
};

// A job a method asks for: its id, its body and, for a job that can be cancelled, the registry
// its token goes into. The dispatcher starts it with `start_job`.
struct NewJob {
  std::string job_id;
  std::function<void(CancelToken)> body;
  JobRegistry* registry = nullptr;
};

// Starts the job's thread, which runs `body` only once `start` is called, and answers {"jobId"}.
// With a registry, a fresh token is registered under the id before the answer, so a
// "system.cancel" that follows it always finds the job. A thread the system refuses answers
// "SYSTEM.INTERNAL" with the refusal's text instead, and nothing is registered.
StartedJob start_job(const ipc::Request& request, std::string job_id, std::function<void(CancelToken)> body,
                     JobRegistry* registry);

}  // namespace quarvel::sidecar
