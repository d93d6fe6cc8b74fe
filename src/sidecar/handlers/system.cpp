#include "sidecar/handlers/system.h"

#include "support/build_target.h"
#include "support/os_error.h"
#include "support/utf8.h"

#include "ipc/session_state.h"
#include "sidecar/handlers/system_payloads.h"
#include "support/log.h"
#include "support/utc_time.h"

#include <fmt/format.h>

#include <filesystem>
#include <random>
#include <system_error>

namespace quarvel::handlers {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kTarget = "quarvel_sidecar::handlers::system";
constexpr std::string_view kSidecarVersion = QUARVEL_VERSION;

// What the program was built for.

ipc::IpcMessage payload_failure(const ipc::Request& request, std::string_view template_prefix,
                                const std::string& error) {
  return ipc::response_err(request.id,
                           ipc::error_protocol_violation(fmt::format("{}{}", template_prefix, error)));
}

ipc::IpcMessage error_response(const ipc::Request& request, std::string code, std::string message) {
  return ipc::response_err(request.id,
                           ipc::ErrorPayload{std::move(code), std::move(message), std::nullopt, false});
}

// The version text up to its first "."; the major components are compared byte for byte.
std::string_view major_component(std::string_view version) {
  return version.substr(0, version.find('.'));
}

// A name in the destination folder that no other writer uses; the copy lands there first.
fs::path temporary_sibling(const fs::path& target) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return target.parent_path() / fmt::format(".quarvel-copy-{:016x}.tmp", rng());
}

// Copies through a temporary file renamed over the target, so a failed copy leaves the old
// destination whole. Refuses a destination that is the source itself: replacing a file with its
// own truncated copy would destroy it.
std::expected<void, std::string> copy_replacing(const fs::path& source, const fs::path& dest) {
  std::error_code ec;
  fs::path target = dest;
  // Writing through a link keeps the link, as an in-place copy would.
  if (fs::is_symlink(fs::symlink_status(dest, ec))) {
    fs::path resolved = fs::weakly_canonical(dest, ec);
    if (!ec) target = std::move(resolved);
  }
  if (fs::equivalent(source, target, ec) && !ec)
    return std::unexpected("source and destination are the same file");

  fs::path temporary = temporary_sibling(target);
  if (!fs::copy_file(source, temporary, fs::copy_options::none, ec)) {
    // file_exists means the name belongs to someone else: leave it alone.
    if (ec != std::errc::file_exists) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
    }
    return std::unexpected(os_error_text(ec));
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(os_error_text(ec));
  }
  return {};
}

}  // namespace

ipc::IpcMessage handshake(const ipc::Request& request, std::string_view manifest_base_url) {
  auto payload = decode_system_handshake_payload(request.payload);
  if (!payload) return payload_failure(request, "invalid handshake payload: ", payload.error());
  const std::string& client = payload->client_api_version;
  if (major_component(client) != major_component(kApiVersion)) {
    return error_response(
        request, "SYSTEM.API_INCOMPATIBLE",
        fmt::format("client apiVersion {} incompatible with server {}", client, kApiVersion));
  }
  json capabilities = json::array();
  for (auto method : kHandshakeCapabilities) capabilities.push_back(method);
  json result = {
      {"arch", kTargetArch},
      {"capabilities", std::move(capabilities)},
      {"manifestRootUrl", manifest_base_url},
      {"platform", kTargetOs},
      {"serverApiVersion", kApiVersion},
      {"sidecarVersion", kSidecarVersion},
  };
  return ipc::response_ok(request.id, std::move(result));
}

ipc::IpcMessage ping(const ipc::Request& request) {
  return ipc::response_ok(request.id, json{{"pongAt", format_utc_timestamp(unix_now_seconds())}});
}

ipc::IpcMessage shutdown(const ipc::Request& request) {
  return ipc::response_ok(request.id, json::object());
}

ipc::IpcMessage cancel_job(const ipc::Request& request, net::JobRegistry& registry) {
  auto payload = decode_system_cancel_payload(request.payload);
  if (!payload) return payload_failure(request, "invalid system.cancel payload: ", payload.error());
  bool cancelled = registry.cancel(payload->job_id);
  return ipc::response_ok(request.id, json{{"cancelled", cancelled}});
}

ipc::IpcMessage copy_file(const ipc::Request& request) {
  auto payload = decode_system_copy_file_payload(request.payload);
  if (!payload) return payload_failure(request, "invalid system.copyFile payload: ", payload.error());
  const fs::path source = utf8_path(payload->source_path);
  const fs::path dest = utf8_path(payload->dest_path);

  // A bare file name has an empty parent and needs no folder.
  if (fs::path parent = dest.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return error_response(request, "IO.PERMISSION_DENIED",
                            fmt::format("cannot create destination directory: {}", os_error_text(ec)));
    }
  }
  if (auto copied = copy_replacing(source, dest); !copied) {
    return error_response(request, "IO.PERMISSION_DENIED",
                          fmt::format("failed to copy file: {}", copied.error()));
  }
  return ipc::response_ok(request.id, json::object());
}

ipc::IpcMessage set_session(const ipc::Request& request, manifest::SharedSession& session) {
  auto payload = ipc::decode_system_set_session_payload(request.payload);
  if (!payload) return payload_failure(request, "invalid system.setSession payload: ", payload.error());
  // Never log the token or its expiry.
  log::event(log::Level::Debug, kTarget, "updating sidecar session token");
  session.replace(std::move(*payload));
  return ipc::response_ok(request.id, json::object());
}

ipc::IpcMessage invalid_payload_response(const ipc::Request& request, std::string error) {
  return ipc::response_err(request.id, ipc::error_protocol_violation(
                                           fmt::format("invalid payload for {}: {}", request.method, error)));
}

ipc::IpcMessage platform_error_response(const ipc::Request& request, const platform::PlatformError& error) {
  return ipc::response_err(request.id, platform::to_error_payload(error));
}

}  // namespace quarvel::handlers
