#include "sidecar/handlers/device.h"

#include "sidecar/handlers/platform_answer.h"
#include "sidecar/handlers/platform_json.h"
#include "sidecar/handlers/platform_payloads.h"

namespace quarvel::handlers {

namespace {
using nlohmann::json;
using platform::PlatformResult;

// "device.list" reads no payload.
struct NoPayload {};
}  // namespace

ipc::IpcMessage device_list(const ipc::Request& request, platform::DevicePlatform& devices) {
  return answer_platform_request(request, ipc::Decoded<NoPayload>{}, [&](NoPayload) -> PlatformResult<json> {
    auto listed = devices.list_devices();
    if (!listed) return std::unexpected(std::move(listed.error()));
    json out = json::array();
    for (const auto& device : *listed) out.push_back(device_json(device));
    return json{{"devices", std::move(out)}};
  });
}

ipc::IpcMessage device_identify(const ipc::Request& request, platform::DevicePlatform& devices) {
  return answer_platform_request(request, decode_device_identify_payload(request.payload),
                                 [&](const DeviceIdentifyPayload& p) -> PlatformResult<json> {
                                   auto device = devices.get_device(p.device_id);
                                   if (!device) return std::unexpected(std::move(device.error()));
                                   return json{{"device", device_json(*device)}};
                                 });
}

ipc::IpcMessage device_watch(const ipc::Request& request, platform::DevicePlatform& devices) {
  return answer_platform_request(
      request, decode_device_watch_payload(request.payload),
      [&](const DeviceWatchPayload& p) -> PlatformResult<json> {
        auto active = devices.watch(p.subscribe ? platform::Subscribe::Yes : platform::Subscribe::No);
        if (!active) return std::unexpected(std::move(active.error()));
        return json{{"subscribed", *active}};
      });
}

}  // namespace quarvel::handlers
