#include "sidecar/handlers/system.h"

#include "support/atomic_file.h"
#include "support/build_target.h"
#include "support/os_error.h"
#include "support/shared_file.h"
#include "support/utf8.h"

#include "ipc/session_state.h"
#include "sidecar/handlers/system_payloads.h"
#include "support/log.h"
#include "support/utc_time.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace quarvel::handlers {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kTarget = "quarvel_sidecar::handlers::system";
constexpr std::string_view kSidecarVersion = QUARVEL_VERSION;
constexpr std::size_t kCopyBufferSize = 1 << 18;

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

std::string copy_error_text(const std::error_code& ec, std::string_view which) {
  if (ec == FileError::NotRegularFile) return fmt::format("{} is not a regular file", which);
  return os_error_text(ec);
}

// Copies through a temporary file renamed over the target, so a failed copy leaves the old
// destination whole. Refuses a destination that is the source itself (replacing a file with its
// own truncated copy would destroy it), one that is no regular file (a device, FIFO or socket is
// not for us to replace with a file) and one that could not be written in place. The data is read
// to its end, whatever size the system reports (procfs says 0), and the copy gets the source's
// permissions.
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

  auto input = SharedReadFile::open(source);
  if (!input) return std::unexpected(copy_error_text(input.error(), "source"));
  fs::perms permissions = fs::status(source, ec).permissions();
  if (ec) return std::unexpected(os_error_text(ec));
  if (fs::exists(fs::status(target, ec))) {
    if (auto writable = check_writable_regular_file(target); !writable)
      return std::unexpected(copy_error_text(writable.error(), "destination"));
  }

  auto output = AtomicFileWriter::create(target);
  if (!output) return std::unexpected(os_error_text(output.error()));
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    auto got = input->read(buffer.data(), buffer.size());
    if (!got) return std::unexpected(os_error_text(got.error()));
    if (*got == 0) break;
    if (auto written = output->write(std::string_view(buffer.data(), *got)); !written)
      return std::unexpected(os_error_text(written.error()));
  }
  fs::permissions(output->temp_path(), permissions, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  if (auto committed = output->commit(); !committed) {
    // Windows deletes no read-only file: give the temporary file its write right back to remove it.
    fs::path temporary = output->temp_path();
    std::error_code ignored;
    if (fs::exists(temporary, ignored)) {
      fs::permissions(temporary, fs::perms::owner_write, fs::perm_options::add, ignored);
      fs::remove(temporary, ignored);
    }
    return std::unexpected(os_error_text(committed.error()));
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

// The fixed answers are written straight to text: the host may send them by the thousand.
ipc::IpcMessage ping(const ipc::Request& request) {
  // A UTC timestamp has no character that needs escaping.
  return ipc::response_ok_text(request.id,
                               fmt::format(R"({{"pongAt":"{}"}})", format_utc_timestamp(unix_now_seconds())));
}

ipc::IpcMessage shutdown(const ipc::Request& request) {
  return ipc::response_ok_text(request.id, "{}");
}

ipc::IpcMessage cancel_job(const ipc::Request& request, net::JobRegistry& registry) {
  auto payload = decode_system_cancel_payload(request.payload);
  if (!payload) return payload_failure(request, "invalid system.cancel payload: ", payload.error());
  bool cancelled = registry.cancel(payload->job_id);
  return ipc::response_ok_text(request.id, cancelled ? R"({"cancelled":true})" : R"({"cancelled":false})");
}

ipc::IpcMessage copy_file(const ipc::Request& request) {
  auto payload = decode_system_copy_file_payload(request.payload);
  if (!payload) return payload_failure(request, "invalid system.copyFile payload: ", payload.error());
  auto source = host_path(payload->source_path);
  auto dest = host_path(payload->dest_path);
  if (!source || !dest) {
    return error_response(request, "IO.PERMISSION_DENIED",
                          fmt::format("failed to copy file: {}", source ? dest.error() : source.error()));
  }

  // A bare file name has an empty parent and needs no folder.
  if (fs::path parent = dest->parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return error_response(request, "IO.PERMISSION_DENIED",
                            fmt::format("cannot create destination directory: {}", os_error_text(ec)));
    }
  }
  if (auto copied = copy_replacing(*source, *dest); !copied) {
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
