// The unelevated half of card preparation: it starts an elevated copy of this executable, hands
// it one job over a private pipe and reads its report lines until "done" or "failed".
#pragma once

#include "ipc/sd_plan.h"
#include "platform/elevated/protocol.h"
#include "platform/platform_error.h"
#include "platform/records.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quarvel::platform {

// How long a helper may take to end: by itself after its last line, and again after it was told
// to end (the system ends a process only once its pending device I/O has completed).
inline constexpr std::chrono::milliseconds kHelperExitWait = std::chrono::seconds(30);

// The base of the FAT volume serial numbers of a prepared card (the letters "QUAR"); partition i
// gets kVolumeIdBase + i.
inline constexpr std::uint32_t kVolumeIdBase = 0x51554152;

struct ElevatedTimings {
  // From the launch (after the elevation prompt was answered) until the helper has opened the pipe.
  std::chrono::milliseconds connect{std::chrono::seconds(60)};
  // The longest silence between two of the helper's lines; formatting a large card writes for
  // minutes between its phase lines.
  std::chrono::milliseconds idle{std::chrono::minutes(15)};
  // The wait for the helper to end by itself after its last line, and again after it was ended.
  std::chrono::milliseconds exit{kHelperExitWait};
};

// fs "fat16"/"fat32", the byte count or none for the rest of the disk, the cluster size, the
// label or the empty text.
ElevatedSpec elevated_spec_from_plan(const ipc::SdPartitionSpec& spec);

// The job for a disk as just listed. The identity hash sent is the host's, so the helper
// refuses a disk that is not the one the host saw.
ElevatedPrepareJob build_prepare_job(const DiskInfo& disk, const ipc::SdPlan& plan,
                                     std::string_view expected_identity_hash);

// "\\.\pipe\quarvel-elev-<pid>-<16 random hex digits>": the random part keeps anyone from
// creating the name before us.
std::expected<std::string, PlatformError> elevated_pipe_name(std::uint32_t pid);

// The error for a helper's "failed" line.
PlatformError map_helper_failure(std::string_view disk_id, std::string_view code, std::string_view message);

using ElevatedEventSink = std::function<void(const ElevatedEvent&)>;

// The whole conversation, blocking: pipe, launch, connection of the launched helper and no one
// else, job line, event lines (each passed to `on_event`), until "done" (success) or "failed".
// It returns only once the helper has ended (a helper given up on is ended first), so the
// disk's lock, held by the caller, outlasts every device step of the helper.
PlatformResult<void> launch_elevated_prepare(const std::string& pipe_name, const ElevatedPrepareJob& job,
                                             const ElevatedEventSink& on_event,
                                             const ElevatedTimings& timings = {});

}  // namespace quarvel::platform
