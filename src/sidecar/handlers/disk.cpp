#include "sidecar/handlers/disk.h"

#include "sidecar/handlers/platform_answer.h"
#include "sidecar/handlers/platform_json.h"
#include "sidecar/handlers/platform_payloads.h"

namespace quarvel::handlers {

namespace {

using nlohmann::json;
using platform::PlatformResult;

PlatformResult<json> empty_result(PlatformResult<void> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return json::object();
}

}  // namespace

ipc::IpcMessage disk_list(const ipc::Request& request, platform::DiskPlatform& disks) {
  return answer_platform_request(
      request, decode_disk_list_payload(request.payload),
      [&](const DiskListPayload& p) -> PlatformResult<json> {
        auto listed =
            disks.list_disks(p.removable_only ? platform::RemovableOnly::Yes : platform::RemovableOnly::No);
        if (!listed) return std::unexpected(std::move(listed.error()));
        json out = json::array();
        for (const auto& disk : *listed) out.push_back(disk_json(disk));
        return json{{"disks", std::move(out)}};
      });
}

ipc::IpcMessage disk_identify(const ipc::Request& request, platform::DiskPlatform& disks) {
  return answer_platform_request(request, decode_disk_identify_payload(request.payload),
                                 [&](const DiskIdentifyPayload& p) -> PlatformResult<json> {
                                   auto disk = disks.get_disk(p.disk_id);
                                   if (!disk) return std::unexpected(std::move(disk.error()));
                                   return json{{"disk", disk_json(*disk)}};
                                 });
}

ipc::IpcMessage disk_mount(const ipc::Request& request, platform::DiskPlatform& disks) {
  return answer_platform_request(
      request, decode_disk_mount_payload(request.payload),
      [&](const DiskMountPayload& p) { return empty_result(disks.mount(p.disk_id)); });
}

ipc::IpcMessage disk_unmount(const ipc::Request& request, platform::DiskPlatform& disks) {
  return answer_platform_request(
      request, decode_disk_unmount_payload(request.payload),
      [&](const DiskUnmountPayload& p) { return empty_result(disks.unmount(p.disk_id)); });
}

ipc::IpcMessage disk_eject(const ipc::Request& request, platform::DiskPlatform& disks) {
  return answer_platform_request(
      request, decode_disk_eject_payload(request.payload), [&](const DiskEjectPayload& p) {
        return empty_result(disks.eject(
            p.disk_id, p.clean_artifacts ? platform::CleanArtifacts::Yes : platform::CleanArtifacts::No));
      });
}

ipc::IpcMessage disk_warm_privileges(const ipc::Request& request, platform::DiskPlatform& disks) {
  return answer_platform_request(request, decode_disk_warm_privileges_payload(request.payload),
                                 [&](const DiskWarmPrivilegesPayload& p) -> PlatformResult<json> {
                                   if (auto warmed = disks.warm_privileges(p.disk_id); !warmed)
                                     return std::unexpected(std::move(warmed.error()));
                                   return json{{"ok", true}};
                                 });
}

ipc::IpcMessage disk_validate_sd(const ipc::Request& request, platform::DiskPlatform& disks) {
  return answer_platform_request(request, decode_disk_validate_sd_payload(request.payload),
                                 [&](const DiskValidateSdPayload& p) -> PlatformResult<json> {
                                   auto issues = disks.verify_layout(
                                       p.disk_id, p.expected_plan ? &*p.expected_plan : nullptr);
                                   if (!issues) return std::unexpected(std::move(issues.error()));
                                   json list = json::array();
                                   for (const auto& issue : *issues) list.push_back(verify_issue_json(issue));
                                   const bool ok = issues->empty();
                                   return json{{"issues", std::move(list)}, {"ok", ok}};
                                 });
}

}  // namespace quarvel::handlers
