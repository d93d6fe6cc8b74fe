/*
 * Names, dates and prunes the daily sidecar log files. parse_day turns the day part of a file name
 * back into a day number. window_day_names formats a run of days ending today. prune_old_logs
 * scans the logs folder, parses the day out of each matching name, and removes files dated before
 * a cutoff.
 */
#include "logfiles/daily_files.h"

#include "support/utc_time.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>
#include <system_error>

namespace quarvel::logfiles {

namespace {

namespace fs = std::filesystem;

// A piece of a day text: decimal digits with an optional leading "+", within 64 bits.
std::optional<std::int64_t> day_piece_number(std::string_view piece) {
  // std::from_chars takes no leading '+', so it is stripped here; a lone "+" then becomes empty
  // and is refused.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The end check refuses trailing text such as "12a", and ec catches values beyond 64 bits.
  if (ec != std::errc() || end != piece.data() + piece.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::string daily_log_name(std::string_view day) {
  return fmt::format("sidecar-{}.jsonl", day);
}

fs::path daily_log_path(const fs::path& user_data_dir, std::string_view day) {
  return user_data_dir / "logs" / utf8_path(daily_log_name(day));
}

std::string today_utc() {
  return format_day_name(unix_now_days());
}

std::int64_t parse_day(std::string_view text) {
  std::array<std::int64_t, 3> numbers{};
  std::size_t found = 0;
  for (;;) {
    std::size_t dash = text.find('-');
    // Pieces that are not numbers are skipped, not fatal: "x-2024-5-1" and "2024--05-01" both give
    // 2024, 5, 1.
    if (auto number = day_piece_number(text.substr(0, dash))) {
      numbers[found++] = *number;
      if (found == numbers.size()) break;
    }
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  // Returning 0 puts an unreadable name at 1970-01-01, before any cutoff a current date gives.
  if (found < numbers.size()) return 0;
  // A file name may carry any numbers: an absurd year gives some day number.
  return days_from_civil(numbers[0], numbers[1], numbers[2]);
}

std::vector<std::string> window_day_names(std::int64_t today, std::uint32_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  // For count 3 and day number D, the names are those of D-2, D-1 and D; a count of 0 gives an
  // empty list.
  for (std::uint32_t k = count; k > 0; --k) names.push_back(format_day_name(today - (k - 1)));
  return names;
}

void prune_old_logs(const fs::path& user_data_dir, std::uint32_t age_days) {
  prune_old_logs(user_data_dir, age_days, unix_now_days());
}

void prune_old_logs(const fs::path& user_data_dir, std::uint32_t age_days, std::int64_t today) {
  constexpr std::string_view kPrefix = "sidecar-";
  constexpr std::string_view kSuffix = ".jsonl";
  // With age_days 30 and today T, a file dated T-30 is kept and one dated T-31 is removed.
  const std::int64_t cutoff = today - static_cast<std::int64_t>(age_days);
  std::error_code ec;
  fs::directory_iterator it(user_data_dir / "logs", ec);
  if (ec) return;
  // The error_code overloads avoid exceptions; any iteration error ends the scan.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    std::string name = path_utf8(it->path().filename());
    if (!name.starts_with(kPrefix)) continue;
    std::string_view rest = std::string_view(name).substr(kPrefix.size());
    if (!rest.ends_with(kSuffix)) continue;
    rest.remove_suffix(kSuffix.size());
    if (parse_day(rest) >= cutoff) continue;
    // Files only: a folder of that name is not a log file.
    std::error_code status_ec;
    // If the status cannot be read, is_directory reports false and removal is still attempted.
    if (it->is_directory(status_ec)) continue;
    std::error_code ignored;
    // A failed removal is ignored and the scan goes on to the next entry.
    fs::remove(it->path(), ignored);
  }
}

}  // namespace quarvel::logfiles
