// The answer of a disk or device method whose platform operation failed: the platform's own code
// and text, retriable only for the busy kinds.
#pragma once

#include "platform/platform_error.h"
#include "sidecar/handlers/reply.h"

namespace quarvel::handlers {

inline std::unexpected<ipc::ErrorPayload> platform_failure(const platform::PlatformError& error) {
  return std::unexpected(platform::to_error_payload(error));
}

}  // namespace quarvel::handlers
