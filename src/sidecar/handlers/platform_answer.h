// The one shape of a quick disk or device method: decode the payload, run one platform
// operation, answer its result or its error.
#pragma once

#include "ipc/message.h"
#include "ipc/payload_decoder.h"
#include "platform/services.h"
#include "sidecar/handlers/system.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace quarvel::handlers {

// `operate(payload)` returns platform::PlatformResult<nlohmann::json>, the result object.
template <class Payload, class Operate>
ipc::IpcMessage answer_platform_request(const ipc::Request& request, ipc::Decoded<Payload> payload,
                                        Operate&& operate) {
  if (!payload) return invalid_payload_response(request, std::move(payload.error()));
  platform::PlatformResult<nlohmann::json> result = std::forward<Operate>(operate)(*payload);
  if (!result) return platform_error_response(request, result.error());
  return ipc::response_ok(request.id, std::move(*result));
}

}  // namespace quarvel::handlers
