/*
 * Checks that to_error_payload maps each PlatformErrorKind, built with its kind and one to three
 * texts, to a fixed code, a message with those texts filled in, and a retriable flag. The table
 * holds one case per kind listed, and no payload carries details.
 */
#include "platform/platform_error.h"

#include <gtest/gtest.h>

namespace quarvel::platform {
namespace {

// Only the two busy kinds are expected to be retriable. Extra texts fill the message in order,
// such as expected then actual for an identity change.
TEST(PlatformError, EveryKindHasItsCodeTextAndRetriable) {
  using K = PlatformErrorKind;
  struct Case {
    PlatformError error;
    const char* code;
    const char* message;
    bool retriable;
  } cases[] = {
      {{K::DiskNotFound, "d"}, "DISK.NOT_FOUND", "disk not found: d", false},
      {{K::SystemDiskBlocked, "d"},
       "DISK.SYSTEM_DISK_BLOCKED",
       "disk is a system disk and cannot be written: d",
       false},
      {{K::PermissionDenied, "d"}, "DISK.PERMISSION_DENIED", "permission denied for disk d", false},
      {{K::RemovableAccessDenied, "d"},
       "DISK.REMOVABLE_ACCESS_DENIED",
       "removable-volume access denied for disk d",
       false},
      {{K::DiskBusy, "d"}, "DISK.BUSY", "disk is busy: d", true},
      {{K::IdentityChanged, "d", "a", "b"},
       "DISK.IDENTITY_CHANGED",
       "disk identity changed for d: expected a, got b",
       false},
      {{K::PrepareFailed, "d", "x"}, "DISK.PREPARE_FAILED", "prepare operation failed on d: x", false},
      {{K::Unsupported, "t"}, "SYSTEM.UNSUPPORTED", "operation not supported on this platform: t", false},
      {{K::DeviceNotFound, "v"}, "DEVICE.NOT_FOUND", "device not found: v", false},
      {{K::DeviceBusy, "v"}, "DEVICE.BUSY", "device is busy: v", true},
      {{K::WrongMode, "v", "normal"},
       "DEVICE.WRONG_MODE",
       "device v is not in bootloader mode (current mode: normal)",
       false},
      {{K::VolumeGone, "v"},
       "DEVICE.VOLUME_GONE",
       "bootloader volume for device v disappeared before copy started",
       false},
      {{K::FlashTimeout, "v", "10"},
       "DEVICE.FLASH_TIMEOUT",
       "device v did not reboot within 10s after flash",
       false},
      {{K::Io, "e"}, "IO.PERMISSION_DENIED", "I/O error: e", false},
      {{K::Internal, "i"}, "SYSTEM.INTERNAL", "internal error: i", false},
  };
  for (const auto& c : cases) {
    auto payload = to_error_payload(c.error);
    EXPECT_EQ(payload.code, c.code);
    EXPECT_EQ(payload.message, c.message);
    // Streams the code, so the failing kind can be found in the table.
    EXPECT_EQ(payload.retriable, c.retriable) << c.code;
    EXPECT_FALSE(payload.details.has_value());
  }
}

}  // namespace
}  // namespace quarvel::platform
