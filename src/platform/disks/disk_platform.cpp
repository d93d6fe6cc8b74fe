/*
 * Implements the disk operations over the OS primitives and the cached listing. Each operation
 * first resolves the disk id against the listing (get_disk, or writable_disk, which also refuses
 * system disks). It then runs its blocking routine through run_catching, so a thrown exception
 * becomes the outer error while the routine's own result passes through as the inner value.
 * Operations that change what the system shows (unmount, eject, prepare) invalidate the cache
 * afterwards so that the next listing enumerates afresh. prepare_disk also looks the disk up
 * afresh and checks its identity before it launches the elevated helper.
 */
#include "platform/disks/disk_platform.h"

#include "platform/disks/blocking.h"
#include "platform/os/os.h"
#include "support/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace quarvel::platform {

namespace {

// Produces an internal error reading "<what> <path>: <os text>", for example "unmount E:\:
// <text>".
PlatformError os_failure(std::string_view what, std::string_view path, const os::OsError& error) {
  return PlatformError::internal(fmt::format("{} {}: {}", what, path, error.text()));
}

// The path DeleteVolumeMountPointW wants: the mount point with a trailing backslash.
std::string mount_point_path(const std::string& mount_point) {
  return mount_point.ends_with('\\') ? mount_point : mount_point + "\\";
}

}  // namespace

// Example with 512-byte sectors: offset 700 and length 100 give end 800, which rounds up to 1024;
// start rounds down to 512, so span is 512 and skip is 188. Both additions are checked first, so
// neither the end nor its round-up can wrap.
std::optional<AlignedRange> align_to_sectors(std::uint64_t offset, std::uint64_t length) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (length > kMax - offset) return std::nullopt;
  std::uint64_t end = offset + length;
  if (end % kSectorBytes != 0) {
    if (end > kMax - kSectorBytes) return std::nullopt;
    end += kSectorBytes - end % kSectorBytes;
  }
  std::uint64_t start = offset - offset % kSectorBytes;
  return AlignedRange{start, end - start, offset - start};
}

PlatformResult<void> unmount_volumes(const std::vector<std::string>& mount_points) {
  // Stops at the first failure, and mount points removed before it stay removed.
  for (const auto& mount_point : mount_points) {
    auto path = mount_point_path(mount_point);
    if (auto removed = os::delete_volume_mount_point(path); !removed)
      return std::unexpected(os_failure("unmount", path, removed.error()));
  }
  return {};
}

PlatformResult<void> eject_media(const std::string& device_path) {
  auto device = os::DeviceHandle::open(device_path, os::DeviceAccess::ReadWrite);
  if (!device) return std::unexpected(os_failure("CreateFileW", device_path, device.error()));
  if (auto ejected = device->control(os::DeviceControl::EjectMedia); !ejected)
    return std::unexpected(os_failure("eject", device_path, ejected.error()));
  return {};
}

PlatformResult<std::vector<std::byte>> read_partition_raw_blocking(const std::string& volume_path,
                                                                   const AlignedRange& range,
                                                                   std::uint64_t length) {
  auto volume = os::DeviceHandle::open(volume_path, os::DeviceAccess::Read);
  if (!volume) return std::unexpected(os_failure("CreateFileW(read)", volume_path, volume.error()));
  if (auto moved = volume->seek(range.start); !moved)
    return std::unexpected(os_failure("seek", volume_path, moved.error()));
  // read_partition_raw has already capped span at kMaxRawReadSpan, so the conversion to size_t
  // cannot truncate.
  std::vector<std::byte> buffer(static_cast<std::size_t>(range.span));
  std::size_t filled = 0;
  // A read may return fewer bytes than asked, so the loop keeps reading into the unfilled tail.
  while (filled < buffer.size()) {
    auto got = volume->read(std::span(buffer).subspan(filled));
    if (!got) return std::unexpected(os_failure("read", volume_path, got.error()));
    // A zero-byte read means the volume ended before the buffer filled; failing here keeps the
    // loop from spinning forever.
    if (*got == 0)
      return std::unexpected(
          PlatformError::internal(fmt::format("read {}: failed to fill whole buffer", volume_path)));
    filled += *got;
  }
  // By the way align_to_sectors builds the range, skip plus length never exceeds span, so this
  // slice stays inside the buffer.
  auto first = buffer.begin() + static_cast<std::ptrdiff_t>(range.skip);
  return std::vector<std::byte>(first, first + static_cast<std::ptrdiff_t>(length));
}

// ---- DiskPlatform ----------------------------------------------------------------------------

DiskPlatform::DiskPlatform(std::shared_ptr<DiskCache> cache, ElevatedTimings elevated_timings,
                           ElevatedLaunch launch)
    : cache_(std::move(cache)), elevated_timings_(elevated_timings), launch_(std::move(launch)) {}

PlatformResult<std::vector<DiskInfo>> DiskPlatform::list_disks(RemovableOnly removable_only) {
  return cache_->list(removable_only);
}

PlatformResult<DiskInfo> DiskPlatform::get_disk(std::string_view disk_id) {
  // Searches the unfiltered listing so that non-removable disks are found too; the listing is a
  // local copy, so the match can be moved out.
  auto disks = cache_->list(RemovableOnly::No);
  if (!disks) return std::unexpected(std::move(disks.error()));
  for (auto& disk : *disks)
    if (disk.id == disk_id) return std::move(disk);
  return std::unexpected(PlatformError::disk_not_found(std::string(disk_id)));
}

PlatformResult<DiskInfo> DiskPlatform::lookup_afresh(std::string_view disk_id) {
  cache_->invalidate();
  return get_disk(disk_id);
}

PlatformResult<void> DiskPlatform::mount(std::string_view /*disk_id*/) {
  // Nothing to mount: Windows mounts new volumes itself; the next listing shows them.
  cache_->invalidate();
  return {};
}

PlatformResult<DiskInfo> DiskPlatform::writable_disk(std::string_view disk_id) {
  auto disk = get_disk(disk_id);
  if (!disk) return disk;
  if (disk->system) return std::unexpected(PlatformError::system_disk_blocked(disk->id));
  return disk;
}

PlatformResult<void> DiskPlatform::unmount(std::string_view disk_id) {
  auto disk = writable_disk(disk_id);
  if (!disk) return std::unexpected(std::move(disk.error()));
  auto mount_points = mount_points_of(disk->partitions);
  auto removed = run_catching("unmount", [&] { return unmount_volumes(mount_points); });
  // An outer error (the routine threw) returns before the cache is invalidated; an inner failure
  // falls through, invalidates the cache and is returned as the result.
  if (!removed) return std::unexpected(std::move(removed.error()));
  // Even a failed removal may have taken earlier mount points away.
  cache_->invalidate();
  return std::move(*removed);
}

PlatformResult<void> DiskPlatform::eject(std::string_view disk_id) {
  auto disk = writable_disk(disk_id);
  if (!disk) return std::unexpected(std::move(disk.error()));
  // The disk id itself is the path opened for the eject request.
  auto ejected = run_catching("eject", [&] { return eject_media(disk->id); });
  if (!ejected) return std::unexpected(std::move(ejected.error()));
  cache_->invalidate();
  return std::move(*ejected);
}

PlatformResult<std::vector<std::byte>> DiskPlatform::read_partition_raw(std::string_view disk_id,
                                                                        std::uint32_t partition_index,
                                                                        std::uint64_t offset,
                                                                        std::uint64_t length) {
  auto disk = get_disk(disk_id);
  if (!disk) return std::unexpected(std::move(disk.error()));
  auto part = std::find_if(disk->partitions.begin(), disk->partitions.end(),
                           [&](const PartitionInfo& p) { return p.index == partition_index; });
  if (part == disk->partitions.end())
    return std::unexpected(
        PlatformError::disk_not_found(fmt::format("{} partition {}", disk_id, partition_index)));
  // The first ASCII letter of the mount point names the volume, so "E:\" becomes "\\.\E:". A
  // partition with no mount point yields an empty text and is refused as unsupported.
  const std::string mount_point = part->mount_point.value_or("");
  auto letter = std::find_if(mount_point.begin(), mount_point.end(),
                             [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
  if (letter == mount_point.end())
    return std::unexpected(PlatformError::unsupported(
        fmt::format("read_partition_raw: partition {} has no drive letter", partition_index)));
  auto volume_path = fmt::format("\\\\.\\{}:", *letter);
  auto range = align_to_sectors(offset, length);
  // Refused before any device is opened when the aligned range would wrap or would span more than
  // 16 MiB.
  if (!range || range->span > kMaxRawReadSpan)
    return std::unexpected(PlatformError::internal(fmt::format(
        "read {}: {} bytes at offset {} is more than one raw read serves", volume_path, length, offset)));
  auto bytes = run_catching("read_partition_raw",
                            [&] { return read_partition_raw_blocking(volume_path, *range, length); });
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::move(*bytes);
}

PlatformResult<void> DiskPlatform::prepare_disk(std::string_view disk_id, const ipc::SdPlan& plan,
                                                DryRun dry_run, std::string_view expected_identity_hash) {
  // A dry run does nothing here; prepare_sd_locked does its planning check and returns before it
  // would call in.
  if (dry_run == DryRun::Yes) return {};
  // The caller checked the disk before it waited for the lock, perhaps for minutes, against a
  // listing up to 5 seconds old: look again, afresh, now that nothing else can be writing it.
  auto disk = writable_disk_now(disk_id, expected_identity_hash);
  if (!disk) return std::unexpected(std::move(disk.error()));

  auto job = build_prepare_job(*disk, plan, expected_identity_hash);
  // The pipe name comes from the current process id; if it cannot be built, preparation ends
  // before anything launches.
  auto pipe_name = elevated_pipe_name(os::current_process_id());
  if (!pipe_name) return std::unexpected(std::move(pipe_name.error()));
  // Each helper event is only logged, at Info level, with its description.
  auto log_event = [](const ElevatedEvent& event) {
    log::event(log::Level::Info, "quarvel_platform::windows", "elevated prepare event",
               {{"event", describe(event)}});
  };
  auto outcome =
      run_catching("elevated task", [&] { return launch_(*pipe_name, job, log_event, elevated_timings_); });
  // Whatever happened, the next listing must show the disk as it is now.
  cache_->invalidate();
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(*outcome);
}

// ---- Construction ----------------------------------------------------------------------------

std::shared_ptr<DiskPlatform> new_disk_platform(Prewarm prewarm) {
  auto cache = std::make_shared<DiskCache>(std::make_shared<WmiStorageEnumerator>(), kDiskListTtl, prewarm);
  // Uses the default elevated timings and the real elevated launcher.
  return std::make_shared<DiskPlatform>(std::move(cache));
}

}  // namespace quarvel::platform
