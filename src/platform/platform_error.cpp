/*
 * Turns a PlatformError into its stable dotted code, its readable message and the host's error
 * payload. code() and display() each switch on the kind alone. display() puts subject into a fixed
 * sentence, and for some kinds also detail and found. to_error_payload calls both and sets the
 * busy flag, so a new kind needs a case in both switches to get its own code and text.
 */
#include "platform/platform_error.h"

#include <fmt/format.h>

namespace quarvel::platform {

std::string PlatformError::code() const {
  switch (kind) {
    case PlatformErrorKind::DiskNotFound: return "DISK.NOT_FOUND";
    case PlatformErrorKind::SystemDiskBlocked: return "DISK.SYSTEM_DISK_BLOCKED";
    case PlatformErrorKind::PermissionDenied: return "DISK.PERMISSION_DENIED";
    case PlatformErrorKind::RemovableAccessDenied: return "DISK.REMOVABLE_ACCESS_DENIED";
    case PlatformErrorKind::DiskBusy: return "DISK.BUSY";
    case PlatformErrorKind::IdentityChanged: return "DISK.IDENTITY_CHANGED";
    case PlatformErrorKind::PrepareFailed: return "DISK.PREPARE_FAILED";
    case PlatformErrorKind::Unsupported: return "SYSTEM.UNSUPPORTED";
    case PlatformErrorKind::DeviceNotFound: return "DEVICE.NOT_FOUND";
    case PlatformErrorKind::DeviceBusy: return "DEVICE.BUSY";
    case PlatformErrorKind::WrongMode: return "DEVICE.WRONG_MODE";
    case PlatformErrorKind::VolumeGone: return "DEVICE.VOLUME_GONE";
    case PlatformErrorKind::FlashTimeout: return "DEVICE.FLASH_TIMEOUT";
    case PlatformErrorKind::Io: return "IO.PERMISSION_DENIED";
    case PlatformErrorKind::Internal: return "SYSTEM.INTERNAL";
  }
  // Reached only for a value outside the enumerators, such as one cast from a raw byte, which
  // falls back to the internal code.
  return "SYSTEM.INTERNAL";
}

std::string PlatformError::display() const {
  switch (kind) {
    case PlatformErrorKind::DiskNotFound: return fmt::format("disk not found: {}", subject);
    case PlatformErrorKind::SystemDiskBlocked:
      return fmt::format("disk is a system disk and cannot be written: {}", subject);
    case PlatformErrorKind::PermissionDenied: return fmt::format("permission denied for disk {}", subject);
    case PlatformErrorKind::RemovableAccessDenied:
      return fmt::format("removable-volume access denied for disk {}", subject);
    case PlatformErrorKind::DiskBusy: return fmt::format("disk is busy: {}", subject);
    case PlatformErrorKind::IdentityChanged:
      // identity_changed puts the expected hash in detail and the hash seen in found, giving "disk
      // identity changed for X: expected A, got B".
      return fmt::format("disk identity changed for {}: expected {}, got {}", subject, detail, found);
    case PlatformErrorKind::PrepareFailed:
      return fmt::format("prepare operation failed on {}: {}", subject, detail);
    case PlatformErrorKind::Unsupported:
      return fmt::format("operation not supported on this platform: {}", subject);
    case PlatformErrorKind::DeviceNotFound: return fmt::format("device not found: {}", subject);
    case PlatformErrorKind::DeviceBusy: return fmt::format("device is busy: {}", subject);
    case PlatformErrorKind::WrongMode:
      return fmt::format("device {} is not in bootloader mode (current mode: {})", subject, detail);
    case PlatformErrorKind::VolumeGone:
      return fmt::format("bootloader volume for device {} disappeared before copy started", subject);
    case PlatformErrorKind::FlashTimeout:
      // detail carries the seconds as text, so "30" reads "did not reboot within 30s after flash".
      return fmt::format("device {} did not reboot within {}s after flash", subject, detail);
    case PlatformErrorKind::Io: return fmt::format("I/O error: {}", subject);
    case PlatformErrorKind::Internal: return fmt::format("internal error: {}", subject);
  }
  // Same fallback as code(): a value outside the enumerators is shown as an internal error about
  // subject.
  return fmt::format("internal error: {}", subject);
}

ipc::ErrorPayload to_error_payload(const PlatformError& error) {
  // Only the two busy kinds set the busy flag; every other kind, the permission ones included,
  // leaves it false.
  bool busy = error.kind == PlatformErrorKind::DiskBusy || error.kind == PlatformErrorKind::DeviceBusy;
  // Code and message come from code() and display(), so the payload always matches them; the third
  // field is always empty from this path.
  return ipc::ErrorPayload{error.code(), error.display(), std::nullopt, busy};
}

}  // namespace quarvel::platform
