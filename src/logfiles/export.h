// An archive of the last days' log files, user paths redacted, for sending to others.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace quarvel::logfiles {

inline constexpr std::uint32_t kMaxExportDays = 30;

// Writes "logs-export-<today>.zip" in the user-data folder, replacing one of that name: the
// redacted daily files of the last `days` days (at most 30) that can be read, oldest first, then
// "metadata.json". Gives the archive's path, or the error's text; a failed export leaves no file
// behind and an earlier archive whole.
std::expected<std::filesystem::path, std::string> export_logs(const std::filesystem::path& user_data_dir,
                                                              std::uint32_t days, std::int64_t today);

// Deletes what exports killed before they finished left behind: their temporary archives in the
// user-data folder. Never fails; every error is ignored.
void remove_export_temporaries(const std::filesystem::path& user_data_dir);

}  // namespace quarvel::logfiles
