// The two service interfaces everything disk- and board-related goes through, and the pair of
// shared instances the process keeps. Operations block the calling thread until they are done
// (the request loop for the quick methods, a job's own thread otherwise) and may be called from
// several threads at once; failures are PlatformError values.
#pragma once

#include "ipc/sd_plan.h"
#include "platform/disk_locks.h"
#include "platform/platform_error.h"
#include "platform/records.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

namespace quarvel::platform {

enum class RemovableOnly : bool { No, Yes };
enum class CleanArtifacts : bool { No, Yes };
enum class DryRun : bool { No, Yes };
enum class Subscribe : bool { No, Yes };

// The base of the FAT volume serial numbers of a prepared card (the letters "QUAR"); partition i
// gets kVolumeIdBase + i.
inline constexpr std::uint32_t kVolumeIdBase = 0x51554152;

template <class T>
using PlatformResult = std::expected<T, PlatformError>;

class DiskPlatform {
 public:
  virtual ~DiskPlatform() = default;

  virtual PlatformResult<std::vector<DiskInfo>> list_disks(RemovableOnly removable_only) = 0;
  // The listed disk whose id equals `disk_id` byte for byte; DiskNotFound otherwise.
  virtual PlatformResult<DiskInfo> get_disk(std::string_view disk_id) = 0;
  // Only makes the next listing enumerate afresh; never fails.
  virtual PlatformResult<void> mount(std::string_view disk_id) = 0;
  // Removes the mount points of a listed, non-system disk's partitions.
  virtual PlatformResult<void> unmount(std::string_view disk_id) = 0;
  // Ejects the media of a listed, non-system disk.
  virtual PlatformResult<void> eject(std::string_view disk_id, CleanArtifacts clean_artifacts) = 0;
  virtual PlatformResult<void> copy_content(std::string_view disk_id, std::string_view source_path,
                                            std::uint32_t partition_index, DryRun dry_run) = 0;
  // Exactly `length` bytes of a lettered partition, starting `offset` bytes into it.
  virtual PlatformResult<std::vector<std::byte>> read_partition_raw(std::string_view disk_id,
                                                                    std::uint32_t partition_index,
                                                                    std::uint64_t offset,
                                                                    std::uint64_t length) = 0;
  virtual bool is_usb_bus(BusType bus) const = 0;

  // Compares the disk's partitions and their first sectors with the plan and returns the findings
  // (FS.* codes); with no plan only looks the disk up. Reads through get_disk and
  // read_partition_raw, writes nothing and takes no lock. The only error is the disk lookup's.
  virtual PlatformResult<std::vector<VerifyIssue>> verify_layout(std::string_view disk_id,
                                                                 const ipc::SdPlan* expected_plan);

  // Nothing to warm on this platform: succeeds at once for any id.
  virtual PlatformResult<void> warm_privileges(std::string_view /*disk_id*/) { return {}; }

  // Partitions and formats the card by the plan; the caller holds the disk's lock. Before it
  // writes it looks the disk up afresh and refuses it unless it is still the one the host saw
  // (`expected_identity_hash`) and is no system disk. A dry run succeeds at once. This platform
  // writes no disk: SYSTEM.UNSUPPORTED.
  virtual PlatformResult<void> prepare_disk(std::string_view disk_id, const ipc::SdPlan& plan, DryRun dry_run,
                                            std::string_view expected_identity_hash);

  // The per-disk locks that work writing to a card holds; one table per platform instance.
  DiskLocks& locks() { return locks_; }

  // Checks that the listed disk is still the one the host saw and no system disk, waits for its
  // lock and prepares it. A dry run, instead of preparing, lays the plan out against the disk's
  // size and fails as the preparation would (DISK.PREPARE_FAILED); it writes nothing.
  PlatformResult<void> prepare_sd_locked(std::string_view disk_id, const ipc::SdPlan& plan, DryRun dry_run,
                                         std::string_view expected_identity_hash);
  // The same checks but the system one, the lock, then copy_content.
  PlatformResult<void> copy_content_locked(std::string_view disk_id, std::string_view source_path,
                                           std::uint32_t partition_index, DryRun dry_run,
                                           std::string_view expected_identity_hash);

  // For work that holds the disk's lock and is about to write it: the disk as the system shows it
  // now, past any cached listing, refused unless it is still the one the host saw
  // (`expected_identity_hash`) and is no system disk.
  PlatformResult<DiskInfo> writable_disk_now(std::string_view disk_id,
                                             std::string_view expected_identity_hash);

 protected:
  // The disk as the system shows it now; a platform that keeps its listing looks past it.
  virtual PlatformResult<DiskInfo> lookup_afresh(std::string_view disk_id) { return get_disk(disk_id); }

 private:
  DiskLocks locks_;
};

class DevicePlatform {
 public:
  virtual ~DevicePlatform() = default;

  virtual PlatformResult<std::vector<DeviceInfo>> list_devices() = 0;
  // The listed board whose id equals `device_id`; DeviceNotFound otherwise.
  virtual PlatformResult<DeviceInfo> get_device(std::string_view device_id) = 0;
  // Whether a device-change subscription is active afterwards.
  virtual PlatformResult<bool> watch(Subscribe subscribe) = 0;
};

struct PlatformServices {
  std::shared_ptr<DiskPlatform> disk;
  std::shared_ptr<DevicePlatform> device;

  // The Windows services over the platform's OS primitives; starts the disk-list pre-warm.
  static PlatformServices create();
};

}  // namespace quarvel::platform
