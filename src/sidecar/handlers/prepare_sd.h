// The SD preparation job: the platform's checked, locked preparation of a card, with a progress of
// its own (a tick every 2.5 seconds, one per planned partition) while it runs.
#pragma once

#include "ipc/message.h"
#include "platform/services.h"
#include "sidecar/handlers/flash.h"
#include "sidecar/handlers/platform_payloads.h"
#include "sidecar/jobs.h"
#include "sidecar/outbound.h"

#include <chrono>
#include <memory>
#include <string>

namespace quarvel::handlers {

inline constexpr std::chrono::milliseconds kPrepareTick{2500};

// Runs the whole job on the calling thread (the preparation itself on a second one) and ends
// after its last event. It cannot be cancelled.
void prepare_sd_job(const std::string& job_id, const DiskPrepareSdPayload& payload,
                    std::shared_ptr<platform::DiskPlatform> disks, const EventSink& send,
                    std::chrono::milliseconds tick = kPrepareTick);

// "disk.prepareSd": decodes the payload and answers {"jobId"}; the job is not registered.
sidecar::StartedJob disk_prepare_sd(const ipc::Request& request,
                                    std::shared_ptr<platform::DiskPlatform> disks,
                                    sidecar::JobCounters& counters, const sidecar::OutboundSender& outbound);

}  // namespace quarvel::handlers
