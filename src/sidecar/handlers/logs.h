// The daily log files the host keeps in "<user data>/logs/sidecar-YYYY-MM-DD.jsonl" (one LogEntry
// per line). This process never writes them: it prunes old ones at start-up, tails one day for
// "system.tailLogs" and packs the last days, with user paths redacted, for "system.exportLogsZip".
// Everything runs on the request loop's thread and logs nothing.
#pragma once

#include "ipc/log_entry.h"
#include "sidecar/handlers/logs_payloads.h"
#include "sidecar/handlers/reply.h"
#include "support/log.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::handlers {

// Start-up deletes daily files older than this.
inline constexpr std::uint32_t kLogAgeLimitDays = 30;
inline constexpr std::size_t kDefaultTailLimit = 500;
inline constexpr std::uint32_t kMaxExportDays = 30;

// The current UTC date as YYYY-MM-DD.
std::string today_utc();

// Day number (days since 1970-01-01) of a "Y-M-D" text. The text is split at every "-" and the
// first three pieces that are whole decimal numbers (an optional leading "+") are taken as year,
// month and day, unchecked (2024-02-30 is 2024-03-01); fewer than three give 0.
std::int64_t parse_day(std::string_view text);

// The `count` day names ending with `today`, oldest first.
std::vector<std::string> window_day_names(std::int64_t today, std::uint32_t count);

// Replaces every path under a user folder ("/Users/", "/home/", "/root/", "C:\Users\",
// "C:\users\", and the last two with each backslash doubled as JSON text writes them;
// case-sensitive) up to the next white space, double quote or apostrophe with "<USER_PATH>". The
// prefixes are taken in that order, each one's occurrences all replaced before the next one is
// looked for; the work is one pass over the line.
std::string redact_user_paths(std::string_view line);

// The text's lines ("\n" or "\r\n" ends; no empty line after a final "\n"), each redacted.
std::vector<std::string> redact_lines(std::string_view text);

// Deletes "logs/sidecar-<day>.jsonl" files whose day is more than `age_days` before today (an
// unreadable day counts as 1970-01-01). Never fails; every error is ignored.
void prune_old_logs(const std::filesystem::path& user_data_dir, std::uint32_t age_days);
// The same with today's day number given.
void prune_old_logs(const std::filesystem::path& user_data_dir, std::uint32_t age_days, std::int64_t today);

// Deletes what exports killed before they finished left behind: their temporary archives in the
// user-data folder. Never fails; every error is ignored.
void remove_export_temporaries(const std::filesystem::path& user_data_dir);

// A tail's filter: the lowest level kept, the timestamp the entries must come after, and how many
// entries it gathers.
struct TailFilter {
  log::Level min_level;
  std::optional<std::string> since;
  std::size_t limit;
};

// A quick look at a line before it is read as a LogEntry: Drop only where the full read
// (`read_tail_entry`) would drop the line too.
enum class Glance : std::uint8_t { Drop, Read };
Glance glance_line(std::string_view line, const TailFilter& filter);

// The entry a tail keeps from one line (trimmed), or none: no LogEntry, or one the filter drops.
std::optional<ipc::LogEntry> read_tail_entry(std::string_view line, const TailFilter& filter);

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
