#include "support/atomic_file.h"

#include "support/utf8.h"

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <random>
#include <utility>

namespace quarvel {

namespace fs = std::filesystem;

namespace {

constexpr std::intptr_t kClosed = -1;
// Name clashes with another writer's temporary file are retried with a fresh name this often.
constexpr int kCreateAttempts = 8;

fs::path temporary_beside(const fs::path& target) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return target.parent_path() /
         utf8_path(fmt::format(".{}.{:016x}.tmp", path_utf8(target.filename()), rng()));
}

#ifdef _WIN32

std::error_code last_error() {
  return {static_cast<int>(GetLastError()), std::system_category()};
}

HANDLE as_handle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

// The user-data folder lies in the user's profile, whose inherited ACL already keeps other users
// out; OwnerOnly needs nothing more there.
std::expected<std::intptr_t, std::error_code> create_exclusive(const fs::path& path, FileAccess) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return reinterpret_cast<std::intptr_t>(h);
}

bool is_name_clash(const std::error_code& ec) {
  return ec.value() == ERROR_FILE_EXISTS || ec.value() == ERROR_ALREADY_EXISTS;
}

std::expected<void, std::error_code> write_all(std::intptr_t h, const std::byte* data, std::size_t size) {
  while (size > 0) {
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(as_handle(h), data, chunk, &written, nullptr)) return std::unexpected(last_error());
    data += written;
    size -= written;
  }
  return {};
}

std::expected<void, std::error_code> flush_and_close(std::intptr_t h) {
  bool flushed = FlushFileBuffers(as_handle(h));
  std::error_code ec = flushed ? std::error_code{} : last_error();
  if (!CloseHandle(as_handle(h)) && !ec) ec = last_error();
  if (ec) return std::unexpected(ec);
  return {};
}

void close_quietly(std::intptr_t h) {
  CloseHandle(as_handle(h));
}

// Write-through so the rename itself reaches the disk before we report the save done.
std::expected<void, std::error_code> replace(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(last_error());
  return {};
}

#else

std::error_code errno_code() {
  return {errno, std::generic_category()};
}

std::expected<std::intptr_t, std::error_code> create_exclusive(const fs::path& path, FileAccess access) {
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_code());
  return fd;
}

bool is_name_clash(const std::error_code& ec) {
  return ec == std::errc::file_exists;
}

std::expected<void, std::error_code> write_all(std::intptr_t fd, const std::byte* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(static_cast<int>(fd), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_code());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::error_code> flush_and_close(std::intptr_t fd) {
  std::error_code ec;
  if (::fsync(static_cast<int>(fd)) != 0) ec = errno_code();
  if (::close(static_cast<int>(fd)) != 0 && !ec) ec = errno_code();
  if (ec) return std::unexpected(ec);
  return {};
}

void close_quietly(std::intptr_t fd) {
  ::close(static_cast<int>(fd));
}

std::expected<void, std::error_code> replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno_code());
  // The rename lives in the folder: flush it too, so the new name survives a power loss. A folder
  // that cannot be opened or flushed (some file systems refuse) does not undo a finished save.
  fs::path dir = to.parent_path().empty() ? fs::path(".") : to.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

#endif

}  // namespace

AtomicFileWriter::AtomicFileWriter(fs::path target, fs::path temp, std::intptr_t handle)
    : target_(std::move(target)), temp_(std::move(temp)), handle_(handle) {}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      handle_(std::exchange(other.handle_, kClosed)),
      committed_(std::exchange(other.committed_, true)) {}

AtomicFileWriter::~AtomicFileWriter() {
  discard();
}

void AtomicFileWriter::discard() noexcept {
  if (committed_) return;
  if (handle_ != kClosed) close_quietly(std::exchange(handle_, kClosed));
  std::error_code ignored;
  fs::remove(temp_, ignored);
  committed_ = true;
}

std::expected<AtomicFileWriter, std::error_code> AtomicFileWriter::create(const fs::path& target,
                                                                          FileAccess access) {
  std::error_code last;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    fs::path temp = temporary_beside(target);
    auto handle = create_exclusive(temp, access);
    if (handle) return AtomicFileWriter(target, std::move(temp), *handle);
    last = handle.error();
    if (!is_name_clash(last)) break;
  }
  return std::unexpected(last);
}

std::expected<void, std::error_code> AtomicFileWriter::write(std::span<const std::byte> bytes) {
  if (committed_ || handle_ == kClosed)
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  auto written = write_all(handle_, bytes.data(), bytes.size());
  if (!written) discard();
  return written;
}

std::expected<void, std::error_code> AtomicFileWriter::write(std::string_view bytes) {
  return write(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::expected<void, std::error_code> AtomicFileWriter::commit() {
  if (committed_ || handle_ == kClosed)
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  auto closed = flush_and_close(std::exchange(handle_, kClosed));
  if (closed) closed = replace(temp_, target_);
  if (!closed) {
    discard();
    return closed;
  }
  committed_ = true;
  return {};
}

std::expected<void, std::error_code> write_file_atomic(const fs::path& target,
                                                       std::span<const std::byte> bytes, FileAccess access) {
  auto writer = AtomicFileWriter::create(target, access);
  if (!writer) return std::unexpected(writer.error());
  if (auto written = writer->write(bytes); !written) return written;
  return writer->commit();
}

std::expected<void, std::error_code> write_file_atomic(const fs::path& target, std::string_view bytes,
                                                       FileAccess access) {
  return write_file_atomic(target, std::as_bytes(std::span(bytes.data(), bytes.size())), access);
}

}  // namespace quarvel
