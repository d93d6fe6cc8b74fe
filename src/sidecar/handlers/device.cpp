/*
 * Answers the device methods with one DevicePlatform call each and shapes the result as JSON. Any
 * platform error goes back through platform_failure as it stands, so no handler here makes up its
 * own error.
 */
#include "sidecar/handlers/device.h"

#include "sidecar/handlers/platform_answer.h"
#include "sidecar/handlers/platform_json.h"

namespace quarvel::handlers {

using nlohmann::json;

Reply device_list(platform::DevicePlatform& devices) {
  auto listed = devices.list_devices();
  if (!listed) return platform_failure(listed.error());
  json out = json::array();
  // Devices keep the platform's order, and each one goes through device_json; an empty listing
  // answers {"devices": []}.
  for (const auto& device : *listed) out.push_back(device_json(device));
  return json{{"devices", std::move(out)}};
}

Reply device_identify(const DeviceIdentifyPayload& payload, platform::DevicePlatform& devices) {
  auto device = devices.get_device(payload.device_id);
  if (!device) return platform_failure(device.error());
  return json{{"device", device_json(*device)}};
}

Reply device_watch(const DeviceWatchPayload& payload, platform::DevicePlatform& devices) {
  auto active = devices.watch(payload.subscribe ? platform::Subscribe::Yes : platform::Subscribe::No);
  if (!active) return platform_failure(active.error());
  return json{{"subscribed", *active}};
}

}  // namespace quarvel::handlers
