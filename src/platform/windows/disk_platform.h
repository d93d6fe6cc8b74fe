// The Windows disk and device services, written once over the OS primitives (platform/os), so the
// same code serves the real machine and the simulated one.
#pragma once

#include "platform/services.h"
#include "platform/windows/cache.h"
#include "platform/windows/elevated_client.h"
#include "platform/windows/wmi_enum.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarvel::platform::windows {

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

class WindowsDiskPlatform final : public DiskPlatform {
 public:
  explicit WindowsDiskPlatform(std::shared_ptr<DiskCache> cache, ElevatedTimings elevated_timings = {});

  PlatformResult<std::vector<DiskInfo>> list_disks(RemovableOnly removable_only) override;
  PlatformResult<DiskInfo> get_disk(std::string_view disk_id) override;
  PlatformResult<void> mount(std::string_view disk_id) override;
  PlatformResult<void> unmount(std::string_view disk_id) override;
  PlatformResult<void> eject(std::string_view disk_id, CleanArtifacts clean_artifacts) override;
  PlatformResult<void> copy_content(std::string_view disk_id, std::string_view source_path,
                                    std::uint32_t partition_index, DryRun dry_run) override;
  PlatformResult<std::vector<std::byte>> read_partition_raw(std::string_view disk_id,
                                                            std::uint32_t partition_index,
                                                            std::uint64_t offset,
                                                            std::uint64_t length) override;
  bool is_usb_bus(BusType bus) const override;
  // Through the elevated helper, after a fresh look at the disk.
  PlatformResult<void> prepare_disk(std::string_view disk_id, const ipc::SdPlan& plan, DryRun dry_run,
                                    std::string_view expected_identity_hash) override;

 protected:
  // Drops the cached listing, then looks the disk up in a new one.
  PlatformResult<DiskInfo> lookup_afresh(std::string_view disk_id) override;

 private:
  // The listed disk, refused when the operating system runs from it: a write-like operation
  // must never reach a device path the host named unchecked.
  PlatformResult<DiskInfo> writable_disk(std::string_view disk_id);

  std::shared_ptr<DiskCache> cache_;
  ElevatedTimings elevated_timings_;
};

// Board discovery over the USB device list and the UF2 boot volumes; nothing is cached.
class WindowsDevicePlatform final : public DevicePlatform {
 public:
  explicit WindowsDevicePlatform(std::shared_ptr<DiskEnumerator> enumerator);

  PlatformResult<std::vector<DeviceInfo>> list_devices() override;
  PlatformResult<DeviceInfo> get_device(std::string_view device_id) override;
  // No subscription is kept: always false.
  PlatformResult<bool> watch(Subscribe subscribe) override;

 private:
  std::shared_ptr<DiskEnumerator> enumerator_;  // its own, not the disk cache's
};

// An empty cache over a fresh enumerator with the 5-second limit; starts the pre-warm.
std::shared_ptr<WindowsDiskPlatform> new_windows_platform();

}  // namespace quarvel::platform::windows
