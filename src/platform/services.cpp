#include "platform/services.h"

namespace quarvel::platform {

// Builds the disk platform with the given pre-warm choice, and a device platform over a new WMI
// storage enumerator.
PlatformServices PlatformServices::create(Prewarm prewarm) {
  return PlatformServices{new_disk_platform(prewarm),
                          std::make_shared<DevicePlatform>(std::make_shared<WmiStorageEnumerator>())};
}

}  // namespace quarvel::platform
