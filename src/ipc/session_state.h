// The host's session: the bearer token that manifest requests and downloads send, and its expiry.
#pragma once

#include "ipc/payload_values.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quarvel::ipc {

// Also the payload of "system.setSession", which replaces the stored state whole.
struct SessionState {
  std::optional<std::string> access_token;
  std::optional<std::int64_t> expires_at;  // stored with the token, never consulted

  bool operator==(const SessionState&) const = default;
};

// Object form {"accessToken", "expiresAt"} (either key may be absent); array form
// [accessToken, expiresAt] needs both elements, each may be null.
Decoded<SessionState> decode_system_set_session_payload(const nlohmann::json& value);

}  // namespace quarvel::ipc
