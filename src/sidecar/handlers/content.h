// The content-copy job: a zip archive extracted onto one partition of a card, under the disk's
// lock, with phases, progress, cancellation between entries and a final event.
#pragma once

#include "ipc/message.h"
#include "platform/services.h"
#include "sidecar/handlers/platform_payloads.h"
#include "sidecar/job_channel.h"
#include "sidecar/job_registry.h"
#include "sidecar/jobs.h"
#include "sidecar/outbound.h"
#include "support/cancel_token.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quarvel::handlers {

// The mount point of the partition at `partition_index` in the disk's list; when it has none,
// one mount attempt and a fresh lookup.
std::expected<std::string, ipc::ErrorPayload> resolve_mount_point(platform::DiskPlatform& disks,
                                                                  const platform::DiskInfo& disk,
                                                                  std::string_view disk_id,
                                                                  std::uint32_t partition_index);

// Runs the whole job on the calling thread; ends after its last event, with the disk released.
void copy_content(const DiskCopyContentPayload& payload, platform::DiskPlatform& disks,
                  const CancelToken& token, sidecar::JobChannel& report);

// "disk.copyContent": takes the next "copy-" id; the job is registered.
sidecar::NewJob disk_copy_content(DiskCopyContentPayload payload,
                                  std::shared_ptr<platform::DiskPlatform> disks,
                                  std::shared_ptr<sidecar::JobRegistry> registry,
                                  sidecar::JobCounters& counters, const sidecar::OutboundSender& outbound);

}  // namespace quarvel::handlers
