#include "sidecar/outbound.h"

#include "support/log.h"
#include "support/stdio.h"

#include <vector>

namespace quarvel::sidecar {

namespace {

// Lines at least this long are written as they are instead of being copied into the batch.
constexpr std::size_t kDirectWriteSize = 64 * 1024;
// A batch is written once it holds this much, and its buffer is given back when it grew past it
// (one large burst should not pin memory for the rest of the session).
constexpr std::size_t kBatchLimit = 1024 * 1024;

}  // namespace

ByteSink stdout_sink() {
  return [](std::string_view bytes) { return stdio::write_stdout(bytes); };
}

WriteOutcome write_message_line(const ipc::IpcMessage& message, const ByteSink& out,
                                std::string* serialize_error) {
  // One buffer per thread, reused line after line.
  thread_local std::string text;
  text.clear();
  if (auto written = ipc::serialize_ipc_message(message, text); !written) {
    if (serialize_error) *serialize_error = written.error();
    return WriteOutcome::SerializeFailed;
  }
  text.push_back('\n');
  bool ok = out(text);
  if (text.capacity() > kBatchLimit) text = std::string();
  return ok ? WriteOutcome::Written : WriteOutcome::WriteFailed;
}

void run_writer(OutboundReceiver& receiver, const ByteSink& sink) {
  std::vector<std::string> taken;
  std::string batch;
  auto flush = [&] {
    bool ok = batch.empty() || sink(batch);
    batch.clear();
    return ok;
  };
  while (receiver.recv_all(taken)) {
    bool ok = true;
    for (std::string& line : taken) {
      if (line.size() >= kDirectWriteSize) {
        ok = flush() && sink(line);
      } else {
        batch += line;
        if (batch.size() >= kBatchLimit) ok = flush();
      }
      std::string().swap(line);  // a large answer's memory goes back as soon as it is written
      if (!ok) break;
    }
    taken.clear();
    ok = ok && flush();
    if (batch.capacity() > kBatchLimit) batch = std::string();
    if (!ok) {
      receiver.close();
      return;
    }
  }
}

void emit_token_expired(const ByteSink& out, std::string_view method) {
  write_message_line(ipc::Event{std::nullopt, "auth.tokenExpired", {{"method", std::string(method)}}}, out);
}

void emit_offline_warning(const ByteSink& out) {
  write_message_line(
      ipc::Event{std::nullopt,
                 "warning",
                 {{"code", "NET.OFFLINE"}, {"message", "network unavailable, using cached manifest data"}}},
      out);
}

}  // namespace quarvel::sidecar
