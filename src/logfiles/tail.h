// Reading one day's log file back as entries, a page at a time.
#pragma once

#include "ipc/log_entry.h"
#include "support/log.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::logfiles {

inline constexpr std::size_t kDefaultTailLimit = 500;

// A tail's filter: the lowest level kept, the timestamp the entries must come after, and how many
// entries it gathers.
struct TailFilter {
  log::Level min_level;
  std::optional<std::string> since;
  std::size_t limit;
};

// The lowest level a tail keeps, by a name in any case ("WARNING" for WARN); none or an unknown
// name keeps INFO and up.
log::Level tail_min_level(const std::optional<std::string>& level);

// A quick look at a line before it is read as a LogEntry: Drop only where the full read
// (`read_tail_entry`) would drop the line too.
enum class Glance : std::uint8_t { Drop, Read };
Glance glance_line(std::string_view line, const TailFilter& filter);

// The entry a tail keeps from one line (trimmed), or none: no LogEntry, or one the filter drops.
std::optional<ipc::LogEntry> read_tail_entry(std::string_view line, const TailFilter& filter);

// A tail's entries written to text as they are read, so an answer of any size is held once, as
// the text that will be sent, and never as value trees.
struct TailPage {
  std::string text;  // the entries' compact JSON, comma separated
  std::size_t count = 0;
  std::string cursor;  // the last entry's timestamp
};

// The first `filter.limit` entries (and at least one) of `day`'s file that pass the filter. The
// read stops at the first line that cannot be read (a read error, bytes that are not UTF-8, a line
// past the bound); a missing file, or a day that could name another folder or file, reads nothing.
TailPage tail_day(const std::filesystem::path& user_data_dir, std::string_view day, const TailFilter& filter);

}  // namespace quarvel::logfiles
