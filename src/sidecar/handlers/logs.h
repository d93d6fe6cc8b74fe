// "system.tailLogs" and "system.exportLogsZip" over the daily log files (logfiles/). Both run on
// the request loop's thread and log nothing.
#pragma once

#include "sidecar/handlers/logs_payloads.h"
#include "sidecar/handlers/reply.h"

#include <cstdint>
#include <filesystem>

namespace quarvel::handlers {

// "system.tailLogs": the first `limit` entries (default 500, and at least one) of one day's file
// at or above a level and after a timestamp, with a cursor for the next page.
Reply tail_logs(const TailLogsPayload& payload, const std::filesystem::path& user_data_dir);

// "system.exportLogsZip": writes "logs-export-<today>.zip" in the user-data folder with the
// redacted daily files of the last days (at most 30) and "metadata.json".
Reply export_logs_zip(const ExportLogsPayload& payload, const std::filesystem::path& user_data_dir);
// The same with today's day number given.
Reply export_logs_zip(const ExportLogsPayload& payload, const std::filesystem::path& user_data_dir,
                      std::int64_t today);

}  // namespace quarvel::handlers
