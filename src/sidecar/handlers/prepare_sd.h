// The SD preparation job: the platform's checked, locked preparation of a card, with a progress of
// its own (a tick every 2.5 seconds, one per planned partition) while it runs.
#pragma once

#include "platform/services.h"
#include "sidecar/handlers/platform_payloads.h"
#include "sidecar/job_channel.h"
#include "sidecar/jobs.h"
#include "sidecar/outbound.h"

#include <chrono>
#include <memory>
#include <string>

namespace quarvel::handlers {

inline constexpr std::chrono::milliseconds kPrepareTick{2500};

// Runs the whole job on the calling thread (the preparation itself on a second one) and ends
// after its last event. It cannot be cancelled.
void prepare_sd_job(const DiskPrepareSdPayload& payload, std::shared_ptr<platform::DiskPlatform> disks,
                    sidecar::JobChannel& report, std::chrono::milliseconds tick = kPrepareTick);

// "disk.prepareSd": takes the next "prep-" id; the job is not registered.
sidecar::NewJob disk_prepare_sd(DiskPrepareSdPayload payload, std::shared_ptr<platform::DiskPlatform> disks,
                                sidecar::JobCounters& counters, const sidecar::OutboundSender& outbound);

}  // namespace quarvel::handlers
