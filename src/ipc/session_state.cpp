/*
 * Decodes the "system.setSession" payload into SessionState through one record table. Both fields
 * are optional, and "expiresAt" is read as an optional signed 64-bit integer.
 */
#include "ipc/session_state.h"

#include "ipc/payload_decoder.h"

namespace quarvel::ipc {

namespace {

constexpr auto kSessionStateRecord = record<SessionState>(
    "struct SessionState",
    optional_field<&SessionState::access_token, option_string_from_value>("accessToken"),
    optional_field<&SessionState::expires_at, optional_from_value<i64_from_value>>("expiresAt"));

}  // namespace

Decoded<SessionState> decode_system_set_session_payload(const nlohmann::json& value) {
  return decode_record(value, kSessionStateRecord);
}

}  // namespace quarvel::ipc
