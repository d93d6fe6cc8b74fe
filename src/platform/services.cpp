#include "platform/services.h"

namespace quarvel::platform {

PlatformServices PlatformServices::create() {
  return PlatformServices{new_disk_platform(),
                          std::make_shared<DevicePlatform>(std::make_shared<WmiStorageEnumerator>())};
}

}  // namespace quarvel::platform
