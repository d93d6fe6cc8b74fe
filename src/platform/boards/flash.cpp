/*
 * Performs the flashing steps as separate calls. Probes check that the boot volume answers and
 * that the target can be written. The copy is bounded by a time limit based on its size, and a
 * poll then waits for the volume to vanish. When a probe or copy itself fails, the result is
 * SYSTEM.INTERNAL; other outcomes map to specific host codes.
 */
#include "platform/boards/flash.h"

#include "platform/boards/probes.h"
#include "platform/os/os.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <variant>

namespace quarvel::platform {

namespace {

constexpr std::uint64_t kCopySecondsPer32MiB = 900;
constexpr std::uint64_t kMinCopySeconds = 60;
constexpr std::uint64_t kMaxCopySeconds = 900;

}  // namespace

std::uint64_t copy_time_limit_seconds(std::uint64_t size_bytes) {
  // Saturates instead of wrapping, so a huge size still clamps to the maximum.
  std::uint64_t product = size_bytes > std::numeric_limits<std::uint64_t>::max() / kCopySecondsPer32MiB
                              ? std::numeric_limits<std::uint64_t>::max()
                              : size_bytes * kCopySecondsPer32MiB;
  // Divides by 32 MiB: a 4 MiB image gives 4194304 × 900 / 33554432 = 112 seconds, a 1 MiB image
  // gives 28, raised to 60, and any image of 32 MiB or more gets 900.
  return std::clamp<std::uint64_t>(product / (std::uint64_t{1} << 25), kMinCopySeconds, kMaxCopySeconds);
}

std::string flash_target_path(const std::string& volume) {
  // Volume roots end in a backslash ("E:\"); one is added when it does not.
  return volume.ends_with('\\') ? volume + "firmware.uf2" : volume + "\\firmware.uf2";
}

FlashResult<void> probe_boot_volume(const std::string& volume, std::chrono::milliseconds limit) {
  auto present = probe_volume_present(volume, limit);
  if (!present) return std::unexpected(FlashFailure{"SYSTEM.INTERNAL", present.error()});
  // A timeout and a missing volume both report DEVICE.VOLUME_GONE, with different advice.
  switch (*present) {
    case ProbeOutcome::TimedOut:
      return std::unexpected(FlashFailure{
          "DEVICE.VOLUME_GONE",
          fmt::format("bootloader volume {} is not responding (timed out) — eject and re-enter BOOTSEL",
                      volume)});
    case ProbeOutcome::No:
      return std::unexpected(
          FlashFailure{"DEVICE.VOLUME_GONE", fmt::format("bootloader volume {} no longer exists", volume)});
    case ProbeOutcome::Yes: break;
  }
  return {};
}

FlashResult<void> probe_flash_target(const std::string& volume, const std::string& target,
                                     std::chrono::milliseconds limit) {
  auto writable = probe_volume_writable(target, limit);
  if (!writable) return std::unexpected(FlashFailure{"SYSTEM.INTERNAL", writable.error()});
  // Here No is reported as denied access, not as a vanished volume.
  switch (*writable) {
    case ProbeOutcome::TimedOut:
      return std::unexpected(
          FlashFailure{"DEVICE.VOLUME_GONE",
                       fmt::format("bootloader volume {} is not writable (timed out) — re-enter BOOTSEL and "
                                   "retry, or copy the UF2 to the drive manually",
                                   volume)});
    case ProbeOutcome::No:
      return std::unexpected(FlashFailure{
          "DISK.REMOVABLE_ACCESS_DENIED",
          fmt::format("access to the removable bootloader volume was denied; cannot create {}", target)});
    case ProbeOutcome::Yes: break;
  }
  return {};
}

FlashResult<std::uint64_t> copy_image_to_volume(std::vector<std::byte> image, const std::string& volume,
                                                const std::string& target) {
  // The limit is taken before the image is moved into the copy, and it is reused in the timeout
  // message.
  auto limit = copy_time_limit_seconds(image.size());
  auto copy = copy_image_with_timeout(std::move(image), target, std::chrono::seconds(limit));
  if (!copy) return std::unexpected(FlashFailure{"SYSTEM.INTERNAL", copy.error()});
  auto& outcome = *copy;
  // The partial file is deleted first; a failed delete is ignored, so the caller sees the copy's
  // error.
  if (auto* failed = std::get_if<CopyFailed>(&outcome)) {
    (void)os::delete_file(target);
    // Only the OS access-denied code maps to DISK.REMOVABLE_ACCESS_DENIED; every other copy error
    // becomes IO.PERMISSION_DENIED.
    bool denied = failed->error.code == os::kErrorAccessDenied;
    return std::unexpected(
        FlashFailure{denied ? "DISK.REMOVABLE_ACCESS_DENIED" : "IO.PERMISSION_DENIED", failed->error.text()});
  }
  if (std::holds_alternative<CopyTimedOut>(outcome)) {
    (void)os::delete_file(target);
    return std::unexpected(FlashFailure{
        "DEVICE.FLASH_TIMEOUT",
        fmt::format("UF2 copy to {} timed out after {}s — try Finder drag-and-drop or re-enter BOOTSEL",
                    volume, limit)});
  }
  return std::get<Copied>(outcome).bytes;
}

bool wait_for_reboot(const std::string& volume, std::chrono::milliseconds wait,
                     std::chrono::milliseconds poll, const RebootProgress& progress) {
  auto started = std::chrono::steady_clock::now();
  auto deadline = started + wait;
  for (;;) {
    // Sleeps before each look, so even a board that reboots at once is noticed only after one
    // poll.
    std::this_thread::sleep_for(poll);
    if (!os::file_attributes(volume)) return true;
    auto now = std::chrono::steady_clock::now();
    // The deadline is checked after the look, so a volume that vanishes on the last poll still
    // counts; a zero wait takes one look and then returns false before any division.
    if (now >= deadline) return false;
    std::chrono::duration<double> elapsed = now - started;
    std::chrono::duration<double> whole = wait;
    // With a 10 s wait, a look 2.5 s in reports 0.25; the cap keeps the ratio below 1 while
    // waiting.
    progress(std::min(elapsed.count() / whole.count(), 0.99));
  }
}

}  // namespace quarvel::platform
