// The flashing job: validate a UF2 image, find the board's own boot volume, probe it, copy the
// image onto it as "firmware.uf2" and wait for the board to reboot; every step is an event.
#pragma once

#include "ipc/message.h"
#include "platform/services.h"
#include "sidecar/handlers/platform_payloads.h"
#include "sidecar/job_channel.h"
#include "sidecar/job_registry.h"
#include "sidecar/jobs.h"
#include "sidecar/outbound.h"
#include "support/cancel_token.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::handlers {

// The waits of one job; tests shorten them.
struct FlashTimings {
  std::chrono::milliseconds present_probe{2000};
  std::chrono::milliseconds writable_probe{5000};
  std::chrono::milliseconds reboot_wait{10000};
  std::chrono::milliseconds reboot_poll{500};
};

// The board's own boot-volume root; none when it has none.
std::optional<std::string> resolve_volume_path(const platform::DeviceInfo& device);

// Runs the whole job on the calling thread; ends after its last event and its unregistering.
void flash_uf2(const DeviceFlashUf2Payload& payload, platform::DevicePlatform& devices,
               const CancelToken& token, sidecar::JobChannel& report, const FlashTimings& timings = {});

// "device.flashUf2": takes the next "flash-" id; the job is registered.
sidecar::NewJob device_flash_uf2(DeviceFlashUf2Payload payload,
                                 std::shared_ptr<platform::DevicePlatform> devices,
                                 std::shared_ptr<sidecar::JobRegistry> registry,
                                 sidecar::JobCounters& counters, const sidecar::OutboundSender& outbound);

}  // namespace quarvel::handlers
