/*
 * Runs the UF2 flashing job on the job's thread and reports through a JobChannel. flash_uf2
 * validates the file and keeps its bytes. flash_to_board then finds the device, requires
 * bootloader mode and the board's own volume, probes that volume, copies the bytes and waits for
 * the volume to go away. Every path ends in exactly one fail, end_cancelled or complete call,
 * after the phase, progress and info events of the steps it reached. device_flash_uf2 wraps all
 * this as a NewJob.
 */
#include "sidecar/handlers/flash.h"

#include "firmware/validate.h"
#include "platform/boards/flash.h"
#include "support/log.h"
#include "support/utf8.h"
#include "uf2/file.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace quarvel::handlers {

namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "quarvel_sidecar::handlers::device";

// The job's road after validation; every early end is a `return` after its event. `image` holds
// the bytes that were validated.
void flash_to_board(const DeviceFlashUf2Payload& payload, std::vector<std::byte> image,
                    platform::DevicePlatform& devices, const CancelToken& token, sidecar::JobChannel& report,
                    const FlashTimings& timings) {
  std::string_view tag = payload.dry_run ? " (dry-run)" : "";
  report.info(fmt::format("flash_uf2{}: identifying device {}", tag, payload.device_id));
  // The listing is searched first, and get_device is asked only when the id is not in it. A failed
  // listing ends the job without trying get_device.
  auto listed = devices.list_devices();
  if (!listed) {
    auto error = platform::to_error_payload(listed.error());
    return report.fail(error.code, error.message);
  }
  std::optional<platform::DeviceInfo> device;
  auto found = std::find_if(listed->begin(), listed->end(),
                            [&](const platform::DeviceInfo& d) { return d.id == payload.device_id; });
  if (found != listed->end()) {
    device = *found;
  } else {
    auto looked_up = devices.get_device(payload.device_id);
    if (!looked_up) {
      auto error = platform::to_error_payload(looked_up.error());
      return report.fail(error.code, error.message);
    }
    device = std::move(*looked_up);
  }
  // The mode is checked before the volume, so a board in another mode gets its current mode in the
  // message rather than the missing-volume text.
  if (device->mode != platform::DeviceMode::Bootloader)
    return report.fail("DEVICE.WRONG_MODE",
                       fmt::format("device {} is not in bootloader mode (current mode: {})",
                                   payload.device_id, platform::device_mode_name(device->mode)));
  auto volume = resolve_volume_path(*device);
  if (!volume)
    return report.fail(
        "DEVICE.WRONG_MODE",
        fmt::format("device {} has no bootloader volume — put the cartridge in BOOTSEL mode and retry",
                    payload.device_id));

  if (auto present = platform::probe_boot_volume(*volume, timings.present_probe); !present)
    return report.fail(present.error().code, present.error().message);
  report.info(fmt::format("flash_uf2{}: bootloader volume {}", tag, *volume));
  // Validation's progress is finished only here, after the device and volume checks, so
  // "validating" reaches 1.0 just before "copying" starts.
  report.progress("validating", 1.0);
  report.phase("copying", true);
  report.progress("copying", 0.0);

  // A dry run stops after the presence probe. The write probe, the copy and the reboot wait are
  // all skipped, and copying is reported as done.
  if (payload.dry_run) {
    report.info("flash_uf2 dry-run: skipping copy and reboot wait");
    report.progress("copying", 1.0);
    return report.complete();
  }

  auto target = platform::flash_target_path(*volume);
  report.info(fmt::format("flash_uf2: probing write access on {}", target));
  if (auto writable = platform::probe_flash_target(*volume, target, timings.writable_probe); !writable)
    return report.fail(writable.error().code, writable.error().message);
  // Cancellation is last checked here. Once the copy starts, the job runs on to completion or
  // failure, and "waiting_reboot" is announced as not cancellable.
  if (token.is_cancelled()) return report.end_cancelled("cancelled before copy");

  report.info(fmt::format("flash_uf2: copying to {}", target));
  auto copied = platform::copy_image_to_volume(std::move(image), *volume, target);
  if (!copied) return report.fail(copied.error().code, copied.error().message);
  report.info(fmt::format("flash_uf2: copy complete ({} bytes), waiting for reboot", *copied));
  report.progress("copying", 1.0);
  report.phase("waiting_reboot", false);
  report.progress("waiting_reboot", 0.0);

  // Progress comes through the callback, and true is taken to mean the volume is gone. With
  // default timings, false after 10000 ms gives the message "did not reboot within 10s".
  if (platform::wait_for_reboot(*volume, timings.reboot_wait, timings.reboot_poll,
                                [&](double ratio) { report.progress("waiting_reboot", ratio); })) {
    report.info(fmt::format("flash_uf2: volume {} disappeared — device rebooted", *volume));
    report.progress("waiting_reboot", 1.0);
    return report.complete();
  }
  report.fail("DEVICE.FLASH_TIMEOUT",
              fmt::format("device {} did not reboot within {}s after flash", payload.device_id,
                          std::chrono::duration_cast<std::chrono::seconds>(timings.reboot_wait).count()));
}

struct Refusal {
  std::string code;
  std::string message;
};

// The image's bytes when it may be flashed, else why it must not be; warnings never stop it. The
// board gets these bytes, not the file read again: the path may name another file by then.
std::expected<std::vector<std::byte>, Refusal> checked_image(const std::string& uf2_path) {
  auto image = uf2::read_uf2_file(utf8_path(uf2_path));
  if (!image)
    return std::unexpected(
        Refusal{"UF2.INVALID_FORMAT", fmt::format("failed to read UF2: {}", image.error().message())});
  auto validation = firmware::validate_firmware(*image, std::nullopt);
  if (validation.valid) return uf2::uf2_to_bytes(*image);  // the file's bytes, block for block
  // The first issue of Error severity becomes the refusal; an invalid report with no such issue
  // gets the generic refusal below.
  for (auto& issue : validation.issues)
    if (issue.severity == firmware::IssueSeverity::Error)
      return std::unexpected(Refusal{issue.code, issue.message});
  return std::unexpected(Refusal{"UF2.INVALID_FORMAT", "UF2 validation failed"});
}

}  // namespace

std::optional<std::string> resolve_volume_path(const platform::DeviceInfo& device) {
  // Only the board's own volume: another record's volume may belong to another board.
  return device.bootloader_volume_path;
}

void flash_uf2(const DeviceFlashUf2Payload& payload, platform::DevicePlatform& devices,
               const CancelToken& token, sidecar::JobChannel& report, const FlashTimings& timings) {
  std::string_view tag = payload.dry_run ? " (dry-run)" : "";
  report.phase("validating", true);
  report.progress("validating", 0.0);
  log::event(log::Level::Debug, kTarget, "flash_uf2: validating", {{"uf2_path", payload.uf2_path}});
  report.info(fmt::format("flash_uf2{}: validating firmware image", tag));

  auto image = checked_image(payload.uf2_path);
  if (!image) return report.fail(image.error().code, image.error().message);
  // A cancel that arrives during validation is noticed only after the file has been read and
  // checked, not in the middle.
  if (token.is_cancelled()) return report.end_cancelled("cancelled during validation");
  flash_to_board(payload, std::move(*image), devices, token, report, timings);
}

sidecar::NewJob device_flash_uf2(DeviceFlashUf2Payload payload,
                                 std::shared_ptr<platform::DevicePlatform> devices,
                                 std::shared_ptr<sidecar::JobRegistry> registry,
                                 sidecar::JobCounters& counters, const sidecar::OutboundSender& outbound) {
  auto job_id = counters.next_id(sidecar::JobKind::Flash);
  sidecar::JobRegistry* entered_in = registry.get();
  // The payload is moved into the body, and devices and registry are shared so they outlive this
  // handler's return. The JobChannel is built inside the body, so it exists only while the job
  // runs.
  auto body = [job_id, payload = std::move(payload), devices, registry, outbound](CancelToken token) {
    sidecar::JobChannel report(job_id, outbound, registry);
    // Default FlashTimings apply: a 2 s presence probe, a 5 s write probe and a 10 s reboot wait
    // polled every 0.5 s.
    flash_uf2(payload, *devices, token, report);
  };
  return {std::move(job_id), std::move(body), entered_in};
}

}  // namespace quarvel::handlers
