/*
 * Turns each outgoing IPC message into one line of text ending in a line feed and queues it on a
 * bounded string channel. Both send paths go through line_of, which logs a message that fails to
 * serialise and drops it. send still answers true after such a drop, because the writer end is
 * still there. try_send answers false for it, the same as for a full queue.
 */
#include "ipc/outbound_sender.h"

#include "support/log.h"

namespace quarvel::ipc {

namespace {

void log_serialize_failure(const std::string& error) {
  log::event(log::Level::Error, "quarvel_sidecar", "failed to serialise IPC message", {{"error", error}});
}

// The text to queue, or nothing when the message could not be serialised (logged here).
std::optional<std::string> line_of(IpcMessage&& message) {
  std::string line;
  if (auto done = serialize_line(std::move(message), line); !done) {
    log_serialize_failure(done.error());
    return std::nullopt;
  }
  return line;
}

}  // namespace

std::expected<void, std::string> serialize_line(IpcMessage&& message, std::string& out) {
  // Pre-serialised text replaces out only when out is empty, because a move assignment would
  // discard what out already holds; in any other case the serialiser appends to out.
  if (auto* text = std::get_if<Serialized>(&message); text && out.empty()) {
    out = std::move(text->text);
  } else {
    // Reserves 128 bytes past what out already holds; a longer line still grows the string as
    // needed.
    out.reserve(out.size() + 128);
    if (auto written = serialize_ipc_message(message, out); !written) return written;
  }
  out.push_back('\n');
  return {};
}

bool OutboundSender::send(IpcMessage message) const {
  auto line = line_of(std::move(message));
  // Serialisation failed and was already logged; the channel is still open, so this is not
  // reported as the writer being gone.
  if (!line) return true;
  return lines_.send(std::move(*line));
}

bool OutboundSender::try_send(IpcMessage message) const {
  auto line = line_of(std::move(message));
  return line && lines_.try_send(std::move(*line));
}

std::pair<OutboundSender, OutboundReceiver> outbound_channel(std::size_t capacity) {
  auto [sender, receiver] = bounded_channel<std::string>(capacity);
  return {OutboundSender(std::move(sender)), std::move(receiver)};
}

}  // namespace quarvel::ipc
