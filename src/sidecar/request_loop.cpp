// The request loop, between the host's two ends (standard input and output in the process). The
// ways the process can end, all decided here or in main:
// - end of standard input: stop reading, wait for the writer (and so for running jobs, which
//   hold senders), log "quarvel-sidecar stopped" (its copy for the host waits at most 2 s for
//   the output, as below), exit 0;
// - "system.shutdown": answer it, then the same as end of input;
// - standard output closed: the writer fails and closes the queue; the next send here fails,
//   "output channel closed, stopping", exit 0 without waiting for jobs;
// - a line that is not UTF-8, or a read error: stop reading, drop the sender and AppState, and
//   give the writer at most 2 s to write the answers already queued (it ends sooner when no job
//   holds a sender); then main logs "sidecar terminated with error" and exits 1. From the moment
//   the writer is let go, a write to the output waits for it only until those 2 s are up: a host
//   that stopped reading leaves the writer blocked, and the record must not wait behind it;
// - no thread for the writer: nothing has run yet; main writes the start-up failure line and
//   exits 1;
// - a panic on any thread: the panic line and exit 101 (support/panic).
#include "sidecar/request_loop.h"

#include "sidecar/app_state.h"
#include "sidecar/dispatcher.h"
#include "support/log.h"
#include "support/runtime.h"
#include "support/stdio.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

namespace quarvel::sidecar {

namespace {
constexpr std::string_view kTarget = "quarvel_sidecar";
constexpr std::size_t kKeptLineCapacity = 1024 * 1024;
// How long a failing loop lets the writer go on before the process ends.
constexpr std::chrono::seconds kDrainLimit{2};
}  // namespace

HostStreams standard_streams() {
  return {stdio::stdin_source(), stdout_sink(), stdio::limit_stdout_waits};
}

std::expected<void, LoopError> run_ipc_loop(const std::filesystem::path& user_data_dir, HostStreams streams,
                                            Dispatch dispatch, platform::Prewarm prewarm) {
  auto [sender, receiver] = outbound_channel();
  std::promise<void> writer_finished;
  std::future<void> writer_done = writer_finished.get_future();
  // First of all: no answer could reach the host without it.
  auto started = start_thread([receiver = std::move(receiver), output = streams.output,
                               finished = std::move(writer_finished)]() mutable {
    run_writer(receiver, output);
    finished.set_value();
  });
  if (!started) return std::unexpected(LoopError{LoopError::Kind::StartUp, std::move(started.error())});
  std::thread writer = std::move(*started);
  log::event(log::Level::Info, kTarget, "quarvel-sidecar starting", {{"version", QUARVEL_VERSION}});
  auto state = std::make_unique<AppState>(AppState::create(user_data_dir, sender, streams.output, prewarm));
  // Answers to requests already carried out still reach the host, but a writer that cannot write
  // (a host that stopped reading) or jobs that keep sending never hold the exit up for long.
  auto fail = [&](std::string debug) -> std::expected<void, LoopError> {
    sender.reset();
    state.reset();
    auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    if (writer_done.wait_until(deadline) == std::future_status::ready) {
      writer.join();
    } else {
      writer.detach();
    }
    if (streams.limit_waits) streams.limit_waits(deadline);
    return std::unexpected(LoopError{LoopError::Kind::Input, std::move(debug)});
  };

  stdio::LineReader reader(std::move(streams.input));
  std::string line;
  for (;;) {
    auto status = reader.next(line);
    if (status == stdio::LineReader::Status::End) break;
    if (status == stdio::LineReader::Status::Error) {
      int code = reader.last_errno();
      return fail(
          fmt::format("Io(Os {{ code: {}, kind: Other, message: \"{}\" }})", code, std::strerror(code)));
    }
    if (!is_valid_utf8(line))
      return fail("Io(Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" })");
    std::string_view text = trim_unicode_whitespace(line);
    if (text.empty()) continue;

    ipc::IpcMessage response;
    bool shutdown = false;
    std::function<void()> start_job;
    auto parsed = ipc::parse_ipc_message(text);
    if (!parsed) {
      log::event(log::Level::Warn, kTarget, "failed to parse IPC message", {{"error", parsed.error()}});
      response = ipc::response_err("", ipc::error_protocol_violation("parse error: " + parsed.error()));
    } else if (auto* request = std::get_if<ipc::Request>(&*parsed)) {
      if (log::enabled(log::Level::Debug, kTarget))
        log::event(log::Level::Debug, kTarget, "dispatching request",
                   {{"method", request->method}, {"id", request->id}});
      auto result = dispatch(*state, std::move(*request));
      response = std::move(result.response);
      shutdown = result.shutdown;
      start_job = std::move(result.start_job);
    } else {
      log::event(log::Level::Warn, kTarget, "received non-request message from Main");
      response = ipc::response_err("", ipc::error_protocol_violation("expected request"));
    }

    if (!sender.send(std::move(response))) {
      log::event(log::Level::Warn, kTarget, "output channel closed, stopping");
      break;
    }
    // The line buffer is reused from line to line, but one huge line does not pin its memory.
    if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
    if (start_job) start_job();
    if (shutdown) {
      log::event(log::Level::Info, kTarget, "shutdown requested, exiting");
      break;
    }
  }

  sender.reset();
  state.reset();
  writer.join();
  if (streams.limit_waits) streams.limit_waits(std::chrono::steady_clock::now() + kDrainLimit);
  log::event(log::Level::Info, kTarget, "quarvel-sidecar stopped");
  return {};
}

}  // namespace quarvel::sidecar
