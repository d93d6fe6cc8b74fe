// Payload records of "manifest.fetch" and "manifest.list".
#pragma once

#include "ipc/payload_decoder.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quarvel::handlers {

struct FetchPayload {
  std::optional<std::string> url;      // a base URL that replaces the configured one
  std::optional<std::string> channel;  // echoed back; "stable" when absent
  bool force_refresh = false;
};

struct ListPayload {
  std::string kind;  // checked by the handler, not here
  std::string channel;
  std::optional<std::string> url;
  bool force_refresh = false;
};

ipc::Decoded<FetchPayload> decode_manifest_fetch_payload(const nlohmann::json& value);
ipc::Decoded<ListPayload> decode_manifest_list_payload(const nlohmann::json& value);

}  // namespace quarvel::handlers
