// The daily log files the host keeps in "<user data>/logs/sidecar-YYYY-MM-DD.jsonl" (one LogEntry
// per line). This process never writes them: it prunes old ones at start-up, tails one day
// (logfiles/tail.h) and packs the last days, with user paths redacted (logfiles/export.h).
// Nothing here logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::logfiles {

// Start-up deletes daily files older than this.
inline constexpr std::uint32_t kLogAgeLimitDays = 30;

// "sidecar-<day>.jsonl", the day's file name in the logs folder and in an export.
std::string daily_log_name(std::string_view day);
std::filesystem::path daily_log_path(const std::filesystem::path& user_data_dir, std::string_view day);

// The current UTC date as YYYY-MM-DD.
std::string today_utc();

// Day number (days since 1970-01-01) of a "Y-M-D" text. The text is split at every "-" and the
// first three pieces that are whole decimal numbers (an optional leading "+") are taken as year,
// month and day, unchecked (2024-02-30 is 2024-03-01); fewer than three give 0.
std::int64_t parse_day(std::string_view text);

// The `count` day names ending with `today`, oldest first.
std::vector<std::string> window_day_names(std::int64_t today, std::uint32_t count);

// Deletes "logs/sidecar-<day>.jsonl" files whose day is more than `age_days` before today (an
// unreadable day counts as 1970-01-01). Never fails; every error is ignored.
void prune_old_logs(const std::filesystem::path& user_data_dir, std::uint32_t age_days);
// The same with today's day number given.
void prune_old_logs(const std::filesystem::path& user_data_dir, std::uint32_t age_days, std::int64_t today);

}  // namespace quarvel::logfiles
