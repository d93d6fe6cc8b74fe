/*
 * Opens, reads and creates files on POSIX systems, accepting only regular files for reading and
 * for the writability check. open_regular_file checks the type with stat before opening and with
 * fstat after, so a device or FIFO is refused both before and after the open. SharedReadFile owns
 * a descriptor and closes it when destroyed. open_read_stream wraps the descriptor in a FILE* and
 * also reports the size it saw at open time.
 */
#include "support/shared_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quarvel {

namespace {

namespace fs = std::filesystem;

// Read straight after the failing call, before anything else can change errno.
std::error_code last_os_error() {
  return {errno, std::system_category()};
}

// Retries an open that a signal interrupted, so EINTR never reaches the callers.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Looks before it opens, so that a device is not even opened (some act on open), opens without
// waiting (a FIFO would wait for its other end) and looks again at what was opened; `opened`
// receives that second look.
std::expected<int, std::error_code> open_regular_file(const fs::path& path, int access,
                                                      struct stat* opened = nullptr) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(FileError::NotRegularFile));
  // O_NOCTTY keeps a terminal from becoming the process's controlling terminal if the path were
  // swapped between the two checks.
  int fd = open_retrying(path.c_str(), access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(last_os_error());
  // The path may have been replaced after the stat call, so the opened descriptor is checked
  // again.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(make_error_code(FileError::NotRegularFile));
  }
  // Regular files never wait; clear the flag all the same so reads mean what they say.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (opened != nullptr) *opened = st;
  return fd;
}

}  // namespace

std::expected<SharedReadFile, std::error_code> SharedReadFile::open(const fs::path& path) {
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return SharedReadFile(*fd);
}

SharedReadFile::~SharedReadFile() {
  // A moved-from or never-opened file holds kClosed and is not closed.
  if (handle_ == kClosed) return;
  ::close(static_cast<int>(handle_));
}

std::expected<std::size_t, std::error_code> SharedReadFile::read(char* buffer, std::size_t size) {
  for (;;) {
    // A return of 0 means end of file and is passed on as a count of 0.
    ssize_t got = ::read(static_cast<int>(handle_), buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

std::expected<std::uint64_t, std::error_code> SharedReadFile::size() const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return std::unexpected(last_os_error());
  // Measured on the open descriptor, so it reflects the file's size now, not its size at open
  // time.
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::pair<ReadStream, std::uint64_t>, std::error_code> open_read_stream(const fs::path& path) {
  struct stat st;
  auto fd = open_regular_file(path, O_RDONLY, &st);
  if (!fd) return std::unexpected(fd.error());
  // If fdopen succeeds the stream owns the descriptor; if it fails the descriptor is still ours
  // and is closed here.
  std::FILE* file = ::fdopen(*fd, "rb");
  if (file == nullptr) {
    auto error = last_os_error();
    ::close(*fd);
    return std::unexpected(error);
  }
  // The size comes from the fstat taken at open time.
  return std::pair{ReadStream(file), static_cast<std::uint64_t>(st.st_size)};
}

bool seek_stream(std::FILE* file, std::uint64_t offset) {
  // The offset is cast to off_t, which fseeko needs for positions beyond 2 GiB on systems where
  // that type is 64 bits.
  return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

std::expected<void, std::error_code> create_new_file(const fs::path& path) {
  // O_EXCL makes the call fail with EEXIST if anything already has that name.
  int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return std::unexpected(last_os_error());
  ::close(fd);
  return {};
}

std::expected<void, std::error_code> check_writable_regular_file(const fs::path& path) {
  // Opening for writing without O_TRUNC proves write permission and leaves the file's contents
  // untouched.
  auto fd = open_regular_file(path, O_WRONLY);
  if (!fd) return std::unexpected(fd.error());
  ::close(*fd);
  return {};
}

}  // namespace quarvel
