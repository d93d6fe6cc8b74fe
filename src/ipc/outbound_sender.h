// The sending end of the queue of lines to the host, usable by every module that sends messages
// (jobs, relays). A message is serialised once, in the thread that sends it, and queued as the
// text of its line: the queue holds exactly what will be written (never a value tree),
// serialising costs the sender and not the writer, and the writer only writes bytes.
#pragma once

#include "ipc/message.h"
#include "support/runtime.h"

#include <expected>
#include <string>
#include <utility>

namespace quarvel::ipc {

// The sending end, copied freely: every copy counts as a sender, and the writer ends once every
// copy is gone.
class OutboundSender {
 public:
  OutboundSender() = default;
  explicit OutboundSender(Sender<std::string> lines) : lines_(std::move(lines)) {}

  // Waits for room. False when the writer is gone (the host's end closed): nothing more can
  // reach the host. A message that cannot be serialised is logged as "failed to serialise IPC
  // message" and dropped; the writer is still there, so that is not a false.
  [[nodiscard]] bool send(IpcMessage message) const;
  // Never waits: false when the message was dropped (queue full, writer gone, not serialisable).
  bool try_send(IpcMessage message) const;

  void reset() { lines_.reset(); }
  explicit operator bool() const { return static_cast<bool>(lines_); }

 private:
  Sender<std::string> lines_;
};

using OutboundReceiver = Receiver<std::string>;

std::pair<OutboundSender, OutboundReceiver> outbound_channel(std::size_t capacity);

// The message's line: its compact JSON and a line feed, appended to `out`; the error is the
// serialiser's display text. A message that is already text is moved, not copied.
std::expected<void, std::string> serialize_line(IpcMessage&& message, std::string& out);

}  // namespace quarvel::ipc
