#include "sidecar/handlers/system.h"

#include "support/atomic_file.h"
#include "support/build_target.h"
#include "support/log.h"
#include "support/os_error.h"
#include "support/shared_file.h"
#include "support/utc_time.h"
#include "support/utf8.h"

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

Reply handshake(const SystemHandshakePayload& payload, std::string_view manifest_base_url,
                std::span<const std::string_view> capabilities) {
  const std::string& client = payload.client_api_version;
  if (major_component(client) != major_component(kApiVersion)) {
    return error_reply("SYSTEM.API_INCOMPATIBLE",
                       fmt::format("client apiVersion {} incompatible with server {}", client, kApiVersion));
  }
  json methods = json::array();
  for (auto method : capabilities) methods.push_back(method);
  return json{
      {"arch", kTargetArch},   {"capabilities", std::move(methods)}, {"manifestRootUrl", manifest_base_url},
      {"platform", kTargetOs}, {"serverApiVersion", kApiVersion},    {"sidecarVersion", kSidecarVersion},
  };
}

// The fixed answers are written straight to text: the host may send them by the thousand.
Reply ping() {
  // A UTC timestamp has no character that needs escaping.
  return ResultText{fmt::format(R"({{"pongAt":"{}"}})", format_utc_timestamp(unix_now_seconds()))};
}

Reply shutdown() {
  return ResultText{"{}"};
}

Reply cancel_job(const SystemCancelPayload& payload, sidecar::JobRegistry& registry) {
  bool cancelled = registry.cancel(payload.job_id);
  return ResultText{cancelled ? R"({"cancelled":true})" : R"({"cancelled":false})"};
}

Reply copy_file(const SystemCopyFilePayload& payload) {
  auto source = host_path(payload.source_path);
  auto dest = host_path(payload.dest_path);
  if (!source || !dest) {
    return error_reply("IO.PERMISSION_DENIED",
                       fmt::format("failed to copy file: {}", source ? dest.error() : source.error()));
  }

  // A bare file name has an empty parent and needs no folder.
  if (fs::path parent = dest->parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return error_reply("IO.PERMISSION_DENIED",
                         fmt::format("cannot create destination directory: {}", os_error_text(ec)));
    }
  }
  if (auto copied = copy_replacing(*source, *dest); !copied)
    return error_reply("IO.PERMISSION_DENIED", fmt::format("failed to copy file: {}", copied.error()));
  return json::object();
}

Reply set_session(ipc::SessionState payload, manifest::SharedSession& session) {
  // Never log the token or its expiry.
  log::event(log::Level::Debug, kTarget, "updating sidecar session token");
  session.replace(std::move(payload));
  return json::object();
}

}  // namespace quarvel::handlers
