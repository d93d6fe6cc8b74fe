// The pair of shared platform instances the process keeps: the disks and the boards.
#pragma once

#include "platform/boards/device_platform.h"
#include "platform/disks/disk_platform.h"

#include <memory>

namespace quarvel::platform {

struct PlatformServices {
  std::shared_ptr<DiskPlatform> disk;
  std::shared_ptr<DevicePlatform> device;

  // The services over the platform's OS primitives; starts the disk-list pre-warm.
  static PlatformServices create();
};

}  // namespace quarvel::platform
