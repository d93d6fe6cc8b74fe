#pragma once

#include "sidecar/dispatcher.h"
#include "sidecar/outbound.h"
#include "support/stdio.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace quarvel::sidecar {

// The loop's failures: standard input could not be read, or the loop could not start (the system
// refused the writer's thread). `debug` is the text start-up reports.
struct LoopError {
  enum class Kind : std::uint8_t { Input, StartUp };
  Kind kind = Kind::Input;
  std::string debug;
};

// The host's two ends: where the request lines come from and where every line for the host goes.
struct HostStreams {
  stdio::LineReader::Source input;
  ByteSink output;
  // Called once the loop has let the writer go (it ended, or a failing loop stopped waiting for
  // it): from then on nothing may wait on the output past the deadline, since the host may have
  // stopped reading. None: the output never waits.
  std::function<void(std::chrono::steady_clock::time_point deadline)> limit_waits;
};

// Standard input and output.
HostStreams standard_streams();

// What answers each request: the methods' table, or a narrower one (the fuzz target's).
using Dispatch = DispatchResult (*)(AppState& state, ipc::Request request);

// `prewarm`: whether the disk list's pre-warm starts, a thread that may outlive the loop; a loop
// run many times in one process (the fuzz target) leaves it out, so no thread of a run outlives it.
std::expected<void, LoopError> run_ipc_loop(const std::filesystem::path& user_data_dir, HostStreams streams,
                                            Dispatch dispatch = dispatch_request,
                                            platform::Prewarm prewarm = platform::Prewarm::Start);

}  // namespace quarvel::sidecar
