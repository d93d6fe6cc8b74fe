/*
 * Defines one compile-time decode record per disk and device payload shape, plus one decode
 * function per method. Each function hands the JSON value and its record to decode_record. The
 * four disk methods that take only a disk id share kDiskIdRecord, since their payload types alias
 * the same struct. Every record passes the same name string, "struct Payload".
 */
#include "sidecar/handlers/platform_payloads.h"

namespace quarvel::handlers {

namespace {

using namespace quarvel::ipc;

// removableOnly is the only key and is declared defaulted.
constexpr auto kDiskListRecord = record<DiskListPayload>(
    "struct Payload", defaulted_field<&DiskListPayload::removable_only, bool_from_value>("removableOnly"));

constexpr auto kDiskIdRecord = record<DiskIdPayload>(
    "struct Payload", required_field<&DiskIdPayload::disk_id, string_from_value>("diskId"));

// diskId is declared required and cleanArtifacts defaulted, so a payload with just a disk id fits
// this record.
constexpr auto kDiskEjectRecord = record<DiskEjectPayload>(
    "struct Payload", required_field<&DiskEjectPayload::disk_id, string_from_value>("diskId"),
    defaulted_field<&DiskEjectPayload::clean_artifacts, bool_from_value>("cleanArtifacts"));

// The plan is decoded by decode_sd_plan. diskId, plan and expectedIdentityHash are declared
// required, and only dryRun is defaulted.
constexpr auto kDiskPrepareSdRecord = record<DiskPrepareSdPayload>(
    "struct Payload", required_field<&DiskPrepareSdPayload::disk_id, string_from_value>("diskId"),
    required_field<&DiskPrepareSdPayload::plan, decode_sd_plan>("plan"),
    defaulted_field<&DiskPrepareSdPayload::dry_run, bool_from_value>("dryRun"),
    required_field<&DiskPrepareSdPayload::expected_identity_hash, string_from_value>("expectedIdentityHash"));

// expectedPlan wraps decode_sd_plan in optional_from_value, so the same plan decoder fills an
// optional member.
constexpr auto kDiskValidateSdRecord = record<DiskValidateSdPayload>(
    "struct Payload", required_field<&DiskValidateSdPayload::disk_id, string_from_value>("diskId"),
    defaulted_field<&DiskValidateSdPayload::expected_plan, optional_from_value<decode_sd_plan>>(
        "expectedPlan"));

// partitionIndex is read with u32_from_value into a uint32_t. Every key except dryRun is declared
// required.
constexpr auto kDiskCopyContentRecord = record<DiskCopyContentPayload>(
    "struct Payload", required_field<&DiskCopyContentPayload::disk_id, string_from_value>("diskId"),
    required_field<&DiskCopyContentPayload::source_path, string_from_value>("sourcePath"),
    required_field<&DiskCopyContentPayload::partition_index, u32_from_value>("partitionIndex"),
    defaulted_field<&DiskCopyContentPayload::dry_run, bool_from_value>("dryRun"),
    required_field<&DiskCopyContentPayload::expected_identity_hash, string_from_value>(
        "expectedIdentityHash"));

constexpr auto kDeviceIdentifyRecord = record<DeviceIdentifyPayload>(
    "struct Payload", required_field<&DeviceIdentifyPayload::device_id, string_from_value>("deviceId"));

// subscribe is declared required, unlike the other booleans in this file, which are all defaulted.
constexpr auto kDeviceWatchRecord = record<DeviceWatchPayload>(
    "struct Payload", required_field<&DeviceWatchPayload::subscribe, bool_from_value>("subscribe"));

// deviceId and uf2Path are declared required; dryRun is the only defaulted key.
constexpr auto kDeviceFlashUf2Record = record<DeviceFlashUf2Payload>(
    "struct Payload", required_field<&DeviceFlashUf2Payload::device_id, string_from_value>("deviceId"),
    required_field<&DeviceFlashUf2Payload::uf2_path, string_from_value>("uf2Path"),
    defaulted_field<&DeviceFlashUf2Payload::dry_run, bool_from_value>("dryRun"));

}  // namespace

Decoded<DiskListPayload> decode_disk_list_payload(const nlohmann::json& value) {
  return decode_record(value, kDiskListRecord);
}
// This decoder and the next three all use kDiskIdRecord; they differ only in the alias they
// return, and every alias names DiskIdPayload.
Decoded<DiskIdentifyPayload> decode_disk_identify_payload(const nlohmann::json& value) {
  return decode_record(value, kDiskIdRecord);
}
Decoded<DiskMountPayload> decode_disk_mount_payload(const nlohmann::json& value) {
  return decode_record(value, kDiskIdRecord);
}
Decoded<DiskUnmountPayload> decode_disk_unmount_payload(const nlohmann::json& value) {
  return decode_record(value, kDiskIdRecord);
}
Decoded<DiskWarmPrivilegesPayload> decode_disk_warm_privileges_payload(const nlohmann::json& value) {
  return decode_record(value, kDiskIdRecord);
}
Decoded<DiskEjectPayload> decode_disk_eject_payload(const nlohmann::json& value) {
  return decode_record(value, kDiskEjectRecord);
}
Decoded<DiskPrepareSdPayload> decode_disk_prepare_sd_payload(const nlohmann::json& value) {
  return decode_record(value, kDiskPrepareSdRecord);
}
Decoded<DiskValidateSdPayload> decode_disk_validate_sd_payload(const nlohmann::json& value) {
  return decode_record(value, kDiskValidateSdRecord);
}
Decoded<DiskCopyContentPayload> decode_disk_copy_content_payload(const nlohmann::json& value) {
  return decode_record(value, kDiskCopyContentRecord);
}
Decoded<DeviceIdentifyPayload> decode_device_identify_payload(const nlohmann::json& value) {
  return decode_record(value, kDeviceIdentifyRecord);
}
Decoded<DeviceWatchPayload> decode_device_watch_payload(const nlohmann::json& value) {
  return decode_record(value, kDeviceWatchRecord);
}
Decoded<DeviceFlashUf2Payload> decode_device_flash_uf2_payload(const nlohmann::json& value) {
  return decode_record(value, kDeviceFlashUf2Record);
}

}  // namespace quarvel::handlers
