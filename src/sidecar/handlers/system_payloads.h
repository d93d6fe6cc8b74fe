// Payload records of the system methods that take arguments ("system.setSession" decodes
// ipc::SessionState, declared with the session).
#pragma once

#include "ipc/payload_decoder.h"

#include <nlohmann/json.hpp>

#include <string>

namespace quarvel::handlers {

struct SystemHandshakePayload {
  std::string client_api_version;
};

struct SystemCancelPayload {
  std::string job_id;
};

struct SystemCopyFilePayload {
  std::string source_path;
  std::string dest_path;
};

ipc::Decoded<SystemHandshakePayload> decode_system_handshake_payload(const nlohmann::json& value);
ipc::Decoded<SystemCancelPayload> decode_system_cancel_payload(const nlohmann::json& value);
ipc::Decoded<SystemCopyFilePayload> decode_system_copy_file_payload(const nlohmann::json& value);

}  // namespace quarvel::handlers
