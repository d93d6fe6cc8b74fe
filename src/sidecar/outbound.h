// Standard output as the host reads it: the bounded queue of responses and job events (see
// ipc/outbound_sender.h) drained by the one writer thread, and the writers that bypass it (log
// events, manifest notices).
#pragma once

#include "ipc/message.h"
#include "ipc/outbound_sender.h"
#include "support/runtime.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarvel::sidecar {

constexpr std::size_t kOutboundCapacity = 256;

using ipc::OutboundReceiver;
using ipc::OutboundSender;
using ipc::serialize_line;

inline std::pair<OutboundSender, OutboundReceiver> outbound_channel(
    std::size_t capacity = kOutboundCapacity) {
  return ipc::outbound_channel(capacity);
}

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
