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

void log_serialize_failure(const std::string& error) {
  log::event(log::Level::Error, "quarvel_sidecar", "failed to serialise IPC message", {{"error", error}});
}

// The text to queue, or nothing when the message could not be serialised (logged here).
std::optional<std::string> line_of(ipc::IpcMessage&& message) {
  std::string line;
  if (auto done = serialize_line(std::move(message), line); !done) {
    log_serialize_failure(done.error());
    return std::nullopt;
  }
  return line;
}

}  // namespace

std::expected<void, std::string> serialize_line(ipc::IpcMessage&& message, std::string& out) {
  if (auto* text = std::get_if<ipc::Serialized>(&message); text && out.empty()) {
    out = std::move(text->text);
  } else {
    out.reserve(out.size() + 128);
    if (auto written = ipc::serialize_ipc_message(message, out); !written) return written;
  }
  out.push_back('\n');
  return {};
}

std::optional<ipc::IpcMessage> OutboundSender::send(ipc::IpcMessage message) const {
  const bool is_text = std::holds_alternative<ipc::Serialized>(message);
  auto line = line_of(std::move(message));
  if (!line) return std::nullopt;
  auto back = lines_.send(std::move(*line));
  if (!back) return std::nullopt;
  // The writer is gone: hand the message back as it came.
  if (is_text) {
    back->pop_back();
    return ipc::Serialized{std::move(*back)};
  }
  return message;
}

bool OutboundSender::try_send(ipc::IpcMessage message) const {
  auto line = line_of(std::move(message));
  return line && lines_.try_send(std::move(*line));
}

std::pair<OutboundSender, OutboundReceiver> outbound_channel(std::size_t capacity) {
  auto [sender, receiver] = bounded_channel<std::string>(capacity);
  return {OutboundSender(std::move(sender)), std::move(receiver)};
}

WriteOutcome write_message_line(const ipc::IpcMessage& message, std::string* serialize_error) {
  // One buffer per thread, reused line after line.
  thread_local std::string text;
  text.clear();
  if (auto written = ipc::serialize_ipc_message(message, text); !written) {
    if (serialize_error) *serialize_error = written.error();
    return WriteOutcome::SerializeFailed;
  }
  text.push_back('\n');
  bool ok = stdio::write_stdout(text);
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

void ipc_writer_task(OutboundReceiver receiver) {
  run_writer(receiver, [](std::string_view bytes) { return stdio::write_stdout(bytes); });
}

void emit_token_expired(std::string_view method) {
  write_message_line(ipc::Event{std::nullopt, "auth.tokenExpired", {{"method", std::string(method)}}});
}

void emit_offline_warning() {
  write_message_line(
      ipc::Event{std::nullopt,
                 "warning",
                 {{"code", "NET.OFFLINE"}, {"message", "network unavailable, using cached manifest data"}}});
}

}  // namespace quarvel::sidecar
