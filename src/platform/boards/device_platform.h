// Board discovery over the USB device list and the UF2 boot volumes; nothing is cached.
#pragma once

#include "platform/disks/storage_rows.h"
#include "platform/platform_error.h"
#include "platform/records.h"

#include <memory>
#include <string_view>
#include <vector>

namespace quarvel::platform {

enum class Subscribe : bool { No, Yes };

// The board operations; like the disk operations they block the calling thread and may be called
// from several threads at once.
class DevicePlatform {
 public:
  explicit DevicePlatform(std::shared_ptr<DiskEnumerator> enumerator);

  PlatformResult<std::vector<DeviceInfo>> list_devices();
  // The listed board whose id equals `device_id`; DeviceNotFound otherwise.
  PlatformResult<DeviceInfo> get_device(std::string_view device_id);
  // Whether a device-change subscription is active afterwards. No subscription is kept: always
  // false.
  PlatformResult<bool> watch(Subscribe subscribe);

 private:
  std::shared_ptr<DiskEnumerator> enumerator_;  // its own, not the disk cache's
};

}  // namespace quarvel::platform
