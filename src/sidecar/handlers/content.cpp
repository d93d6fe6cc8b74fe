#include "sidecar/handlers/content.h"

#include "platform/content/extract.h"
#include "support/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <variant>

namespace quarvel::handlers {

namespace {

constexpr std::string_view kPhase = "copy_content";

std::optional<std::string> mount_point_at(const platform::DiskInfo& disk, std::uint32_t index) {
  if (index >= disk.partitions.size()) return std::nullopt;
  return disk.partitions[index].mount_point;
}

double ratio_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0.0;
  return std::min(static_cast<double>(done) / static_cast<double>(total), 1.0);
}

// Extracts on a thread of its own while this one relays the updates; the registry entry goes as
// soon as the extraction has stopped reading the token. None when the extraction ended without a
// result (an exception escaped it).
std::optional<std::expected<void, platform::ExtractError>> extract_and_relay(
    const DiskCopyContentPayload& payload, const std::string& mount_point, const CancelToken& token,
    sidecar::JobChannel& report) {
  auto [updates, received] = unbounded_channel<platform::ExtractUpdate>();
  std::optional<std::expected<void, platform::ExtractError>> outcome;
  auto worker = start_thread([&, sender = std::move(updates)]() mutable {
    try {
      outcome =
          platform::extract_zip_with_progress(payload.source_path, mount_point, std::move(sender), token);
    } catch (...) {
      outcome.reset();
    }
  });
  // Without a worker its sender is gone already, so the loop below ends at once.
  if (!worker)
    outcome = std::unexpected(platform::ExtractError::io(platform::IoCause::Other, worker.error()));
  while (auto update = received.recv()) {
    if (auto* message = std::get_if<platform::ExtractMessage>(&*update)) {
      report.info(std::move(message->text));
    } else {
      auto [done, total] = std::get<platform::ExtractProgress>(*update);
      (void)report.event(
          "progress",
          {{"bytesDone", done}, {"bytesTotal", total}, {"phase", kPhase}, {"ratio", ratio_of(done, total)}});
    }
  }
  report.leave_registry();
  if (worker) worker->join();
  return outcome;
}

}  // namespace

std::expected<std::string, ipc::ErrorPayload> resolve_mount_point(platform::DiskPlatform& disks,
                                                                  const platform::DiskInfo& disk,
                                                                  std::string_view disk_id,
                                                                  std::uint32_t partition_index) {
  if (auto found = mount_point_at(disk, partition_index)) return *found;
  if (auto mounted = disks.mount(disk_id); !mounted)
    return std::unexpected(platform::to_error_payload(mounted.error()));
  auto again = disks.get_disk(disk_id);
  if (!again) return std::unexpected(platform::to_error_payload(again.error()));
  if (auto found = mount_point_at(*again, partition_index)) return *found;
  return std::unexpected(ipc::ErrorPayload{
      "DISK.NOT_FOUND", fmt::format("partition {} has no mount point after mount attempt", partition_index),
      std::nullopt, false});
}

void copy_content(const DiskCopyContentPayload& payload, platform::DiskPlatform& disks,
                  const CancelToken& token, sidecar::JobChannel& report) {
  std::string_view tag = payload.dry_run ? " (dry-run)" : "";
  report.phase(kPhase, true);
  report.progress(kPhase, 0.0);
  report.info(fmt::format("copy_content{}: identifying disk {}", tag, payload.disk_id));

  // The disk is taken before it is looked at: a letter read while a preparation was still
  // repartitioning the card may name another volume by the time the extraction starts.
  auto guard = disks.locks().lock(payload.disk_id, token);
  if (!guard) {
    auto [code, message] = platform::copy_error_code(platform::ExtractError::cancelled());
    return report.fail(code, message);
  }
  auto fail_with = [&](const ipc::ErrorPayload& error) { report.fail(error.code, error.message); };
  // A listing up to seconds old may show the card that was there before a swap, or a letter
  // since given to another volume: the disk and its letter come from a fresh look.
  auto disk = disks.writable_disk_now(payload.disk_id, payload.expected_identity_hash);
  if (!disk) return fail_with(platform::to_error_payload(disk.error()));
  auto mount_point = resolve_mount_point(disks, *disk, payload.disk_id, payload.partition_index);
  if (!mount_point) return fail_with(mount_point.error());
  report.info(fmt::format("copy_content{}: mount point {}", tag, *mount_point));

  if (payload.dry_run) {
    report.info("copy_content dry-run: skipping extraction");
    report.progress(kPhase, 1.0);
    return report.complete();
  }

  auto outcome = extract_and_relay(payload, *mount_point, token, report);
  if (!outcome)
    return report.fail("SYSTEM.INTERNAL", "extraction task panicked",
                       "copy_content: extraction task panicked");
  if (!*outcome) {
    auto [code, message] = platform::copy_error_code(outcome->error());
    return report.fail(code, message);
  }
  report.info(fmt::format("copy_content{}: completed", tag));
  report.progress(kPhase, 1.0);
  report.complete();
}

sidecar::NewJob disk_copy_content(DiskCopyContentPayload payload,
                                  std::shared_ptr<platform::DiskPlatform> disks,
                                  std::shared_ptr<sidecar::JobRegistry> registry,
                                  sidecar::JobCounters& counters, const sidecar::OutboundSender& outbound) {
  auto job_id = counters.next_id(sidecar::JobKind::Copy);
  sidecar::JobRegistry* entered_in = registry.get();
  auto body = [job_id, payload = std::move(payload), disks, registry, outbound](CancelToken token) {
    sidecar::JobChannel report(job_id, outbound, registry);
    copy_content(payload, *disks, token, report);
  };
  return {std::move(job_id), std::move(body), entered_in};
}

}  // namespace quarvel::handlers
