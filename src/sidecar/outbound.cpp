#include "sidecar/outbound.h"

#include "support/log.h"
#include "support/stdio.h"

namespace quarvel::sidecar {

WriteOutcome write_message_line(const ipc::IpcMessage& message, std::string* serialize_error) {
  std::string text;
  text.reserve(128);
  if (auto written = ipc::serialize_ipc_message(message, text); !written) {
    if (serialize_error) *serialize_error = written.error();
    return WriteOutcome::SerializeFailed;
  }
  return stdio::write_stdout_line(text) ? WriteOutcome::Written : WriteOutcome::WriteFailed;
}

void ipc_writer_task(OutboundReceiver receiver) {
  while (auto message = receiver.recv()) {
    std::string error;
    switch (write_message_line(*message, &error)) {
      case WriteOutcome::Written: break;
      case WriteOutcome::SerializeFailed:
        log::event(log::Level::Error, "quarvel_sidecar", "failed to serialise IPC message",
                   {{"error", error}});
        break;
      case WriteOutcome::WriteFailed: receiver.close(); return;
    }
  }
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
