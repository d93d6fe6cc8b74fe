// Standard output as the host reads it: the bounded queue of responses and job events drained by
// the one writer thread, and the writers that bypass it (log events, manifest notices).
#pragma once

#include "ipc/message.h"
#include "support/runtime.h"

#include <string_view>

namespace quarvel::sidecar {

constexpr std::size_t kOutboundCapacity = 256;

using OutboundSender = Sender<ipc::IpcMessage>;
using OutboundReceiver = Receiver<ipc::IpcMessage>;

// Serialises one message and writes it as one line under the stdout lock. False when it could
// not be serialised or written.
enum class WriteOutcome { Written, SerializeFailed, WriteFailed };
WriteOutcome write_message_line(const ipc::IpcMessage& message, std::string* serialize_error = nullptr);

// Drains the queue until every sender is gone; on a write failure it closes the queue.
void ipc_writer_task(OutboundReceiver receiver);

void emit_token_expired(std::string_view method);
void emit_offline_warning();

}  // namespace quarvel::sidecar
