// The "system" methods the host uses to talk to the process itself: handshake, ping, shutdown,
// cancel, copyFile and setSession. Each runs inline on the request loop's thread.
#pragma once

#include "ipc/session_state.h"
#include "manifest/shared_session.h"
#include "sidecar/handlers/reply.h"
#include "sidecar/handlers/system_payloads.h"
#include "sidecar/job_registry.h"

#include <span>
#include <string_view>

namespace quarvel::handlers {

inline constexpr std::string_view kApiVersion = "0.1.0";

// The handshake reports `capabilities`, the methods the host may rely on.
Reply handshake(const SystemHandshakePayload& payload, std::string_view manifest_base_url,
                std::span<const std::string_view> capabilities);
Reply ping();
Reply shutdown();
Reply cancel_job(const SystemCancelPayload& payload, sidecar::JobRegistry& registry);
Reply copy_file(const SystemCopyFilePayload& payload);
Reply set_session(ipc::SessionState payload, manifest::SharedSession& session);

}  // namespace quarvel::handlers
