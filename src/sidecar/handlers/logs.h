// "system.tailLogs" and "system.exportLogsZip" over the daily log files (logfiles/). Both run on
// the request loop's thread and log nothing.
#pragma once

#include "ipc/message.h"

#include <cstdint>
#include <filesystem>

namespace quarvel::handlers {

// "system.tailLogs": the first `limit` entries (default 500, and at least one) of one day's file
// at or above a level and after a timestamp, with a cursor for the next page.
ipc::IpcMessage tail_logs(const ipc::Request& request, const std::filesystem::path& user_data_dir);

// "system.exportLogsZip": writes "logs-export-<today>.zip" in the user-data folder with the
// redacted daily files of the last days (at most 30) and "metadata.json".
ipc::IpcMessage export_logs_zip(const ipc::Request& request, const std::filesystem::path& user_data_dir);
// The same with today's day number given.
ipc::IpcMessage export_logs_zip(const ipc::Request& request, const std::filesystem::path& user_data_dir,
                                std::int64_t today);

}  // namespace quarvel::handlers
