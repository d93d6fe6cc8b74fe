#include "platform/elevated/client.h"

#include "platform/os/os.h"
#include "support/log.h"
#include "support/os_random.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <system_error>
#include <vector>

namespace quarvel::platform {

namespace {

PlatformError internal(std::string_view what, const os::OsError& error) {
  return PlatformError::internal(fmt::format("{}: {}", what, error.text()));
}

// The line between double quotes with JSON's escapes, so a hostile line cannot forge log text.
std::string json_quoted(std::string_view line) {
  return nlohmann::json(std::string(line)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

ElevatedSpec elevated_spec_from_plan(const ipc::SdPartitionSpec& spec) {
  ElevatedSpec out;
  out.fs = std::string(ipc::fs_type_wire_name(spec.fs));
  if (!spec.size_bytes.is_remaining()) out.size_bytes = spec.size_bytes.byte_count();
  out.cluster_bytes = spec.cluster_bytes;
  out.label = spec.label.value_or(std::string());
  return out;
}

ElevatedPrepareJob build_prepare_job(const DiskInfo& disk, const ipc::SdPlan& plan,
                                     std::string_view expected_identity_hash) {
  ElevatedPrepareJob job;
  job.disk_id = disk.id;
  job.disk_size_bytes = disk.size_bytes;
  job.expected_identity_hash = std::string(expected_identity_hash);
  for (const auto& spec : plan.partitions) job.specs.push_back(elevated_spec_from_plan(spec));
  job.volume_id_base = kVolumeIdBase;
  job.volume_letters = volume_letters_of(disk.partitions);
  return job;
}

std::expected<std::string, PlatformError> elevated_pipe_name(std::uint32_t pid) {
  std::array<std::uint8_t, 8> random{};
  if (auto filled = os_random_bytes(random); !filled)
    return std::unexpected(PlatformError::internal(fmt::format("pipe name: {}", filled.error())));
  std::string hex;
  for (auto byte : random) hex += fmt::format("{:02x}", byte);
  return fmt::format("\\\\.\\pipe\\quarvel-elev-{}-{}", pid, hex);
}

PlatformError map_helper_failure(std::string_view disk_id, std::string_view code, std::string_view message) {
  std::string id(disk_id);
  if (code == "DISK.PERMISSION_DENIED") return PlatformError::permission_denied(std::move(id));
  if (code == "DISK.REMOVABLE_ACCESS_DENIED") return PlatformError::removable_access_denied(std::move(id));
  if (code == "DISK.IDENTITY_CHANGED")
    return PlatformError::prepare_failed(std::move(id), fmt::format("identity changed: {}", message));
  // The helper's own preparation failure is its display text, which names this disk already.
  if (code == "DISK.PREPARE_FAILED") {
    const auto named = PlatformError::prepare_failed(id, "").display();
    if (message.starts_with(named)) message.remove_prefix(named.size());
  }
  return PlatformError::prepare_failed(std::move(id), std::string(message));
}

namespace {

// How a conversation with a launched helper ended.
struct Conversation {
  PlatformResult<void> outcome;
  // The helper wrote its last line ("done" or "failed") and ends by itself; otherwise the client
  // gave up on it.
  bool helper_finished = false;
};

Conversation converse(os::PipeServer& server, os::LaunchedProcess& helper, const ElevatedPrepareJob& job,
                      const ElevatedEventSink& on_event, const ElevatedTimings& timings) {
  auto give_up = [](PlatformError error) { return Conversation{std::unexpected(std::move(error)), false}; };
  // Only the process just launched may talk to us, and only for so long: a helper that ends or
  // hangs before it connects ends the preparation instead of holding the disk's lock for ever.
  auto pipe = server.accept_from(helper, timings.connect);
  if (!pipe) {
    if (pipe.error().code == os::kErrorBrokenPipe)
      return give_up(PlatformError::internal("ConnectNamedPipe: the helper ended before it connected"));
    if (pipe.error().code == os::kErrorSemTimeout)
      return give_up(PlatformError::internal(
          fmt::format("ConnectNamedPipe: the helper did not connect within {} s",
                      std::chrono::duration_cast<std::chrono::seconds>(timings.connect).count())));
    return give_up(internal("ConnectNamedPipe", pipe.error()));
  }

  if (auto sent = pipe->write_all(serialize_elevated_job(job) + "\n"); !sent)
    return give_up(internal("send job", sent.error()));

  std::optional<os::OsError> read_error;
  ElevatedLineReader reader(
      [&](char* buffer, std::size_t size) -> std::expected<std::size_t, std::error_code> {
        auto got = pipe->read(std::span(buffer, size), timings.idle);
        if (got) return *got;
        read_error = got.error();
        return std::unexpected(std::error_code(static_cast<int>(got.error().code), std::system_category()));
      });
  for (;;) {
    auto line = reader.next(BlankLines::Skip);
    if (!line) {
      auto text = read_error ? read_error->text() : line.error();
      return give_up(PlatformError::internal(fmt::format("read event: {}", text)));
    }
    auto event = parse_elevated_event(*line);
    if (!event)
      return give_up(
          PlatformError::internal(fmt::format("parse event {}: {}", json_quoted(*line), event.error())));
    on_event(*event);
    if (std::holds_alternative<ElevatedEvent::Done>(event->value)) return {{}, true};
    if (const auto* failed = std::get_if<ElevatedEvent::Failed>(&event->value))
      return {std::unexpected(map_helper_failure(job.disk_id, failed->code, failed->message)), true};
  }
}

// Waits until the helper has ended: one that finished gets `timings.exit` to end by itself, one
// given up on is ended at once and waited for as long again. Where it cannot be ended, its pipe is
// closed already, so its next line fails and stops it: that comes within the longest silence the
// conversation allows, and the disk stays held until then.
void end_helper(os::LaunchedProcess& helper, bool finished, const ElevatedTimings& timings) {
  if (finished && helper.has_exited(timings.exit)) return;
  auto terminated = helper.terminate();
  if (helper.has_exited(terminated ? timings.exit : timings.idle)) return;
  constexpr std::string_view kTarget = "quarvel_platform::windows";
  if (terminated)
    log::event(log::Level::Warn, kTarget, "elevated helper did not end", {{"pid", helper.id()}});
  else
    log::event(log::Level::Warn, kTarget, "elevated helper did not end",
               {{"pid", helper.id()}, {"error", terminated.error().text()}});
}

}  // namespace

PlatformResult<void> launch_elevated_prepare(const std::string& pipe_name, const ElevatedPrepareJob& job,
                                             const ElevatedEventSink& on_event,
                                             const ElevatedTimings& timings) {
  auto server = os::PipeServer::create(pipe_name);
  if (!server) return std::unexpected(internal("CreateNamedPipeW failed", server.error()));
  auto executable = os::current_executable_path();
  if (!executable) return std::unexpected(internal("current_exe", executable.error()));

  const std::array<std::string, 3> arguments = {"--elevated", "--pipe", server->name()};
  auto helper = os::LaunchedProcess::launch_elevated(*executable, arguments);
  if (!helper) {
    if (helper.error().code == os::kErrorCancelled)
      return std::unexpected(PlatformError::permission_denied(job.disk_id));
    return std::unexpected(internal("ShellExecuteExW runas", helper.error()));
  }
  // The conversation's pipe is closed when it returns; only then is the helper ended and waited for.
  auto conversation = converse(*server, *helper, job, on_event, timings);
  end_helper(*helper, conversation.helper_finished, timings);
  return std::move(conversation.outcome);
}

}  // namespace quarvel::platform
