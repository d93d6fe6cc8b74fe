/*
 * Answers the board operations by running a full board discovery through the held enumerator on
 * every call, so each list or lookup sees the devices present at that moment.
 */
#include "platform/boards/device_platform.h"

#include "platform/boards/discovery.h"

namespace quarvel::platform {

DevicePlatform::DevicePlatform(std::shared_ptr<DiskEnumerator> enumerator)
    : enumerator_(std::move(enumerator)) {}

PlatformResult<std::vector<DeviceInfo>> DevicePlatform::list_devices() {
  return list_boards(*enumerator_);
}

PlatformResult<DeviceInfo> DevicePlatform::get_device(std::string_view device_id) {
  auto devices = list_devices();
  if (!devices) return std::unexpected(std::move(devices.error()));
  // The first listed record with an equal id is moved out and returned.
  for (auto& device : *devices)
    if (device.id == device_id) return std::move(device);
  return std::unexpected(PlatformError::device_not_found(std::string(device_id)));
}

PlatformResult<bool> DevicePlatform::watch(Subscribe /*subscribe*/) {
  return false;
}

}  // namespace quarvel::platform
