#include "logfiles/tail.h"

#include "logfiles/daily_files.h"
#include "support/ascii_case.h"
#include "support/shared_file.h"
#include "support/utf8.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace quarvel::logfiles {

namespace {

constexpr std::size_t kTailBufferSize = 8192;

// Only these letters upper-case into the ASCII letters a level name can hold: ASCII, dotless i
// (to I) and long s (to S). Other characters with ASCII upper-case forms expand to pairs (SS, FF,
// FI, FL, ST) that no level name contains, so leaving them as they are decides the same way.
std::string upper_case_for_level(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "\xC4\xB1") {
      out += 'I';
      ++i;
    } else if (text.substr(i, 2) == "\xC5\xBF") {
      out += 'S';
      ++i;
    } else {
      out += ascii_upper(text[i]);
    }
  }
  return out;
}

bool is_plain_day_text(std::string_view day) {
  return std::all_of(day.begin(), day.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

// Most lines of a tail are dropped by its filter, and reading each into a JSON tree costs many
// times what the file read costs; the glance finds the object's own "level" and "timestamp"
// members in one pass over the bytes, building nothing.
//
// It answers Drop only for a line that the filter would drop were it a LogEntry; a line that is no
// LogEntry is dropped by the full read as well, so the answer can never differ. On valid JSON the
// look is exact: a quote ends a string unless a backslash escapes it, only the top object's keys
// are looked at, and a valid entry names each key once. Anything unusual (the array form, a level
// written as an object, an escape in a key or in a text compared) gets Read.
class LineGlance {
 public:
  explicit LineGlance(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  Glance run(const TailFilter& filter);

 private:
  static bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skip_space() {
    while (p_ < end_ && is_json_space(*p_)) ++p_;
  }
  bool at(char c) const { return p_ < end_ && *p_ == c; }
  // At an opening quote: moves past the closing one. `text` is the raw content; `escaped` tells
  // whether it holds a backslash. False when the text ends first.
  bool string(std::string_view& text, bool& escaped);
  bool skip_string() {
    std::string_view text;
    bool escaped = false;
    return string(text, escaped);
  }
  // Moves past one value of any kind, without checking it.
  bool skip_value();

  const char* p_;
  const char* end_;
};

// Key and level-name comparisons of fixed, short texts, inlined.
template <std::size_t N>
bool equals(std::string_view text, const char (&literal)[N]) {
  if (text.size() != N - 1) return false;
  for (std::size_t i = 0; i < N - 1; ++i)
    if (text[i] != literal[i]) return false;
  return true;
}

std::optional<log::Level> level_by_exact_name(std::string_view text) {
  if (equals(text, "INFO")) return log::Level::Info;
  if (equals(text, "DEBUG")) return log::Level::Debug;
  if (equals(text, "WARN")) return log::Level::Warn;
  if (equals(text, "ERROR")) return log::Level::Error;
  if (equals(text, "TRACE")) return log::Level::Trace;
  return std::nullopt;
}

// The next quote or backslash at or after p, else end; eight bytes at a time, since string
// contents are most of a line.
const char* find_quote_or_backslash(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    std::uint64_t quote = word ^ (kOnes * '"');
    std::uint64_t backslash = word ^ (kOnes * '\\');
    // A byte of each is zero where the word holds that character; the lowest flag is exact.
    std::uint64_t found = ((quote - kOnes) & ~quote & kHighs) | ((backslash - kOnes) & ~backslash & kHighs);
    if constexpr (std::endian::native == std::endian::little) {
      if (found) return p + std::countr_zero(found) / 8;
    } else {
      if (found) break;
    }
    p += 8;
  }
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

bool LineGlance::string(std::string_view& text, bool& escaped) {
  const char* start = ++p_;
  escaped = false;
  for (;;) {
    p_ = find_quote_or_backslash(p_, end_);
    if (p_ >= end_) return false;
    if (*p_ == '"') break;
    escaped = true;
    p_ += 2;  // the backslash and the character it escapes
  }
  text = std::string_view(start, static_cast<std::size_t>(p_ - start));
  ++p_;
  return true;
}

bool LineGlance::skip_value() {
  if (at('"')) return skip_string();
  if (at('{') || at('[')) {
    std::size_t depth = 0;
    while (p_ < end_) {
      char c = *p_;
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++p_;
          return true;
        }
      }
      ++p_;
    }
    return false;
  }
  while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && !is_json_space(*p_)) ++p_;
  return true;
}

Glance LineGlance::run(const TailFilter& filter) {
  skip_space();
  if (!at('{')) return Glance::Read;
  ++p_;
  bool need_level = true;
  bool need_timestamp = filter.since.has_value();
  for (;;) {
    skip_space();
    if (!at('"')) return Glance::Read;
    std::string_view key;
    bool escaped = false;
    if (!string(key, escaped) || escaped) return Glance::Read;
    skip_space();
    if (!at(':')) return Glance::Read;
    ++p_;
    skip_space();
    if (need_level && equals(key, "level")) {
      std::string_view text;
      if (!at('"') || !string(text, escaped) || escaped) return Glance::Read;
      auto level = level_by_exact_name(text);
      // No level name: no entry either.
      if (!level || *level < filter.min_level) return Glance::Drop;
      need_level = false;
    } else if (need_timestamp && equals(key, "timestamp")) {
      std::string_view text;
      if (!at('"') || !string(text, escaped) || escaped) return Glance::Read;
      if (!(text > std::string_view(*filter.since))) return Glance::Drop;
      need_timestamp = false;
    } else if (!skip_value()) {
      return Glance::Read;
    }
    if (!need_level && !need_timestamp) return Glance::Read;
    skip_space();
    if (!at(',')) return Glance::Read;
    ++p_;
  }
}

void append_entry(TailPage& page, ipc::LogEntry&& entry) {
  const auto size = page.text.size();
  if (page.count > 0) page.text.push_back(',');
  // Entries come from lines checked to be UTF-8, so writing them cannot fail; one that did would
  // be left out whole.
  if (!ipc::write_log_entry(entry, page.text)) {
    page.text.resize(size);
    return;
  }
  ++page.count;
  page.cursor = std::move(entry.timestamp);
}

// Reads the file line by line and gathers the entries that pass, stopping at the limit or at the
// first line that cannot be read.
void tail_file(SharedReadFile& file, const TailFilter& filter, TailPage& page) {
  BoundedLineReader reader(file_source(file), kMaxLineBytes, kTailBufferSize);
  while (reader.next() == BoundedLineReader::Status::Line) {
    std::string_view line = reader.line();
    // Log files are mostly ASCII: the reader's check per buffer spares the per-line UTF-8 check.
    if (!reader.line_is_ascii() && !is_valid_utf8(line)) break;
    line = trim_unicode_whitespace(line);
    if (line.empty() || glance_line(line, filter) == Glance::Drop) continue;
    auto entry = read_tail_entry(line, filter);
    if (!entry) continue;
    append_entry(page, std::move(*entry));
    // Checked after the append, so a limit of 0 still yields the first entry.
    if (page.count >= filter.limit) break;
  }
}

}  // namespace

log::Level tail_min_level(const std::optional<std::string>& level) {
  if (!level) return log::Level::Info;
  std::string upper = upper_case_for_level(*level);
  if (upper == "TRACE") return log::Level::Trace;
  if (upper == "DEBUG") return log::Level::Debug;
  if (upper == "WARN" || upper == "WARNING") return log::Level::Warn;
  if (upper == "ERROR") return log::Level::Error;
  return log::Level::Info;
}

Glance glance_line(std::string_view line, const TailFilter& filter) {
  return LineGlance(line).run(filter);
}

std::optional<ipc::LogEntry> read_tail_entry(std::string_view line, const TailFilter& filter) {
  auto entry = ipc::deserialize_log_entry(line);
  if (!entry) return std::nullopt;
  if (entry->level < filter.min_level) return std::nullopt;
  if (filter.since && !(entry->timestamp > *filter.since)) return std::nullopt;
  return std::move(*entry);
}

TailPage tail_day(const std::filesystem::path& user_data_dir, std::string_view day,
                  const TailFilter& filter) {
  TailPage page;
  // A day that could name another folder or file reads nothing.
  if (is_plain_day_text(day)) {
    if (auto file = SharedReadFile::open(daily_log_path(user_data_dir, day))) tail_file(*file, filter, page);
  }
  return page;
}

}  // namespace quarvel::logfiles
