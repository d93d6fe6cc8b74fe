// The disk services, written once over the OS primitives (platform/os), so the same code serves
// the real machine and the simulated one.
#pragma once

#include "ipc/sd_plan.h"
#include "platform/disks/list_cache.h"
#include "platform/disks/locks.h"
#include "platform/elevated/client.h"
#include "platform/platform_error.h"
#include "platform/records.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::platform {

inline constexpr std::uint64_t kSectorBytes = 512;
// Callers read a few sectors; one raw read never spans more than this.
inline constexpr std::uint64_t kMaxRawReadSpan = 16 * 1024 * 1024;

// The sector-aligned range that covers [offset, offset + length): start, span and the bytes to
// skip at its front. None when the range runs past the end of a 64-bit offset.
struct AlignedRange {
  std::uint64_t start = 0;
  std::uint64_t span = 0;
  std::uint64_t skip = 0;

  bool operator==(const AlignedRange&) const = default;
};
std::optional<AlignedRange> align_to_sectors(std::uint64_t offset, std::uint64_t length);

// Blocking routines of the disk operations.
PlatformResult<void> unmount_volumes(const std::vector<std::string>& mount_points);
PlatformResult<void> eject_media(const std::string& device_path);
PlatformResult<std::vector<std::byte>> read_partition_raw_blocking(const std::string& volume_path,
                                                                   const AlignedRange& range,
                                                                   std::uint64_t length);

enum class DryRun : bool { No, Yes };

// The disk operations. They block the calling thread until they are done (the request loop for
// the quick methods, a job's own thread otherwise), may be called from several threads at once
// and fail with PlatformError values.
class DiskPlatform {
 public:
  // The conversation with the elevated helper that prepares a card. A parameter so that tests can
  // hold a preparation midway: no helper executable runs under the unit tests.
  using ElevatedLaunch =
      std::function<PlatformResult<void>(const std::string& pipe_name, const ElevatedPrepareJob& job,
                                         const ElevatedEventSink& on_event, const ElevatedTimings& timings)>;

  explicit DiskPlatform(std::shared_ptr<DiskCache> cache, ElevatedTimings elevated_timings = {},
                        ElevatedLaunch launch = launch_elevated_prepare);

  PlatformResult<std::vector<DiskInfo>> list_disks(RemovableOnly removable_only);
  // The listed disk whose id equals `disk_id` byte for byte; DiskNotFound otherwise.
  PlatformResult<DiskInfo> get_disk(std::string_view disk_id);
  // Only makes the next listing enumerate afresh; never fails.
  PlatformResult<void> mount(std::string_view disk_id);
  // Removes the mount points of a listed, non-system disk's partitions.
  PlatformResult<void> unmount(std::string_view disk_id);
  // Ejects the media of a listed, non-system disk.
  PlatformResult<void> eject(std::string_view disk_id);
  // Exactly `length` bytes of a lettered partition, starting `offset` bytes into it.
  PlatformResult<std::vector<std::byte>> read_partition_raw(std::string_view disk_id,
                                                            std::uint32_t partition_index,
                                                            std::uint64_t offset, std::uint64_t length);

  // Compares the disk's partitions and their first sectors with the plan and returns the findings
  // (FS.* codes); with no plan only looks the disk up. Reads through get_disk and
  // read_partition_raw, writes nothing and takes no lock. The only error is the disk lookup's.
  PlatformResult<std::vector<VerifyIssue>> verify_layout(std::string_view disk_id,
                                                         const ipc::SdPlan* expected_plan);

  // Nothing to warm on this platform: succeeds at once for any id.
  PlatformResult<void> warm_privileges(std::string_view /*disk_id*/) { return {}; }

  // Partitions and formats the card by the plan through the elevated helper; the caller holds
  // the disk's lock. Before it launches anything it looks the disk up afresh and refuses it
  // unless it is still the one the host saw (`expected_identity_hash`) and is no system disk. A
  // dry run succeeds at once.
  PlatformResult<void> prepare_disk(std::string_view disk_id, const ipc::SdPlan& plan, DryRun dry_run,
                                    std::string_view expected_identity_hash);

  // The per-disk locks that work writing to a card holds; one table per platform instance.
  DiskLocks& locks() { return locks_; }

  // Checks that the listed disk is still the one the host saw and no system disk, waits for its
  // lock and prepares it. A dry run, instead of preparing, lays the plan out against the disk's
  // size and fails as the preparation would (DISK.PREPARE_FAILED); it writes nothing.
  PlatformResult<void> prepare_sd_locked(std::string_view disk_id, const ipc::SdPlan& plan, DryRun dry_run,
                                         std::string_view expected_identity_hash);

  // For work that holds the disk's lock and is about to write it: the disk as the system shows it
  // now, past any cached listing, refused unless it is still the one the host saw
  // (`expected_identity_hash`) and is no system disk.
  PlatformResult<DiskInfo> writable_disk_now(std::string_view disk_id,
                                             std::string_view expected_identity_hash);

 private:
  // Drops the cached listing, then looks the disk up in a new one.
  PlatformResult<DiskInfo> lookup_afresh(std::string_view disk_id);
  // The listed disk, refused when the operating system runs from it: a write-like operation
  // must never reach a device path the host named unchecked.
  PlatformResult<DiskInfo> writable_disk(std::string_view disk_id);

  std::shared_ptr<DiskCache> cache_;
  ElevatedTimings elevated_timings_;
  ElevatedLaunch launch_;
  DiskLocks locks_;
};

// An empty cache over a fresh enumerator with the 5-second limit; starts the pre-warm if asked.
std::shared_ptr<DiskPlatform> new_disk_platform(Prewarm prewarm);

}  // namespace quarvel::platform
