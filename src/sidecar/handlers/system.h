// The "system" methods the host uses to talk to the process itself: handshake, ping, shutdown,
// cancel, copyFile and setSession. Each runs inline on the request loop's thread and returns the
// whole response to its request.
#pragma once

#include "ipc/message.h"
#include "manifest/shared_session.h"
#include "net/job_registry.h"
#include "platform/platform_error.h"

#include <array>
#include <string>
#include <string_view>

namespace quarvel::handlers {

inline constexpr std::string_view kApiVersion = "0.1.0";

// Reported by the handshake. "catalog.resave" and "catalog.merge" are answered but not listed.
inline constexpr std::array<std::string_view, 34> kHandshakeCapabilities = {
    "system.handshake",
    "system.ping",
    "system.shutdown",
    "system.cancel",
    "system.copyFile",
    "system.setSession",
    "system.tailLogs",
    "system.exportLogsZip",
    "disk.list",
    "disk.identify",
    "disk.mount",
    "disk.unmount",
    "disk.eject",
    "disk.warmPrivileges",
    "disk.prepareSd",
    "disk.validateSd",
    "disk.copyContent",
    "device.list",
    "device.identify",
    "device.watch",
    "device.flashUf2",
    "manifest.fetch",
    "manifest.list",
    "download.fetch",
    "cache.gc",
    "cache.clear",
    "catalog.parse",
    "catalog.write",
    "catalog.validateRom",
    "catalog.inferMapper",
    "catalog.packWire",
    "uf2.parse",
    "uf2.compose",
    "firmware.validate",
};

ipc::IpcMessage handshake(const ipc::Request& request, std::string_view manifest_base_url);
ipc::IpcMessage ping(const ipc::Request& request);
ipc::IpcMessage shutdown(const ipc::Request& request);
ipc::IpcMessage cancel_job(const ipc::Request& request, net::JobRegistry& registry);
ipc::IpcMessage copy_file(const ipc::Request& request);
ipc::IpcMessage set_session(const ipc::Request& request, manifest::SharedSession& session);

// "SYSTEM.PROTOCOL_VIOLATION" with "invalid payload for {method}: {error}"; the disk and device
// methods answer their undecodable payloads with it.
ipc::IpcMessage invalid_payload_response(const ipc::Request& request, std::string error);

// The answer of a disk or device method whose platform operation failed: the platform's own code
// and text, retriable only for the busy kinds.
ipc::IpcMessage platform_error_response(const ipc::Request& request, const platform::PlatformError& error);

}  // namespace quarvel::handlers
