/*
 * Converts platform partition, disk, device and verify-issue records into JSON objects. Fixed
 * fields go into the initializer, and optional ones are added through put_if only when present.
 * disk_json builds each partition with partition_json. Enum fields become text through the
 * platform's name functions.
 */
#include "sidecar/handlers/platform_json.h"

#include <nlohmann/json.hpp>

namespace quarvel::handlers {

namespace {

using nlohmann::json;

template <class T>
void put_if(json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

}  // namespace

json partition_json(const platform::PartitionInfo& partition) {
  json out = {{"index", partition.index},
              {"sizeBytes", partition.size_bytes},
              {"offsetBytes", partition.offset_bytes}};
  put_if(out, "fs", partition.fs);
  put_if(out, "label", partition.label);
  put_if(out, "mountPoint", partition.mount_point);
  return out;
}

json disk_json(const platform::DiskInfo& disk) {
  // The partitions start as an explicit array, so a disk with no partitions still gets
  // "partitions": [] rather than null.
  json partitions = json::array();
  for (const auto& p : disk.partitions) partitions.push_back(partition_json(p));
  json out = {{"id", disk.id},
              {"sizeBytes", disk.size_bytes},
              {"removable", disk.removable},
              {"system", disk.system},
              {"busType", platform::bus_type_name(disk.bus_type)},
              {"partitions", std::move(partitions)},
              {"identityHash", disk.identity_hash}};
  put_if(out, "vendor", disk.vendor);
  put_if(out, "model", disk.model);
  put_if(out, "serial", disk.serial);
  return out;
}

json device_json(const platform::DeviceInfo& device) {
  json out = {{"id", device.id}, {"mode", platform::device_mode_name(device.mode)}};
  // vid and pid are nested under one vidPid object, which is added only when the pair is present.
  if (device.vid_pid) out["vidPid"] = {{"vid", device.vid_pid->vid}, {"pid", device.vid_pid->pid}};
  put_if(out, "serial", device.serial);
  put_if(out, "firmwareVersion", device.firmware_version);
  put_if(out, "bootloaderVolumePath", device.bootloader_volume_path);
  put_if(out, "modelHint", device.model_hint);
  // cartridgeModel is written as its name text, not as its enum value.
  if (device.cartridge_model) out["cartridgeModel"] = platform::cartridge_model_name(*device.cartridge_model);
  return out;
}

json verify_issue_json(const platform::VerifyIssue& issue) {
  return {{"code", issue.code}, {"message", issue.message}};
}

}  // namespace quarvel::handlers
