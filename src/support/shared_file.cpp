#include "support/shared_file.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quarvel {

namespace {

namespace fs = std::filesystem;

constexpr std::intptr_t kClosed = -1;

class FileErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quarvel.file"; }
  std::string message(int value) const override {
    switch (static_cast<FileError>(value)) {
      case FileError::NotRegularFile: return "not a regular file";
    }
    return "unknown file error";
  }
};

std::error_code last_os_error() {
#ifdef _WIN32
  return {static_cast<int>(GetLastError()), std::system_category()};
#else
  return {errno, std::system_category()};
#endif
}

#ifdef _WIN32
HANDLE as_handle(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}
std::intptr_t from_handle(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

// A handle to what is not a file on a disk (a pipe, a console, a device) is refused. Folders do
// not open at all without FILE_FLAG_BACKUP_SEMANTICS.
std::expected<HANDLE, std::error_code> open_disk_file(const fs::path& path, DWORD access) {
  HANDLE handle = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return std::unexpected(make_error_code(FileError::NotRegularFile));
  }
  return handle;
}
#else
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Looks before it opens, so that a device is not even opened (some act on open), opens without
// waiting (a FIFO would wait for its other end) and looks again at what was opened.
std::expected<int, std::error_code> open_regular_file(const fs::path& path, int access) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(FileError::NotRegularFile));
  int fd = open_retrying(path.c_str(), access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(last_os_error());
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(make_error_code(FileError::NotRegularFile));
  }
  // Regular files never wait; clear the flag all the same so reads mean what they say.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}
#endif

bool is_ascii(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    any |= w;
  }
  for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
  return (any & kHighBits) == 0;
}

}  // namespace

const std::error_category& file_error_category() {
  static const FileErrorCategory category;
  return category;
}

std::error_code make_error_code(FileError error) {
  return {static_cast<int>(error), file_error_category()};
}

// ---- SharedReadFile ---------------------------------------------------------------------------

std::expected<SharedReadFile, std::error_code> SharedReadFile::open(const fs::path& path) {
#ifdef _WIN32
  auto handle = open_disk_file(path, GENERIC_READ);
  if (!handle) return std::unexpected(handle.error());
  return SharedReadFile(from_handle(*handle));
#else
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return SharedReadFile(*fd);
#endif
}

SharedReadFile::SharedReadFile(SharedReadFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)) {}

SharedReadFile::~SharedReadFile() {
  if (handle_ == kClosed) return;
#ifdef _WIN32
  CloseHandle(as_handle(handle_));
#else
  ::close(static_cast<int>(handle_));
#endif
}

std::expected<std::size_t, std::error_code> SharedReadFile::read(char* buffer, std::size_t size) {
#ifdef _WIN32
  DWORD got = 0;
  auto want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(as_handle(handle_), buffer, want, &got, nullptr)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(last_os_error());
  }
  return static_cast<std::size_t>(got);
#else
  for (;;) {
    ssize_t got = ::read(static_cast<int>(handle_), buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
#endif
}

std::expected<std::uint64_t, std::error_code> SharedReadFile::size() const {
#ifdef _WIN32
  LARGE_INTEGER size;
  if (!GetFileSizeEx(as_handle(handle_), &size)) return std::unexpected(last_os_error());
  return static_cast<std::uint64_t>(size.QuadPart);
#else
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return std::unexpected(last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
#endif
}

// ---- Whole files ------------------------------------------------------------------------------

std::expected<std::string, std::error_code> read_file(const fs::path& path, std::size_t limit) {
  auto file = SharedReadFile::open(path);
  if (!file) return std::unexpected(file.error());
  std::string data;
  constexpr std::size_t kChunk = 1 << 16;
  while (data.size() < limit) {
    std::size_t before = data.size();
    std::size_t want = std::min(kChunk, limit - before);
    data.resize(before + want);
    auto got = file->read(data.data() + before, want);
    if (!got) return std::unexpected(got.error());
    data.resize(before + *got);
    if (*got == 0) break;
  }
  return data;
}

std::expected<void, std::error_code> create_new_file(const fs::path& path) {
#ifdef _WIN32
  HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
  CloseHandle(handle);
#else
  int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return std::unexpected(last_os_error());
  ::close(fd);
#endif
  return {};
}

std::expected<void, std::error_code> check_writable_regular_file(const fs::path& path) {
#ifdef _WIN32
  auto handle = open_disk_file(path, GENERIC_WRITE);
  if (!handle) return std::unexpected(handle.error());
  CloseHandle(*handle);
#else
  auto fd = open_regular_file(path, O_WRONLY);
  if (!fd) return std::unexpected(fd.error());
  ::close(*fd);
#endif
  return {};
}

// ---- Lines ------------------------------------------------------------------------------------

BoundedLineReader::BoundedLineReader(Source source, std::size_t max_line, std::size_t buffer_size)
    : source_(std::move(source)), max_line_(max_line), buffer_(std::max<std::size_t>(buffer_size, 1), '\0') {}

// Doubling, and never past the bound: a string asked for less than twice its room takes twice its
// room, so the requests are powers of two and the last one is the bound itself.
void BoundedLineReader::grow_pending(std::size_t need) {
  if (pending_.capacity() >= need) return;
  std::size_t room = std::max(std::bit_ceil(need), pending_.capacity() * 2);
  pending_.reserve(std::min(room, max_line_));
}

BoundedLineReader::Status BoundedLineReader::fail(Status status) {
  spent_ = status;
  line_ = {};
  std::string().swap(pending_);
  std::string().swap(buffer_);
  start_ = end_ = 0;
  return status;
}

BoundedLineReader::Status BoundedLineReader::next() {
  if (spent_ != Status::Line) return spent_;
  // Between calls pending_ holds nothing but the line given last.
  pending_.clear();
  pending_ascii_ = true;
  line_ = {};
  for (;;) {
    if (start_ < end_) {
      const char* from = buffer_.data() + start_;
      std::size_t available = end_ - start_;
      const void* nl = std::memchr(from, '\n', available);
      std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - from) : available;
      if (take > max_line_ - pending_.size()) return fail(Status::TooLong);
      if (nl && pending_.empty()) {
        line_ = std::string_view(from, take);
        line_ascii_ = buffer_ascii_;
      } else {
        grow_pending(pending_.size() + take);
        pending_.append(from, take);
        pending_ascii_ = pending_ascii_ && buffer_ascii_;
        if (nl) {
          line_ = pending_;
          line_ascii_ = pending_ascii_;
        }
      }
      if (nl) {
        start_ += take + 1;
        line_terminated_ = true;
        if (line_.ends_with('\r')) line_.remove_suffix(1);
        return Status::Line;
      }
      start_ = end_;
    }
    if (eof_) {
      if (pending_.empty()) return Status::End;
      line_ = pending_;
      line_ascii_ = pending_ascii_;
      line_terminated_ = false;
      return Status::Line;
    }
    auto got = source_(buffer_.data(), buffer_.size());
    if (!got) {
      error_ = got.error();
      return fail(Status::Error);
    }
    if (*got == 0) {
      eof_ = true;
      continue;
    }
    start_ = 0;
    end_ = std::min(*got, buffer_.size());
    buffer_ascii_ = is_ascii(std::string_view(buffer_.data(), end_));
  }
}

BoundedLineReader::Source file_source(SharedReadFile& file, std::size_t limit) {
  return [&file, left = limit](char* buffer,
                               std::size_t size) mutable -> std::expected<std::size_t, std::error_code> {
    if (left == 0) return 0;
    auto got = file.read(buffer, std::min(size, left));
    if (got) left -= *got;
    return got;
  };
}

}  // namespace quarvel
