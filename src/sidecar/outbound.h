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

// Where the writer puts its bytes (whole lines only); false when the output no longer takes them.
// The writer's thread and the request loop's (the notices below) both write to it, so each call's
// bytes must come out whole.
using ByteSink = std::function<bool(std::string_view bytes)>;

// Standard output, whose lock keeps each write whole.
ByteSink stdout_sink();

// Serialises one message and writes it as one line.
enum class WriteOutcome { Written, SerializeFailed, WriteFailed };
WriteOutcome write_message_line(const ipc::IpcMessage& message, const ByteSink& out,
                                std::string* serialize_error = nullptr);

// Writes queued lines until every sender is gone. Each time it wakes it takes every line queued
// by then and writes them with as few calls as it can, so a burst costs one system call while a
// lone line still goes out at once. On a write failure it closes the queue and returns.
void run_writer(OutboundReceiver& receiver, const ByteSink& sink);

void emit_token_expired(const ByteSink& out, std::string_view method);
void emit_offline_warning(const ByteSink& out);

}  // namespace quarvel::sidecar
