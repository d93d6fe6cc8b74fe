// The quick device methods: "device.list" (its payload is never read), "device.identify" and
// "device.watch".
#pragma once

#include "platform/services.h"
#include "sidecar/handlers/platform_payloads.h"
#include "sidecar/handlers/reply.h"

namespace quarvel::handlers {

Reply device_list(platform::DevicePlatform& devices);
Reply device_identify(const DeviceIdentifyPayload& payload, platform::DevicePlatform& devices);
Reply device_watch(const DeviceWatchPayload& payload, platform::DevicePlatform& devices);

}  // namespace quarvel::handlers
