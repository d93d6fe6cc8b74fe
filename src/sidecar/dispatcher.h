// The single entry from the request loop into the methods.
#pragma once

#include "ipc/message.h"
#include "sidecar/app_state.h"

#include <functional>

namespace quarvel::sidecar {

struct DispatchResult {
  ipc::IpcMessage response;
  bool shutdown = false;
  // Set by job methods: starts the job. The loop calls it only after the response is queued, so
  // no job event can reach the host before the response that names the job.
  std::function<void()> start_job;
};

DispatchResult dispatch_request(AppState& state, ipc::Request request);

}  // namespace quarvel::sidecar
