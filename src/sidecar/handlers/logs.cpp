#include "sidecar/handlers/logs.h"

#include "support/build_target.h"
#include "support/os_error.h"
#include "support/shared_file.h"

#include "ipc/log_entry.h"
#include "sidecar/handlers/logs_payloads.h"
#include "support/utc_time.h"
#include "support/utf8.h"
#include "support/zip_library.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

namespace quarvel::handlers {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kSidecarVersion = QUARVEL_VERSION;

// What the program was built for; "metadata.json" reports it.

constexpr std::size_t kTailBufferSize = 8192;
constexpr std::size_t kExportBufferSize = 1 << 16;
// In this order. The last two are the Windows ones as a JSON text writes them (each backslash
// doubled): the daily files are JSON lines, and the export is meant to be sent to others.
constexpr std::array<std::string_view, 7> kUserPathPrefixes = {
    "/Users/", "/home/", "/root/", "C:\\Users\\", "C:\\users\\", "C:\\\\Users\\\\", "C:\\\\users\\\\"};
constexpr std::string_view kUserPathReplacement = "<USER_PATH>";
constexpr std::string_view kMetadataEntryName = "metadata.json";
// 1980-01-01 00:00:00, the earliest DOS date: archives of the same logs are byte-identical.
constexpr zip_uint16_t kEntryDosDate = 0x0021;
constexpr zip_uint16_t kEntryDosTime = 0;

fs::path daily_log_path(const fs::path& user_data_dir, std::string_view day) {
  return user_data_dir / "logs" / utf8_path(fmt::format("sidecar-{}.jsonl", day));
}

// ---- Files ----------------------------------------------------------------------------------

// An export's archive is written first under ".logs-export-<today>-<random>.tmp" beside it, and
// libzip writes that one through a name of its own, "<that name>.<6 characters>".
constexpr std::string_view kExportTemporaryPrefix = ".logs-export-";
constexpr std::string_view kExportTemporaryMark = ".tmp";

// A name beside the archive that no other export uses; the archive is written there first.
fs::path temporary_archive_path(const fs::path& user_data_dir, std::string_view today) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return user_data_dir /
         utf8_path(fmt::format("{}{}-{:016x}{}", kExportTemporaryPrefix, today, rng(), kExportTemporaryMark));
}

bool is_export_temporary_name(std::string_view name) {
  if (!name.starts_with(kExportTemporaryPrefix)) return false;
  name.remove_prefix(kExportTemporaryPrefix.size());
  return name.ends_with(kExportTemporaryMark) || name.find(".tmp.") != std::string_view::npos;
}

// ---- Text -----------------------------------------------------------------------------------

bool ends_user_path(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0d) || cp == '"' || cp == '\'';
  return is_unicode_white_space(cp);
}

// Appends the redacted line to `out` in one pass. A user path runs from a prefix to the end of
// its word (up to white space, a double quote or an apostrophe), so each word is redacted on its
// own. Replacing each prefix in turn, all of its occurrences before the next prefix is looked
// for, leaves the word cut at the first occurrence of the first prefix in the list that has one;
// a later prefix then cuts it shorter only where its first occurrence ends before that cut
// ("/home/Users/x" keeps "/home", since "/Users/" is replaced before "/home/" is looked for).
// That is what this computes from where each prefix first occurs in the word.
void append_redacted(std::string_view text, std::string& out) {
  constexpr std::size_t kNone = std::string_view::npos;
  std::array<std::size_t, kUserPathPrefixes.size()> first;
  first.fill(kNone);
  bool found = false;
  std::size_t word_start = 0;
  auto end_word = [&](std::size_t word_end) {
    if (!found) {
      out.append(text.substr(word_start, word_end - word_start));
      return;
    }
    std::size_t cut = word_end;
    for (std::size_t k = 0; k < kUserPathPrefixes.size(); ++k) {
      if (first[k] != kNone && first[k] + kUserPathPrefixes[k].size() <= cut) cut = first[k];
    }
    out.append(text.substr(word_start, cut - word_start));
    out.append(kUserPathReplacement);
    first.fill(kNone);
    found = false;
  };

  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    char32_t cp = c;
    if (c >= 0x80) {
      cp = decode_code_point(text, i, len);
    } else if (c == '/' || c == 'C') {
      std::string_view rest = text.substr(i);
      for (std::size_t k = 0; k < kUserPathPrefixes.size(); ++k) {
        if (first[k] == kNone && rest.starts_with(kUserPathPrefixes[k])) {
          first[k] = i;
          found = true;
        }
      }
    }
    if (ends_user_path(cp)) {
      end_word(i);
      out.append(text.substr(i, len));
      word_start = i + len;
    }
    i += len;
  }
  end_word(text.size());
}

// A line source over text in memory.
BoundedLineReader::Source text_source(std::string_view text) {
  return [text](char* buffer, std::size_t size) mutable -> std::expected<std::size_t, std::error_code> {
    std::size_t n = std::min(size, text.size());
    std::memcpy(buffer, text.data(), n);
    text.remove_prefix(n);
    return n;
  };
}

// ---- Day numbers ----------------------------------------------------------------------------

// A piece of a day text: decimal digits with an optional leading "+", within 64 bits.
std::optional<std::int64_t> day_piece_number(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size() || value < 0) return std::nullopt;
  return value;
}

// days-from-civil in wrapping 64-bit arithmetic: a file name may carry any numbers, and an
// absurd year must give some day number rather than overflow.
std::int64_t wrapping_days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  auto add = [](std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
  };
  auto mul = [](std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
  };
  std::int64_t year = m <= 2 ? y - 1 : y;  // y >= 0 here
  std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  std::int64_t yoe = year - era * 400;
  std::int64_t doy = add(add(mul(153, m > 2 ? m - 3 : add(m, 9)), 2) / 5, add(d, -1));
  std::int64_t doe = add(yoe * 365 + yoe / 4 - yoe / 100, doy);
  return add(add(mul(146097, era), doe), -719468);
}

// ---- Tail -----------------------------------------------------------------------------------

// Only these letters upper-case into the ASCII letters a level name can hold: ASCII, dotless i
// (to I) and long s (to S). Other characters with ASCII upper-case forms expand to pairs (SS, FF,
// FI, FL, ST) that no level name contains, so leaving them as they are decides the same way.
std::string upper_case_for_level(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (text.substr(i, 2) == "\xC4\xB1") {
      out += 'I';
      ++i;
    } else if (text.substr(i, 2) == "\xC5\xBF") {
      out += 'S';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

log::Level tail_min_level(const std::optional<std::string>& level) {
  if (!level) return log::Level::Info;
  std::string upper = upper_case_for_level(*level);
  if (upper == "TRACE") return log::Level::Trace;
  if (upper == "DEBUG") return log::Level::Debug;
  if (upper == "WARN" || upper == "WARNING") return log::Level::Warn;
  if (upper == "ERROR") return log::Level::Error;
  return log::Level::Info;
}

bool is_plain_day_text(std::string_view day) {
  return std::all_of(day.begin(), day.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

// A quick look at a line before it is read as a LogEntry. Most lines of a tail are dropped by its
// filter, and reading each into a JSON tree costs many times what the file read costs; this finds
// the object's own "level" and "timestamp" members in one pass over the bytes, building nothing.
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

// A tail's entries written to text as they are read, so an answer of any size is held once, as
// the text that will be sent, and never as value trees.
struct TailPage {
  std::string text;  // the entries' JSON, comma separated
  std::size_t count = 0;
  std::string cursor;  // the last entry's timestamp

  void push_back(ipc::LogEntry&& entry) {
    const auto size = text.size();
    if (count > 0) text.push_back(',');
    // Entries come from lines checked to be UTF-8, so writing them cannot fail; one that did
    // would be left out whole.
    if (!ipc::write_log_entry(entry, text)) {
      text.resize(size);
      return;
    }
    ++count;
    cursor = std::move(entry.timestamp);
  }
  std::size_t size() const { return count; }
};

// Reads the file line by line and gathers the entries that pass, stopping at the limit or at the
// first line that cannot be read (a read error, bytes that are not UTF-8, a line past the bound).
void tail_file(SharedReadFile& file, const TailFilter& filter, TailPage& entries) {
  BoundedLineReader reader(file_source(file), kMaxLineBytes, kTailBufferSize);
  while (reader.next() == BoundedLineReader::Status::Line) {
    std::string_view line = reader.line();
    // Log files are mostly ASCII: the reader's check per buffer spares the per-line UTF-8 check.
    if (!reader.line_is_ascii() && !is_valid_utf8(line)) break;
    line = trim_unicode_whitespace(line);
    if (line.empty() || glance_line(line, filter) == Glance::Drop) continue;
    auto entry = read_tail_entry(line, filter);
    if (!entry) continue;
    entries.push_back(std::move(*entry));
    // Checked after the append, so a limit of 0 still yields the first entry.
    if (entries.size() >= filter.limit) break;
  }
}

// ---- Export ---------------------------------------------------------------------------------

// A day's file as it goes into the archive: its lines redacted and joined with "\n". The file is
// read a line at a time, so memory stays bounded whatever it holds.
class RedactedDayReader {
 public:
  enum class Status : std::uint8_t { Text, End, Unreadable, ReadError };

  // Reads at most `limit` bytes of the file.
  explicit RedactedDayReader(SharedReadFile file, std::size_t limit = std::numeric_limits<std::size_t>::max())
      : file_(std::move(file)),
        reader_(
            [this, left = limit](char* buffer,
                                 std::size_t size) mutable -> std::expected<std::size_t, std::error_code> {
              auto got = file_.read(buffer, std::min(size, left));
              if (got) {
                left -= *got;
                raw_size_ += *got;
              }
              return got;
            },
            kMaxLineBytes, kExportBufferSize) {}
  RedactedDayReader(const RedactedDayReader&) = delete;
  RedactedDayReader& operator=(const RedactedDayReader&) = delete;

  // Text: text() holds the next piece of the entry. Unreadable: a line is not UTF-8 or runs past
  // the bound.
  Status next() {
    text_.clear();
    switch (reader_.next()) {
      case BoundedLineReader::Status::Line: break;
      case BoundedLineReader::Status::End: return Status::End;
      case BoundedLineReader::Status::TooLong: return Status::Unreadable;
      case BoundedLineReader::Status::Error: return Status::ReadError;
    }
    std::string_view line = reader_.line();
    if (!reader_.line_is_ascii() && !is_valid_utf8(line)) return Status::Unreadable;
    if (!first_) text_ += '\n';
    first_ = false;
    append_redacted(line, text_);
    return Status::Text;
  }
  const std::string& text() const { return text_; }
  std::error_code error() const { return reader_.error(); }
  std::size_t raw_size() const { return raw_size_; }

 private:
  SharedReadFile file_;
  std::size_t raw_size_ = 0;
  BoundedLineReader reader_;
  std::string text_;
  bool first_ = true;
};

// What a day's file gives: how many bytes were read and the length of the entry's text.
struct DaySizes {
  std::size_t raw_size = 0;
  std::size_t text_size = 0;
};

// A missing, unreadable or non-UTF-8 file gives nothing: the day is left out.
std::optional<DaySizes> measure_day(const fs::path& path) {
  auto file = SharedReadFile::open(path);
  if (!file) return std::nullopt;
  RedactedDayReader day(std::move(*file));
  DaySizes sizes;
  for (;;) {
    switch (day.next()) {
      case RedactedDayReader::Status::Text: sizes.text_size += day.text().size(); continue;
      case RedactedDayReader::Status::End: sizes.raw_size = day.raw_size(); return sizes;
      case RedactedDayReader::Status::Unreadable:
      case RedactedDayReader::Status::ReadError: return std::nullopt;
    }
  }
}

// A day's archive entry. libzip reads every entry only when the archive is closed and needs its
// size up front (or it writes the entry in large-file form): when the entry is added the day's
// file is read once to decide whether it goes in and to learn its sizes; at close the same bytes
// are read again, up to the length measured, since the host only ever appends to its files.
class DayEntrySource {
 public:
  DayEntrySource(const ZipLibrary& zip, fs::path path, DaySizes sizes,
                 std::optional<std::string>& failure) noexcept
      : zip_(zip), path_(std::move(path)), sizes_(sizes), failure_(failure) {
    zip_.error_init(&error_);
  }
  ~DayEntrySource() { zip_.error_fini(&error_); }
  DayEntrySource(const DayEntrySource&) = delete;
  DayEntrySource& operator=(const DayEntrySource&) = delete;

  static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<DayEntrySource*>(state);
    try {
      return self->handle(data, len, cmd);
    } catch (...) {
      // Nothing may unwind through libzip.
      self->zip_.error_set(&self->error_, ZIP_ER_MEMORY, 0);
      return -1;
    }
  }

 private:
  zip_int64_t os_failure(std::error_code ec) {
    if (!failure_) failure_ = os_error_text(ec);
    zip_.error_set(&error_, ZIP_ER_READ, 0);
    return -1;
  }
  // Fewer bytes than before, or other ones: the file was replaced meanwhile.
  zip_int64_t changed() {
    zip_.error_set(&error_, ZIP_ER_CHANGED, 0);
    return -1;
  }

  zip_int64_t read(char* out, std::size_t len) {
    std::size_t written = 0;
    while (written < len) {
      if (piece_offset_ == day_->text().size()) {
        auto status = day_->next();
        piece_offset_ = 0;
        switch (status) {
          case RedactedDayReader::Status::Text: break;
          case RedactedDayReader::Status::End:
            if (produced_ != sizes_.text_size || day_->raw_size() != sizes_.raw_size) return changed();
            return static_cast<zip_int64_t>(written);
          case RedactedDayReader::Status::Unreadable: return changed();
          case RedactedDayReader::Status::ReadError: return os_failure(day_->error());
        }
        if (day_->text().size() > sizes_.text_size - produced_) return changed();
        produced_ += day_->text().size();
        continue;
      }
      std::size_t n = std::min(len - written, day_->text().size() - piece_offset_);
      std::memcpy(out + written, day_->text().data() + piece_offset_, n);
      piece_offset_ += n;
      written += n;
    }
    return static_cast<zip_int64_t>(written);
  }

  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN: {
        auto file = SharedReadFile::open(path_);
        if (!file) return os_failure(file.error());
        day_.emplace(std::move(*file), sizes_.raw_size);
        piece_offset_ = 0;
        produced_ = 0;
        return 0;
      }
      case ZIP_SOURCE_READ:
        return read(static_cast<char*>(data),
                    static_cast<std::size_t>(std::min<zip_uint64_t>(len, 1u << 30)));
      case ZIP_SOURCE_CLOSE: day_.reset(); return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_.stat_init(st);
        st->valid |= ZIP_STAT_SIZE;
        st->size = sizes_.text_size;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR: return zip_.error_to_data(&error_, data, len);
      case ZIP_SOURCE_FREE: delete this; return 0;
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_OPEN) |
               ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_READ) |
               ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_CLOSE) |
               ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_STAT) |
               ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ERROR) |
               ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_FREE);
      default: zip_.error_set(&error_, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }

  const ZipLibrary& zip_;
  fs::path path_;
  DaySizes sizes_;
  std::optional<std::string>& failure_;  // the first operating-system error met while closing
  zip_error_t error_;
  std::optional<RedactedDayReader> day_;
  std::size_t piece_offset_ = 0;  // within day_->text()
  std::size_t produced_ = 0;      // bytes of the entry's text made so far
};

std::string zip_open_error_text(const ZipLibrary& zip, int code) {
  zip_error_t error;
  zip.error_init_with_code(&error, code);
  std::string text = zip.error_strerror(&error);
  zip.error_fini(&error);
  return text;
}

// DEFLATE at libzip's default level, the fixed date, and no attributes of its own.
std::expected<void, std::string> set_entry_options(const ZipLibrary& zip, zip_t* archive, zip_int64_t index) {
  auto i = static_cast<zip_uint64_t>(index);
  if (zip.set_file_compression(archive, i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip.file_set_dostime(archive, i, kEntryDosTime, kEntryDosDate, 0) != 0 ||
      zip.file_set_external_attributes(archive, i, 0, ZIP_OPSYS_DOS, 0) != 0)
    return std::unexpected(std::string(zip.strerror(archive)));
  return {};
}

std::expected<void, std::string> add_day_entry(const ZipLibrary& zip, zip_t* archive,
                                               const fs::path& user_data_dir, std::string_view day,
                                               std::optional<std::string>& close_failure) {
  fs::path path = daily_log_path(user_data_dir, day);
  auto sizes = measure_day(path);
  // A day whose file is missing, unreadable or not UTF-8 is left out.
  if (!sizes) return {};
  auto* state = new DayEntrySource(zip, std::move(path), *sizes, close_failure);
  zip_source_t* source = zip.source_function(archive, &DayEntrySource::callback, state);
  if (!source) {
    delete state;
    return std::unexpected(std::string(zip.strerror(archive)));
  }
  std::string name = fmt::format("sidecar-{}.jsonl", day);
  zip_int64_t index = zip.file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip.source_free(source);  // frees the state
    return std::unexpected(std::string(zip.strerror(archive)));
  }
  return set_entry_options(zip, archive, index);
}

// The compact JSON of the export's description; keys in sorted order.
std::string export_metadata(const std::vector<std::string>& window, std::uint32_t count,
                            std::string_view today) {
  json meta = {
      {"arch", kTargetArch}, {"daysIncluded", window}, {"daysRequested", count},
      {"exportedAt", today}, {"os", kTargetOs},        {"sidecarVersion", kSidecarVersion},
  };
  return meta.dump();
}

// Writes the archive to `temp`, an empty file made for it.
std::expected<void, std::string> write_archive(const fs::path& temp, const fs::path& user_data_dir,
                                               const std::vector<std::string>& window,
                                               const std::string& metadata) {
  auto library = zip_library();
  if (!library) return std::unexpected(std::move(library.error()));
  const ZipLibrary& zip = **library;
  int open_error = 0;
  zip_t* archive = zip.open(path_utf8(temp).c_str(), ZIP_TRUNCATE, &open_error);
  if (!archive) return std::unexpected(zip_open_error_text(zip, open_error));
  // The day sources report here the operating-system error that made closing fail.
  std::optional<std::string> close_failure;
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    zip.discard(archive);
    return std::unexpected(std::move(message));
  };

  for (const std::string& day : window) {
    auto added = add_day_entry(zip, archive, user_data_dir, day, close_failure);
    if (!added) return fail(std::move(added.error()));
  }
  zip_source_t* source = zip.source_buffer(archive, metadata.data(), metadata.size(), 0);
  if (!source) return fail(zip.strerror(archive));
  zip_int64_t index =
      zip.file_add(archive, std::string(kMetadataEntryName).c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip.source_free(source);
    return fail(zip.strerror(archive));
  }
  if (auto options = set_entry_options(zip, archive, index); !options)
    return fail(std::move(options.error()));

  if (zip.close(archive) != 0) {
    std::string message = close_failure ? *close_failure : std::string(zip.strerror(archive));
    return fail(std::move(message));
  }
  return {};
}

}  // namespace

// ---- Public ---------------------------------------------------------------------------------

std::string today_utc() {
  return format_utc_timestamp(unix_now_seconds()).substr(0, 10);
}

std::int64_t parse_day(std::string_view text) {
  std::array<std::int64_t, 3> numbers{};
  std::size_t found = 0;
  for (;;) {
    std::size_t dash = text.find('-');
    if (auto number = day_piece_number(text.substr(0, dash))) {
      numbers[found++] = *number;
      if (found == numbers.size()) break;
    }
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  if (found < numbers.size()) return 0;
  return wrapping_days_from_civil(numbers[0], numbers[1], numbers[2]);
}

std::vector<std::string> window_day_names(std::int64_t today, std::uint32_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  for (std::uint32_t k = count; k > 0; --k) names.push_back(format_day_name(today - (k - 1)));
  return names;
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

std::string redact_user_paths(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  append_redacted(line, out);
  return out;
}

void remove_export_temporaries(const fs::path& user_data_dir) {
  std::error_code ec;
  fs::directory_iterator it(user_data_dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    if (!is_export_temporary_name(path_utf8(it->path().filename()))) continue;
    std::error_code status_ec;
    if (it->is_directory(status_ec)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

std::vector<std::string> redact_lines(std::string_view text) {
  std::vector<std::string> lines;
  BoundedLineReader reader(text_source(text), text.size());
  while (reader.next() == BoundedLineReader::Status::Line) lines.push_back(redact_user_paths(reader.line()));
  return lines;
}

void prune_old_logs(const fs::path& user_data_dir, std::uint32_t age_days) {
  prune_old_logs(user_data_dir, age_days, parse_day(today_utc()));
}

void prune_old_logs(const fs::path& user_data_dir, std::uint32_t age_days, std::int64_t today) {
  constexpr std::string_view kPrefix = "sidecar-";
  constexpr std::string_view kSuffix = ".jsonl";
  const std::int64_t cutoff = today - static_cast<std::int64_t>(age_days);
  std::error_code ec;
  fs::directory_iterator it(user_data_dir / "logs", ec);
  if (ec) return;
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
    if (it->is_directory(status_ec)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

Reply tail_logs(const TailLogsPayload& payload, const fs::path& user_data_dir) {
  std::string day = payload.day ? *payload.day : today_utc();
  TailFilter filter{tail_min_level(payload.level), payload.since, payload.limit.value_or(kDefaultTailLimit)};

  TailPage entries;
  // A day that could name another folder or file reads nothing.
  if (is_plain_day_text(day)) {
    if (auto file = SharedReadFile::open(daily_log_path(user_data_dir, day)))
      tail_file(*file, filter, entries);
  }

  // The answer's text is completed around the entries in place: {"cursor":..,"entries":[..]}.
  std::string result_head = R"({"cursor":)";
  if (entries.count == 0 || !ipc::write_json_string(result_head, entries.cursor)) result_head += "null";
  result_head += R"(,"entries":[)";
  std::string& text = entries.text;
  text.insert(0, result_head);
  text += "]}";
  return ResultText{std::move(text)};
}

Reply export_logs_zip(const ExportLogsPayload& payload, const fs::path& user_data_dir) {
  return export_logs_zip(payload, user_data_dir, parse_day(today_utc()));
}

Reply export_logs_zip(const ExportLogsPayload& payload, const fs::path& user_data_dir, std::int64_t today) {
  const std::string today_name = format_day_name(today);
  const fs::path output = user_data_dir / utf8_path(fmt::format("logs-export-{}.zip", today_name));

  // The archive is written under a temporary name and renamed over the output only when
  // complete, so a failed export never leaves a partial archive and keeps an earlier one whole.
  const fs::path temp = temporary_archive_path(user_data_dir, today_name);
  if (auto created = create_new_file(temp); !created) return internal_error(os_error_text(created.error()));

  const std::uint32_t count = std::min(payload.days, kMaxExportDays);
  const std::vector<std::string> window = window_day_names(today, count);
  const std::string metadata = export_metadata(window, count, today_name);

  std::error_code ec;
  if (auto written = write_archive(temp, user_data_dir, window, metadata); !written) {
    fs::remove(temp, ec);
    return internal_error(std::move(written.error()));
  }
  fs::rename(temp, output, ec);  // replaces an existing archive on every system
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return internal_error(os_error_text(ec));
  }
  return json{{"outputPath", path_utf8(output)}};
}

}  // namespace quarvel::handlers
