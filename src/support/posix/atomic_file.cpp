#include "support/atomic_file_os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quarvel::atomic_file_os {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code() {
  return {errno, std::generic_category()};
}

}  // namespace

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

}  // namespace quarvel::atomic_file_os
