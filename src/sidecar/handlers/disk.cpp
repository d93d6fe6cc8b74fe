/*
 * Answers the disk methods with one DiskPlatform call each. Listings and lookups become JSON
 * through disk_json, and the three actions that return nothing share empty_result. Any platform
 * error is answered by platform_failure.
 */
#include "sidecar/handlers/disk.h"

#include "sidecar/handlers/platform_answer.h"
#include "sidecar/handlers/platform_json.h"

namespace quarvel::handlers {

namespace {

using nlohmann::json;

// Mount, unmount and eject answer an empty object on success, so the host learns only that the
// action worked.
Reply empty_result(platform::PlatformResult<void> done) {
  if (!done) return platform_failure(done.error());
  return json::object();
}

}  // namespace

Reply disk_list(const DiskListPayload& payload, platform::DiskPlatform& disks) {
  auto listed =
      disks.list_disks(payload.removable_only ? platform::RemovableOnly::Yes : platform::RemovableOnly::No);
  if (!listed) return platform_failure(listed.error());
  json out = json::array();
  for (const auto& disk : *listed) out.push_back(disk_json(disk));
  return json{{"disks", std::move(out)}};
}

Reply disk_identify(const DiskIdentifyPayload& payload, platform::DiskPlatform& disks) {
  auto disk = disks.get_disk(payload.disk_id);
  if (!disk) return platform_failure(disk.error());
  return json{{"disk", disk_json(*disk)}};
}

Reply disk_mount(const DiskMountPayload& payload, platform::DiskPlatform& disks) {
  return empty_result(disks.mount(payload.disk_id));
}

Reply disk_unmount(const DiskUnmountPayload& payload, platform::DiskPlatform& disks) {
  return empty_result(disks.unmount(payload.disk_id));
}

Reply disk_eject(const DiskEjectPayload& payload, platform::DiskPlatform& disks) {
  return empty_result(disks.eject(payload.disk_id));
}

Reply disk_warm_privileges(const DiskWarmPrivilegesPayload& payload, platform::DiskPlatform& disks) {
  if (auto warmed = disks.warm_privileges(payload.disk_id); !warmed) return platform_failure(warmed.error());
  // Unlike the actions above, success here answers {"ok": true} rather than an empty object.
  return json{{"ok", true}};
}

Reply disk_validate_sd(const DiskValidateSdPayload& payload, platform::DiskPlatform& disks) {
  // An absent expected plan is passed as a null pointer, a present one by its address; the payload
  // outlives this call, so the pointer stays valid for it.
  auto issues =
      disks.verify_layout(payload.disk_id, payload.expected_plan ? &*payload.expected_plan : nullptr);
  if (!issues) return platform_failure(issues.error());
  json list = json::array();
  for (const auto& issue : *issues) list.push_back(verify_issue_json(issue));
  // "ok" is derived from the list itself: no issues gives true, and any issue at all gives false.
  const bool ok = issues->empty();
  return json{{"issues", std::move(list)}, {"ok", ok}};
}

}  // namespace quarvel::handlers
