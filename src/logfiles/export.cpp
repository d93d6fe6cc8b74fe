#include "logfiles/export.h"

#include "logfiles/daily_files.h"
#include "logfiles/redaction.h"
#include "support/build_target.h"
#include "support/os_error.h"
#include "support/shared_file.h"
#include "support/utc_time.h"
#include "support/utf8.h"
#include "support/zip_library.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quarvel::logfiles {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kSidecarVersion = QUARVEL_VERSION;
constexpr std::size_t kExportBufferSize = 1 << 16;
constexpr std::string_view kMetadataEntryName = "metadata.json";
// 1980-01-01 00:00:00, the earliest DOS date: archives of the same logs are byte-identical.
constexpr zip_uint16_t kEntryDosDate = 0x0021;
constexpr zip_uint16_t kEntryDosTime = 0;

// An export's archive is written first under ".logs-export-<today>-<random>.tmp" beside it, and
// libzip writes that one through a name of its own, "<that name>.<6 characters>".
constexpr std::string_view kExportTemporaryPrefix = ".logs-export-";
constexpr std::string_view kExportTemporaryMark = ".tmp";

// A name beside the archive that no other export uses.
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
  std::string name = daily_log_name(day);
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

std::expected<fs::path, std::string> export_logs(const fs::path& user_data_dir, std::uint32_t days,
                                                 std::int64_t today) {
  const std::string today_name = format_day_name(today);
  fs::path output = user_data_dir / utf8_path(fmt::format("logs-export-{}.zip", today_name));

  // The archive is written under a temporary name and renamed over the output only when
  // complete, so a failed export never leaves a partial archive and keeps an earlier one whole.
  const fs::path temp = temporary_archive_path(user_data_dir, today_name);
  if (auto created = create_new_file(temp); !created) return std::unexpected(os_error_text(created.error()));

  const std::uint32_t count = std::min(days, kMaxExportDays);
  const std::vector<std::string> window = window_day_names(today, count);
  const std::string metadata = export_metadata(window, count, today_name);

  std::error_code ec;
  if (auto written = write_archive(temp, user_data_dir, window, metadata); !written) {
    fs::remove(temp, ec);
    return std::unexpected(std::move(written.error()));
  }
  fs::rename(temp, output, ec);  // replaces an existing archive on every system
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(os_error_text(ec));
  }
  return output;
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

}  // namespace quarvel::logfiles
