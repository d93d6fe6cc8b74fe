// The checks against the host's view of the disk, and the per-disk lock, that come before work
// which writes a card.
#include "fs/format.h"
#include "platform/disks/disk_platform.h"

#include <algorithm>

namespace quarvel::platform {

namespace {

// The disk, if it is still the one the host saw.
PlatformResult<DiskInfo> same_identity(DiskInfo disk, std::string_view expected_identity_hash) {
  if (disk.identity_hash != expected_identity_hash)
    return std::unexpected(
        PlatformError::identity_changed(disk.id, std::string(expected_identity_hash), disk.identity_hash));
  return disk;
}

// The listed disk, if it is still the one the host saw.
PlatformResult<DiskInfo> checked_disk(DiskPlatform& platform, std::string_view disk_id,
                                      std::string_view expected_identity_hash) {
  auto disks = platform.list_disks(RemovableOnly::No);
  if (!disks) return std::unexpected(std::move(disks.error()));
  auto found = std::find_if(disks->begin(), disks->end(), [&](const DiskInfo& d) { return d.id == disk_id; });
  if (found == disks->end()) return std::unexpected(PlatformError::disk_not_found(std::string(disk_id)));
  return same_identity(std::move(*found), expected_identity_hash);
}

}  // namespace

PlatformResult<DiskInfo> DiskPlatform::writable_disk_now(std::string_view disk_id,
                                                         std::string_view expected_identity_hash) {
  auto disk = lookup_afresh(disk_id);
  if (!disk) return disk;
  auto same = same_identity(std::move(*disk), expected_identity_hash);
  if (same && same->system) return std::unexpected(PlatformError::system_disk_blocked(same->id));
  return same;
}

PlatformResult<void> DiskPlatform::prepare_sd_locked(std::string_view disk_id, const ipc::SdPlan& plan,
                                                     DryRun dry_run,
                                                     std::string_view expected_identity_hash) {
  auto disk = checked_disk(*this, disk_id, expected_identity_hash);
  if (!disk) return std::unexpected(std::move(disk.error()));
  if (disk->system) return std::unexpected(PlatformError::system_disk_blocked(disk->id));
  auto guard = locks().lock(disk_id);
  if (dry_run == DryRun::Yes) {
    // The helper lays the same plan out against the same size; fail here as it would.
    auto specs = fs::format_specs_of(plan);
    if (auto planned = fs::plan_format(disk->size_bytes, specs, kVolumeIdBase); !planned)
      return std::unexpected(PlatformError::prepare_failed(disk->id, planned.error().message()));
    return {};
  }
  return prepare_disk(disk_id, plan, dry_run, expected_identity_hash);
}

}  // namespace quarvel::platform
