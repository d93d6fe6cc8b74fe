#include "platform/content/extract.h"

#include "platform/os/os.h"
#include "support/ascii_case.h"
#include "support/os_error.h"
#include "support/shared_file.h"
#include "support/utf8.h"
#include "support/zip_library.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_set>
namespace quarvel::platform {

namespace {

// Large enough that system calls do not dominate (with 8 KiB the benchmark's 200 MiB took 1.5 s
// instead of 1.1 s), small enough for any thread's stack.
constexpr std::size_t kCopyBufferBytes = 65536;

// ---- Names -------------------------------------------------------------------------------------

// Windows opens the device, not a file, for these names, whatever extension follows them.
bool is_device_name(std::string_view component) {
  auto base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (ascii_iequals(base, device)) return true;
  if (base.size() < 4) return false;
  auto stem = base.substr(0, 3);
  if (!ascii_iequals(stem, "COM") && !ascii_iequals(stem, "LPT")) return false;
  auto digit = base.substr(3);
  // 1 to 9, and the superscript digits Windows also reads as port numbers.
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

bool is_control(unsigned char byte) {
  return byte < 0x20 || byte == 0x7F;
}

bool is_safe_component(std::string_view component) {
  if (component == "..") return false;
  for (char c : component) {
    if (is_control(static_cast<unsigned char>(c)) || c == ':' || c == '<' || c == '>' || c == '"' ||
        c == '|' || c == '?' || c == '*')
      return false;
  }
  if (component.back() == '.' || component.back() == ' ') return false;
  return !is_device_name(component);
}

// ---- Errors ------------------------------------------------------------------------------------

// The archive is read with the C library on every system, so its errors are errno values.
IoCause io_cause_of_host(const std::error_code& ec) {
  if (ec == std::errc::no_space_on_device) return IoCause::NoSpace;
#ifdef EDQUOT
  if (ec.value() == EDQUOT && ec.category() == std::system_category()) return IoCause::NoSpace;
#endif
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return IoCause::PermissionDenied;
  return IoCause::Other;
}

ExtractError host_failure(const std::error_code& ec) {
  return ExtractError::io(io_cause_of_host(ec), os_error_text(ec));
}

ExtractError volume_failure(const os::OsError& error) {
  return ExtractError::io(io_cause_of_win32(error.code), error.text());
}

// The reader's display text for one of its error codes.
std::string zip_error_text(const ZipLibrary& zip, int code) {
  zip_error_t error;
  zip.error_init_with_code(&error, code);
  std::string detail = zip.error_strerror(&error);
  zip.error_fini(&error);
  switch (code) {
    case ZIP_ER_SEEK:
    case ZIP_ER_READ:
    case ZIP_ER_OPEN:
    case ZIP_ER_TELL:
    case ZIP_ER_MEMORY: return "i/o error: " + detail;
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD: return "unsupported Zip archive: " + detail;
    default: return "invalid Zip archive: " + detail;
  }
}

// ---- The archive file --------------------------------------------------------------------------

// Opens a regular file for reading without ever waiting: a FIFO or a device named by the host
// is refused instead of blocking the job. Its size comes with it.
std::expected<std::pair<ReadStream, std::uint64_t>, ExtractError> open_regular_file(std::string_view source) {
  auto path = host_path(source);
  if (!path) return std::unexpected(ExtractError::io(IoCause::Other, path.error()));
  auto opened = open_read_stream(*path);
  if (!opened) return std::unexpected(host_failure(opened.error()));
  return std::move(*opened);
}

std::uint64_t le(const unsigned char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// Where the archive's end record puts its directory, and the entries it declares there.
struct DirectoryExtent {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  std::uint64_t offset = 0;
};

// The directory the archive's end record declares, checked before the reader builds its
// directory from it: past kMaxArchiveEntries, or more entries than the directory's bytes can
// hold (46 bytes at least each), the archive is refused. None for an archive without an end
// record: it is left to the reader, which refuses it in its own words.
std::expected<std::optional<DirectoryExtent>, ExtractError> declared_directory(std::FILE* file,
                                                                               std::uint64_t size) {
  constexpr std::uint64_t kEndRecord = 22;
  constexpr std::uint64_t kMaxComment = 65535;
  constexpr std::uint64_t kMinDirectoryRecord = 46;
  auto tail_size = std::min(size, kEndRecord + kMaxComment);
  std::vector<unsigned char> tail(static_cast<std::size_t>(tail_size));
  if (tail.empty() || !seek_stream(file, size - tail_size) ||
      std::fread(tail.data(), 1, tail.size(), file) != tail.size())
    return std::nullopt;
  std::optional<std::size_t> end;
  for (std::size_t i = tail.size() >= kEndRecord ? tail.size() - kEndRecord + 1 : 0; i-- > 0;)
    if (tail[i] == 'P' && tail[i + 1] == 'K' && tail[i + 2] == 5 && tail[i + 3] == 6) {
      end = i;
      break;
    }
  if (!end) return std::nullopt;
  std::uint64_t entries = le(&tail[*end + 10], 2);
  std::uint64_t directory_bytes = le(&tail[*end + 12], 4);
  std::uint64_t directory_offset = le(&tail[*end + 16], 4);
  bool zip64 = entries == 0xFFFF || directory_bytes == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF;
  if (zip64 && *end >= 20 && tail[*end - 20] == 'P' && tail[*end - 19] == 'K' && tail[*end - 18] == 6 &&
      tail[*end - 17] == 7) {
    std::array<unsigned char, 56> record{};
    std::uint64_t at = le(&tail[*end - 20 + 8], 8);
    if (size >= record.size() && at <= size - record.size() && seek_stream(file, at) &&
        std::fread(record.data(), 1, record.size(), file) == record.size() && record[0] == 'P' &&
        record[1] == 'K' && record[2] == 6 && record[3] == 6) {
      entries = le(&record[32], 8);
      directory_bytes = le(&record[40], 8);
      directory_offset = le(&record[48], 8);
    }
  }
  if (entries > kMaxArchiveEntries)
    return std::unexpected(ExtractError::zip(
        fmt::format("unsupported Zip archive: {} entries, more than the {} an archive may hold", entries,
                    kMaxArchiveEntries)));
  if (entries > directory_bytes / kMinDirectoryRecord || directory_bytes > size)
    return std::unexpected(ExtractError::zip(fmt::format(
        "invalid Zip archive: {} entries do not fit a directory of {} bytes", entries, directory_bytes)));
  return DirectoryExtent{entries, directory_bytes, directory_offset};
}

// The reader hides what some entry names hold: it reads a NUL in a name as a space, and it
// refuses the whole archive when a name flagged as UTF-8 holds a control byte. It is served the
// archive with every name that holds a NUL or control byte made plain: the name's first NUL
// reads as 0x01 and its UTF-8 flag is cleared. The name keeps a control byte, so its entry is
// skipped as unsafe, and the other entries extract. Only the directory's records are changed:
// the reader never opens a skipped entry's own header.
struct BytePatch {
  std::uint64_t at = 0;
  unsigned char value = 0;
};

// The patches for the directory's records, in file order; at most two a record.
std::vector<BytePatch> name_patches(std::FILE* file, std::uint64_t size, const DirectoryExtent& directory) {
  constexpr std::uint64_t kRecord = 46;
  constexpr unsigned char kUtf8Flag = 0x08;  // bit 11 of the flags, in their second byte
  std::vector<BytePatch> patches;
  if (directory.offset > size || directory.bytes > size - directory.offset) return patches;
  const std::uint64_t end = directory.offset + directory.bytes;
  std::array<unsigned char, kRecord> record{};
  std::vector<unsigned char> name;
  std::uint64_t at = directory.offset;
  for (std::uint64_t i = 0; i < directory.entries && end - at >= kRecord; ++i) {
    if (!seek_stream(file, at) || std::fread(record.data(), 1, record.size(), file) != record.size() ||
        record[0] != 'P' || record[1] != 'K' || record[2] != 1 || record[3] != 2)
      break;
    std::uint64_t name_bytes = le(&record[28], 2);
    std::uint64_t length = kRecord + name_bytes + le(&record[30], 2) + le(&record[32], 2);
    if (length > end - at) break;
    name.resize(static_cast<std::size_t>(name_bytes));
    if (std::fread(name.data(), 1, name.size(), file) != name.size()) break;
    if (std::any_of(name.begin(), name.end(), is_control)) {
      if (record[9] & kUtf8Flag)
        patches.push_back({at + 9, static_cast<unsigned char>(record[9] & ~kUtf8Flag)});
      if (auto nul = std::find(name.begin(), name.end(), 0); nul != name.end())
        patches.push_back({at + kRecord + static_cast<std::uint64_t>(nul - name.begin()), 0x01});
    }
    at += length;
  }
  return patches;
}

// The archive file as the reader sees it: its bytes with the name patches applied. The reader
// asks for a few KiB at a time and moves back and forth between an entry's header and its data,
// so the file is read in large blocks, in order, and the reader is served from the block it is in.
class PatchedArchiveSource {
 public:
  PatchedArchiveSource(const ZipLibrary& zip, ReadStream file, std::uint64_t size,
                       std::vector<BytePatch> patches)
      : zip_(zip), file_(std::move(file)), size_(size), patches_(std::move(patches)) {
    zip_.error_init(&error_);
  }
  ~PatchedArchiveSource() { zip_.error_fini(&error_); }
  PatchedArchiveSource(const PatchedArchiveSource&) = delete;
  PatchedArchiveSource& operator=(const PatchedArchiveSource&) = delete;

  static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<PatchedArchiveSource*>(state)->handle(data, len, cmd);
  }

 private:
  static constexpr std::uint64_t kBlockBytes = std::uint64_t{1} << 20;

  // Reads the block that starts at the reader's position, patched.
  bool fill() {
    if (!block_) {
      block_capacity_ = static_cast<std::size_t>(std::min(kBlockBytes, size_));
      block_ = std::make_unique_for_overwrite<unsigned char[]>(block_capacity_);
    }
    block_bytes_ = 0;
    if (file_at_ != position_ && !seek_stream(file_.get(), position_)) {
      file_at_.reset();
      zip_.error_set(&error_, ZIP_ER_SEEK, errno);
      return false;
    }
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block_capacity_, size_ - position_));
    auto got = std::fread(block_.get(), 1, want, file_.get());
    if (got < want && std::ferror(file_.get())) {
      file_at_.reset();
      zip_.error_set(&error_, ZIP_ER_READ, errno);
      return false;
    }
    auto first = std::lower_bound(patches_.begin(), patches_.end(), position_,
                                  [](const BytePatch& patch, std::uint64_t at) { return patch.at < at; });
    for (auto patch = first; patch != patches_.end() && patch->at < position_ + got; ++patch)
      block_[patch->at - position_] = patch->value;
    block_at_ = position_;
    block_bytes_ = got;
    file_at_ = position_ + got;
    return true;
  }

  zip_int64_t read(unsigned char* out, zip_uint64_t len) {
    auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>({len, position_ < size_ ? size_ - position_ : 0, std::uint64_t{1} << 30}));
    std::size_t done = 0;
    while (done < n) {
      if (position_ < block_at_ || position_ - block_at_ >= block_bytes_) {
        if (!fill()) return -1;
        if (block_bytes_ == 0) break;  // the file ended early
      }
      auto from = static_cast<std::size_t>(position_ - block_at_);
      auto take = std::min(n - done, block_bytes_ - from);
      std::memcpy(out + done, block_.get() + from, take);
      done += take;
      position_ += take;
    }
    return static_cast<zip_int64_t>(done);
  }

  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN: position_ = 0; return 0;
      case ZIP_SOURCE_READ: return read(static_cast<unsigned char*>(data), len);
      case ZIP_SOURCE_CLOSE: return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_.stat_init(st);
        st->valid |= ZIP_STAT_SIZE;
        st->size = size_;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR: return zip_.error_to_data(&error_, data, len);
      case ZIP_SOURCE_FREE: delete this; return 0;
      case ZIP_SOURCE_SEEK: {
        auto moved = zip_.source_seek_compute_offset(position_, size_, data, len, &error_);
        if (moved < 0) return -1;
        position_ = static_cast<std::uint64_t>(moved);
        return 0;
      }
      case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(position_);
      case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_SEEKABLE;
      default: zip_.error_set(&error_, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }

  const ZipLibrary& zip_;
  ReadStream file_;
  std::uint64_t size_;
  std::vector<BytePatch> patches_;
  zip_error_t error_;
  std::uint64_t position_ = 0;              // the reader's
  std::optional<std::uint64_t> file_at_;    // the file's, when known: reading on needs no seek
  std::unique_ptr<unsigned char[]> block_;  // the bytes from block_at_, patched
  std::size_t block_capacity_ = 0;
  std::uint64_t block_at_ = 0;
  std::size_t block_bytes_ = 0;
};

struct ArchiveCloser {
  const ZipLibrary* zip;
  void operator()(zip_t* archive) const { zip->discard(archive); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;

// Opens the file and reads the archive's directory.
std::expected<ArchivePtr, ExtractError> open_archive(const ZipLibrary& zip, std::string_view source) {
  auto opened = open_regular_file(source);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto& [file, size] = *opened;
  auto declared = declared_directory(file.get(), size);
  if (!declared) return std::unexpected(std::move(declared.error()));
  auto patches = *declared ? name_patches(file.get(), size, **declared) : std::vector<BytePatch>{};
  auto state = std::make_unique<PatchedArchiveSource>(zip, std::move(file), size, std::move(patches));
  zip_error_t error;
  zip.error_init(&error);
  zip_source_t* zip_source = zip.source_function_create(&PatchedArchiveSource::callback, state.get(), &error);
  if (zip_source == nullptr) {
    auto text = zip_error_text(zip, zip.error_code_zip(&error));
    zip.error_fini(&error);
    return std::unexpected(ExtractError::zip(std::move(text)));
  }
  (void)state.release();  // the source frees it now
  zip_t* archive = zip.open_from_source(zip_source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip.source_free(zip_source);
    auto text = zip_error_text(zip, zip.error_code_zip(&error));
    zip.error_fini(&error);
    return std::unexpected(ExtractError::zip(std::move(text)));
  }
  zip.error_fini(&error);
  return ArchivePtr(archive, ArchiveCloser{&zip});
}

std::uint64_t entry_count(const ZipLibrary& zip, zip_t* archive) {
  auto count = zip.get_num_entries(archive, 0);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

struct Entry {
  std::string name;        // as the reader decodes it: code page 437 names come as UTF-8
  std::string raw_name;    // the bytes stored
  std::uint64_t size = 0;  // declared uncompressed size
  bool folder = false;
  bool link = false;
};

// An entry as it can be read without a password: stored or DEFLATE, not encrypted.
std::expected<Entry, ExtractError> fetch_entry(const ZipLibrary& zip, zip_t* archive, std::uint64_t index) {
  zip_stat_t stat;
  zip.stat_init(&stat);
  if (zip.stat_index(archive, index, 0, &stat) != 0)
    return std::unexpected(
        ExtractError::zip(zip_error_text(zip, zip.error_code_zip(zip.get_error(archive)))));
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
    return std::unexpected(ExtractError::zip("unsupported Zip archive: Password required to decrypt file"));
  if (!(stat.valid & ZIP_STAT_COMP_METHOD) ||
      (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE))
    return std::unexpected(ExtractError::zip("unsupported Zip archive: Compression method not supported"));
  Entry entry;
  entry.name = (stat.valid & ZIP_STAT_NAME) && stat.name != nullptr ? stat.name : "";
  zip_stat_t raw;
  zip.stat_init(&raw);
  if (zip.stat_index(archive, index, ZIP_FL_ENC_RAW, &raw) == 0 && (raw.valid & ZIP_STAT_NAME) &&
      raw.name != nullptr)
    entry.raw_name = raw.name;
  entry.size = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
  entry.folder = !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip.file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX)
    entry.link = ((attributes >> 16) & 0170000) == 0120000;
  return entry;
}

// Where an entry may be written: the components of its name as decoded, when that name and the
// bytes stored for it are both safe. Decoding turns bytes into other characters, so the stored
// bytes are judged too.
std::optional<std::vector<std::string>> entry_components(const Entry& entry) {
  if (!safe_entry_components(entry.raw_name)) return std::nullopt;
  return safe_entry_components(entry.name);
}

// ---- Writing -----------------------------------------------------------------------------------

std::string join(std::string_view root, const std::vector<std::string>& components, std::size_t count) {
  std::string path(root);
  for (std::size_t i = 0; i < count; ++i) {
    if (!path.ends_with('\\')) path += '\\';
    path += components[i];
  }
  return path;
}

// Makes the folders of an extraction, remembering those it has seen so each is made once.
class Folders {
 public:
  explicit Folders(std::string_view root) : root_(root) {}

  // Whether make() would have a folder to make.
  bool has_new(const std::vector<std::string>& components, std::size_t count) const {
    for (std::size_t depth = 1; depth <= count; ++depth)
      if (!known_.contains(join(root_, components, depth))) return true;
    return false;
  }

  // The first `count` components below the root, and each folder above them.
  std::expected<void, ExtractError> make(const std::vector<std::string>& components, std::size_t count) {
    for (std::size_t depth = 1; depth <= count; ++depth) {
      auto path = join(root_, components, depth);
      if (known_.contains(path)) continue;
      if (auto made = os::create_folder(path); !made) {
        if (made.error().code != os::kErrorAlreadyExists)
          return std::unexpected(volume_failure(made.error()));
        // Only a real folder will do: a file or a link in the way is not written through.
        auto attributes = os::file_attributes(path);
        if (!attributes) return std::unexpected(volume_failure(attributes.error()));
        if (!(*attributes & os::kFileAttributeDirectory) || (*attributes & os::kFileAttributeReparsePoint))
          return std::unexpected(volume_failure(made.error()));
      }
      known_.insert(std::move(path));
    }
    return {};
  }

 private:
  std::string root_;
  std::unordered_set<std::string> known_;
};

struct EntryFileCloser {
  const ZipLibrary* zip;
  void operator()(zip_file_t* file) const { zip->fclose(file); }
};

// A file written in full, its flush still to come.
struct WrittenFile {
  os::VolumeWriter writer;
  std::string path;
  std::uint64_t bytes = 0;
};

// Copies one entry's bytes into `path`, never more than it declares. The reader checks the stored
// CRC-32 when it reaches the end of the data. A file left half written is removed: its bytes are
// not the archive's.
std::expected<WrittenFile, ExtractError> write_entry(const ZipLibrary& zip, zip_t* archive,
                                                     std::uint64_t index, const Entry& entry,
                                                     const std::string& path) {
  std::unique_ptr<zip_file_t, EntryFileCloser> data(zip.fopen_index(archive, index, 0),
                                                    EntryFileCloser{&zip});
  if (!data)
    return std::unexpected(
        ExtractError::zip(zip_error_text(zip, zip.error_code_zip(zip.get_error(archive)))));
  bool created = false;
  auto copied = [&]() -> std::expected<WrittenFile, ExtractError> {
    auto writer = os::VolumeWriter::open(path, os::FileCreation::CreateAlways);
    if (!writer) return std::unexpected(volume_failure(writer.error()));
    created = true;
    std::array<std::byte, kCopyBufferBytes> buffer;
    std::uint64_t count = 0;
    for (;;) {
      auto got = zip.fread(data.get(), buffer.data(), buffer.size());
      if (got < 0)
        return std::unexpected(ExtractError::io(
            IoCause::Other, fmt::format("{}: {}", entry.name, zip.file_strerror(data.get()))));
      if (got == 0) break;
      auto n = static_cast<std::uint64_t>(got);
      if (n > entry.size - count)
        return std::unexpected(ExtractError::io(
            IoCause::Other,
            fmt::format("{}: more data than the {} bytes it declares", entry.name, entry.size)));
      for (std::size_t put = 0; put < n;) {
        auto wrote = writer->write(std::span(buffer).subspan(put, static_cast<std::size_t>(n) - put));
        if (!wrote) return std::unexpected(volume_failure(wrote.error()));
        if (*wrote == 0) return std::unexpected(volume_failure(os::os_error(os::kErrorDiskFull)));
        put += *wrote;
      }
      count += n;
    }
    return WrittenFile{std::move(*writer), path, count};
  }();  // on failure the file is closed here
  if (!copied && created) (void)os::delete_file(path);
  return copied;
}

// Flushes a written file and closes it; a file that could not be flushed is removed.
std::expected<void, ExtractError> flush_written(WrittenFile file) {
  auto flushed = file.writer.flush();
  { auto closing = std::move(file.writer); }
  if (flushed) return {};
  (void)os::delete_file(file.path);
  return std::unexpected(volume_failure(flushed.error()));
}

// Flushes the written files in order on a thread of its own, so a file's flush overlaps the
// next file's extraction, and tells each file's progress once its flush succeeded, as a flush
// in line would. After a failed flush it flushes nothing more and removes the files that follow:
// the extraction ends with that failure. Without a thread (the system refused one) it flushes in
// line.
class Flusher {
 public:
  Flusher(const Sender<ExtractUpdate>& updates, std::uint64_t total, std::vector<std::string>& written,
          std::uint64_t& done)
      : updates_(updates), total_(total), written_(written), done_(done) {
    auto [tx, rx] = bounded_channel<WrittenFile>(1);
    auto thread = start_thread([this, rx = std::move(rx)]() mutable {
      while (auto file = rx.recv()) take(std::move(*file));
    });
    if (thread) {
      files_ = std::move(tx);
      thread_ = std::move(*thread);
    }
  }
  ~Flusher() { (void)finish(); }
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // Hands on a written file; false once a flush failed (finish() tells the failure).
  bool put(WrittenFile file) {
    if (!thread_.joinable()) {
      take(std::move(file));
      return !failure_;
    }
    {
      std::lock_guard guard(mutex_);
      ++pending_;
    }
    bool failed = failed_.load();
    std::ignore = files_.send(std::move(file));  // after a failure, removed there in order
    return !failed && !failed_.load();
  }
  bool failed() const { return failed_.load(); }

  // Waits for the files handed on; false when a flush failed.
  bool drain() {
    std::unique_lock guard(mutex_);
    idle_.wait(guard, [this] { return pending_ == 0; });
    return !failed_.load();
  }

  // Waits for the flushes handed on; the first that failed, if one did.
  std::expected<void, ExtractError> finish() {
    if (thread_.joinable()) {
      files_ = Sender<WrittenFile>();
      thread_.join();
    }
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

 private:
  void take(WrittenFile file) {
    handle(std::move(file));
    if (!thread_.joinable()) return;
    std::lock_guard guard(mutex_);
    if (--pending_ == 0) idle_.notify_all();
  }

  void handle(WrittenFile file) {
    if (failure_) {
      auto path = std::move(file.path);
      { auto closing = std::move(file.writer); }
      (void)os::delete_file(path);
      return;
    }
    auto path = file.path;
    auto bytes = file.bytes;
    if (auto flushed = flush_written(std::move(file)); !flushed) {
      failure_ = std::move(flushed.error());
      failed_.store(true);
      return;
    }
    written_.push_back(std::move(path));
    done_ += bytes;
    (void)updates_.send(ExtractProgress{done_, total_});
  }

  const Sender<ExtractUpdate>& updates_;
  std::uint64_t total_;
  std::vector<std::string>& written_;  // the thread's until finish()
  std::uint64_t& done_;                // the thread's until finish()
  std::optional<ExtractError> failure_;
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;  // handed on and not yet taken
  Sender<WrittenFile> files_;
  std::thread thread_;
};

}  // namespace

IoCause io_cause_of_win32(std::uint32_t code) {
  switch (code) {
    case os::kErrorHandleDiskFull:
    case os::kErrorDiskFull: return IoCause::NoSpace;
    case os::kErrorAccessDenied: return IoCause::PermissionDenied;
    default: return IoCause::Other;
  }
}

CopyErrorCode copy_error_code(const ExtractError& error) {
  switch (error.kind) {
    case ExtractErrorKind::Cancelled: return {"SYSTEM.CANCELLED", "content copy cancelled"};
    case ExtractErrorKind::Io:
      switch (error.cause) {
        case IoCause::NoSpace: return {"FS.NO_SPACE", error.text};
        case IoCause::PermissionDenied: return {"IO.PERMISSION_DENIED", error.text};
        case IoCause::Other: return {"SYSTEM.INTERNAL", error.text};
      }
      break;
    case ExtractErrorKind::Zip: return {"SYSTEM.INTERNAL", fmt::format("zip error: {}", error.text)};
  }
  return {"SYSTEM.INTERNAL", error.text};
}

std::optional<std::vector<std::string>> safe_entry_components(std::string_view name) {
  if (name.empty() || name.size() > kMaxEntryNameBytes) return std::nullopt;
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  std::vector<std::string> components;
  while (!name.empty()) {
    auto cut = name.find_first_of("/\\");
    auto component = name.substr(0, cut);
    name = cut == std::string_view::npos ? std::string_view{} : name.substr(cut + 1);
    if (component.empty() || component == ".") continue;
    if (!is_safe_component(component)) return std::nullopt;
    components.emplace_back(component);
  }
  if (components.empty()) return std::nullopt;
  return components;
}

std::expected<void, ExtractError> extract_zip_with_progress(std::string_view source, std::string_view target,
                                                            Sender<ExtractUpdate> updates,
                                                            const CancelToken& cancel) {
  auto send = [&updates](ExtractUpdate update) { (void)updates.send(std::move(update)); };
  auto library = zip_library();
  if (!library) return std::unexpected(ExtractError::io(IoCause::Other, library.error()));
  const ZipLibrary& zip = **library;

  // Totals: what the archive declares for the entries that can be read.
  std::uint64_t total = 0;
  {
    auto archive = open_archive(zip, source);
    if (!archive) return std::unexpected(std::move(archive.error()));
    for (std::uint64_t i = 0, n = entry_count(zip, archive->get()); i < n; ++i) {
      auto entry = fetch_entry(zip, archive->get(), i);
      if (!entry || entry->folder) continue;
      if (entry->size > UINT64_MAX - total)
        return std::unexpected(ExtractError::zip("invalid Zip archive: declared sizes overflow 64 bits"));
      total += entry->size;
    }
  }
  {
    auto archive = open_archive(zip, source);
    if (!archive) return std::unexpected(std::move(archive.error()));
    auto entries = entry_count(zip, archive->get());
    archive->reset();
    send(ExtractMessage{
        fmt::format("extracting {} ({} files, {} bytes uncompressed)", source, entries, total)});
  }

  auto archive = open_archive(zip, source);
  if (!archive) return std::unexpected(std::move(archive.error()));
  std::uint64_t done = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> written_files;
  Folders folders(target);
  auto pass = [&]() -> std::expected<void, ExtractError> {
    Flusher flusher(updates, total, written_files, done);
    // A failed flush ends the extraction before anything that went wrong after it.
    auto stop = [&flusher](ExtractError error) -> std::expected<void, ExtractError> {
      if (auto flushed = flusher.finish(); !flushed) return flushed;
      return std::unexpected(std::move(error));
    };
    for (std::uint64_t i = 0, n = entry_count(zip, archive->get()); i < n; ++i) {
      if (flusher.failed()) return flusher.finish();
      if (cancel.is_cancelled()) {
        if (auto flushed = flusher.finish(); !flushed) return flushed;
        for (const auto& file : written_files) (void)os::delete_file(file);
        return std::unexpected(ExtractError::cancelled());
      }
      auto entry = fetch_entry(zip, archive->get(), i);
      if (!entry) return stop(std::move(entry.error()));
      auto components = entry_components(*entry);
      if (!components || entry->link) {
        ++skipped;
        continue;
      }
      // A folder is made only once the files before it are flushed: after a failed flush
      // nothing more appears on the volume.
      auto folder_count = entry->folder ? components->size() : components->size() - 1;
      if (folders.has_new(*components, folder_count) && !flusher.drain()) return flusher.finish();
      if (entry->folder) {
        if (auto made = folders.make(*components, components->size()); !made)
          return stop(std::move(made.error()));
        continue;
      }
      if (auto made = folders.make(*components, components->size() - 1); !made)
        return stop(std::move(made.error()));
      auto path = join(target, *components, components->size());
      auto written = write_entry(zip, archive->get(), i, *entry, path);
      if (!written) return stop(std::move(written.error()));
      if (!flusher.put(std::move(*written))) return flusher.finish();
    }
    return flusher.finish();
  };
  auto result = pass();
  archive->reset();
  if (skipped > 0)
    send(ExtractMessage{fmt::format("skipped {} entries with unsafe names or links", skipped)});
  if (result) (void)os::flush_folder(target);
  return result;
}

}  // namespace quarvel::platform
