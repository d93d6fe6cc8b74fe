#include "sidecar/jobs.h"

#include "support/runtime.h"

#include <fmt/format.h>

namespace quarvel::sidecar {

std::string JobCounters::next_id(JobKind kind) {
  static constexpr const char* kPrefixes[] = {"dl-", "prep-", "copy-", "flash-", "compose-"};
  auto index = static_cast<std::size_t>(kind);
  std::uint64_t number = next_[index].fetch_add(1, std::memory_order_relaxed);
  return fmt::format("{}{}", kPrefixes[index], number);
}

StartedJob start_job(const ipc::Request& request, std::string job_id, std::function<void(CancelToken)> body,
                     net::JobRegistry* registry) {
  CancelToken token;
  if (registry) registry->register_job(job_id, token);
  auto response = ipc::response_ok(request.id, {{"jobId", job_id}});
  return {std::move(response),
          [body = std::move(body), token] { spawn_detached([body, token] { body(token); }); }};
}

}  // namespace quarvel::sidecar
