// The platform's one error type: fifteen kinds, each with a fixed code and display text, and the
// single conversion to the host's error object that the dispatcher and the jobs share.
#pragma once

#include "ipc/message.h"

#include <cstdint>
#include <expected>
#include <string>

namespace quarvel::platform {

enum class PlatformErrorKind : std::uint8_t {
  DiskNotFound,
  SystemDiskBlocked,
  PermissionDenied,
  RemovableAccessDenied,
  DiskBusy,
  IdentityChanged,
  PrepareFailed,
  Unsupported,
  DeviceNotFound,
  DeviceBusy,
  WrongMode,
  VolumeGone,
  FlashTimeout,
  Io,
  Internal,
};

struct PlatformError {
  PlatformErrorKind kind;
  // What the error is about: the disk or device id, or the text of an unsupported operation, an
  // I/O error or an internal one.
  std::string subject = {};
  // What the kind says about it: the expected identity hash (IdentityChanged), the failure
  // (PrepareFailed), the current mode (WrongMode) or the seconds waited (FlashTimeout).
  std::string detail = {};
  // The identity hash found instead of the expected one (IdentityChanged).
  std::string found = {};

  static PlatformError disk_not_found(std::string id) {
    return {PlatformErrorKind::DiskNotFound, std::move(id)};
  }
  static PlatformError system_disk_blocked(std::string id) {
    return {PlatformErrorKind::SystemDiskBlocked, std::move(id)};
  }
  static PlatformError unsupported(std::string text) {
    return {PlatformErrorKind::Unsupported, std::move(text)};
  }
  static PlatformError internal(std::string text) { return {PlatformErrorKind::Internal, std::move(text)}; }
  static PlatformError device_not_found(std::string id) {
    return {PlatformErrorKind::DeviceNotFound, std::move(id)};
  }
  static PlatformError permission_denied(std::string id) {
    return {PlatformErrorKind::PermissionDenied, std::move(id)};
  }
  static PlatformError removable_access_denied(std::string id) {
    return {PlatformErrorKind::RemovableAccessDenied, std::move(id)};
  }
  static PlatformError prepare_failed(std::string id, std::string detail) {
    return {PlatformErrorKind::PrepareFailed, std::move(id), std::move(detail)};
  }
  static PlatformError identity_changed(std::string disk, std::string expected, std::string got) {
    return {PlatformErrorKind::IdentityChanged, std::move(disk), std::move(expected), std::move(got)};
  }

  bool operator==(const PlatformError&) const = default;

  std::string code() const;
  std::string display() const;
};

template <class T>
using PlatformResult = std::expected<T, PlatformError>;

ipc::ErrorPayload to_error_payload(const PlatformError& error);

}  // namespace quarvel::platform
