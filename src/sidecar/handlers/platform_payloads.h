// Payload records of the disk methods and of the device methods that take arguments.
#pragma once

#include "ipc/payload_decoder.h"
#include "ipc/sd_plan.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quarvel::handlers {

// Filled from the removableOnly key; false is the struct's own starting value.
struct DiskListPayload {
  bool removable_only = false;
};

// "disk.identify", "disk.mount", "disk.unmount" and "disk.warmPrivileges" share one shape.
struct DiskIdPayload {
  // The one field the four disk id methods read, from the diskId key.
  std::string disk_id;
};
using DiskIdentifyPayload = DiskIdPayload;
using DiskMountPayload = DiskIdPayload;
using DiskUnmountPayload = DiskIdPayload;
using DiskWarmPrivilegesPayload = DiskIdPayload;

struct DiskEjectPayload {
  std::string disk_id;
  // Read so that a value of another type is still refused; an eject has nothing to clean.
  bool clean_artifacts = false;
};

struct DiskPrepareSdPayload {
  std::string disk_id;
  // Decoded by decode_sd_plan from the plan key and passed unchanged to the platform's locked
  // preparation.
  ipc::SdPlan plan;
  // The preparation job maps this to platform::DryRun::Yes and tags its log lines with "
  // (dry-run)".
  bool dry_run = false;
  // Read from expectedIdentityHash and passed unchanged, beside the plan, to prepare_sd_locked.
  std::string expected_identity_hash;
};

struct DiskValidateSdPayload {
  std::string disk_id;
  // Decoded by the same plan decoder as a full preparation, wrapped in an optional.
  std::optional<ipc::SdPlan> expected_plan;  // null and absence both give none
};

struct DiskCopyContentPayload {
  std::string disk_id;
  std::string source_path;
  // Read through u32_from_value from partitionIndex; 0 is only the struct's starting value before
  // decoding.
  std::uint32_t partition_index = 0;
  bool dry_run = false;
  std::string expected_identity_hash;
};

struct DeviceIdentifyPayload {
  std::string device_id;
};

struct DeviceWatchPayload {
  // Its record declares subscribe required, so this false is only the struct's own default.
  bool subscribe = false;
};

struct DeviceFlashUf2Payload {
  std::string device_id;
  std::string uf2_path;
  // Filled from the dryRun key, which its record declares defaulted.
  bool dry_run = false;
};

ipc::Decoded<DiskListPayload> decode_disk_list_payload(const nlohmann::json& value);
ipc::Decoded<DiskIdentifyPayload> decode_disk_identify_payload(const nlohmann::json& value);
ipc::Decoded<DiskMountPayload> decode_disk_mount_payload(const nlohmann::json& value);
ipc::Decoded<DiskUnmountPayload> decode_disk_unmount_payload(const nlohmann::json& value);
ipc::Decoded<DiskWarmPrivilegesPayload> decode_disk_warm_privileges_payload(const nlohmann::json& value);
ipc::Decoded<DiskEjectPayload> decode_disk_eject_payload(const nlohmann::json& value);
ipc::Decoded<DiskPrepareSdPayload> decode_disk_prepare_sd_payload(const nlohmann::json& value);
ipc::Decoded<DiskValidateSdPayload> decode_disk_validate_sd_payload(const nlohmann::json& value);
ipc::Decoded<DiskCopyContentPayload> decode_disk_copy_content_payload(const nlohmann::json& value);
ipc::Decoded<DeviceIdentifyPayload> decode_device_identify_payload(const nlohmann::json& value);
ipc::Decoded<DeviceWatchPayload> decode_device_watch_payload(const nlohmann::json& value);
ipc::Decoded<DeviceFlashUf2Payload> decode_device_flash_uf2_payload(const nlohmann::json& value);

}  // namespace quarvel::handlers
