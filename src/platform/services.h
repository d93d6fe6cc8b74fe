// The pair of shared platform instances the process keeps: the disks and the boards.
#pragma once

#include "platform/boards/device_platform.h"
#include "platform/disks/disk_platform.h"

#include <memory>

namespace quarvel::platform {

struct PlatformServices {
  std::shared_ptr<DiskPlatform> disk;
  std::shared_ptr<DevicePlatform> device;

  // The services over the platform's OS primitives. The disk-list pre-warm is a thread that
  // outlives them; a process serving one host starts it, a loop run in process for a test does not.
  static PlatformServices create(Prewarm prewarm);
};

}  // namespace quarvel::platform
