// Standard output as the host reads it: the bounded queue of responses and job events drained by
// the one writer thread, and the writers that bypass it (log events, manifest notices).
//
// A message is serialised once, in the thread that sends it, and queued as the text of its line:
// the queue holds exactly what will be written (never a value tree), serialising costs the sender
// and not the writer, and the writer only writes bytes.
#pragma once

#include "ipc/message.h"
#include "support/runtime.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarvel::sidecar {

constexpr std::size_t kOutboundCapacity = 256;

// The sending end, copied freely: every copy counts as a sender, and the writer ends once every
// copy is gone.
class OutboundSender {
 public:
  OutboundSender() = default;
  explicit OutboundSender(Sender<std::string> lines) : lines_(std::move(lines)) {}

  // Waits for room. Gives the message back when the writer is gone (the host's end closed). A
  // message that cannot be serialised is logged as "failed to serialise IPC message" and dropped.
  std::optional<ipc::IpcMessage> send(ipc::IpcMessage message) const;
  // Never waits: false when the message was dropped (queue full, writer gone, not serialisable).
  bool try_send(ipc::IpcMessage message) const;

  void reset() { lines_.reset(); }
  explicit operator bool() const { return static_cast<bool>(lines_); }

 private:
  Sender<std::string> lines_;
};

using OutboundReceiver = Receiver<std::string>;

std::pair<OutboundSender, OutboundReceiver> outbound_channel(std::size_t capacity = kOutboundCapacity);

// The message's line: its compact JSON and a line feed, appended to `out`; the error is the
// serialiser's display text. A message that is already text is moved, not copied.
std::expected<void, std::string> serialize_line(ipc::IpcMessage&& message, std::string& out);

// Serialises one message and writes it as one line under the stdout lock.
enum class WriteOutcome { Written, SerializeFailed, WriteFailed };
WriteOutcome write_message_line(const ipc::IpcMessage& message, std::string* serialize_error = nullptr);

// Where the writer puts its bytes (whole lines only); false when the output no longer takes them.
using ByteSink = std::function<bool(std::string_view bytes)>;

// Writes queued lines until every sender is gone. Each time it wakes it takes every line queued
// by then and writes them with as few calls as it can, so a burst costs one system call while a
// lone line still goes out at once. On a write failure it closes the queue and returns.
void run_writer(OutboundReceiver& receiver, const ByteSink& sink);

// run_writer on standard output.
void ipc_writer_task(OutboundReceiver receiver);

void emit_token_expired(std::string_view method);
void emit_offline_warning();

}  // namespace quarvel::sidecar
