#include "support/file_read.h"

#include "support/os_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quarvel {

namespace {

std::string last_error_text() {
#ifdef _WIN32
  return os_error_text({static_cast<int>(GetLastError()), std::system_category()});
#else
  return os_error_text({errno, std::system_category()});
#endif
}

#ifdef _WIN32
using Handle = HANDLE;
const Handle kClosed = INVALID_HANDLE_VALUE;
void close_handle(Handle h) {
  CloseHandle(h);
}
#else
using Handle = int;
constexpr Handle kClosed = -1;
void close_handle(Handle h) {
  ::close(h);
}
#endif

struct FileHandle {
  Handle handle = kClosed;
  FileHandle() = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (handle != kClosed) close_handle(handle);
  }
};

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_regular_file(const std::filesystem::path& path,
                                                                        std::uint64_t limit) {
  FileHandle file;
  std::uint64_t size = 0;
#ifdef _WIN32
  file.handle =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file.handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  if (GetFileType(file.handle) != FILE_TYPE_DISK) return std::unexpected(std::string("not a regular file"));
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(file.handle, &length)) return std::unexpected(last_error_text());
  size = static_cast<std::uint64_t>(length.QuadPart);
#else
  // O_NONBLOCK: opening a FIFO without a writer must not wait; it is refused just below.
  do file.handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  while (file.handle < 0 && errno == EINTR);
  if (file.handle < 0) return std::unexpected(last_error_text());
  struct stat info {};
  if (::fstat(file.handle, &info) != 0) return std::unexpected(last_error_text());
  if (S_ISDIR(info.st_mode))
    return std::unexpected(os_error_text(std::make_error_code(std::errc::is_a_directory)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  size = static_cast<std::uint64_t>(info.st_size);
#endif
  if (size > limit) return std::unexpected(fmt::format("file is larger than {} bytes", limit));

  // The size is a hint only: the file may grow or shrink while it is read, and the limit holds
  // either way.
  std::vector<std::uint8_t> data;
  data.reserve(static_cast<std::size_t>(size));
  constexpr std::size_t kChunk = 1 << 20;
  for (;;) {
    std::size_t before = data.size();
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit + 1 - before));
    data.resize(before + want);
#ifdef _WIN32
    DWORD got = 0;
    if (!ReadFile(file.handle, data.data() + before, static_cast<DWORD>(want), &got, nullptr))
      return std::unexpected(last_error_text());
#else
    ssize_t got;
    do got = ::read(file.handle, data.data() + before, want);
    while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(last_error_text());
#endif
    data.resize(before + static_cast<std::size_t>(got));
    if (got == 0) break;
    if (data.size() > limit) return std::unexpected(fmt::format("file is larger than {} bytes", limit));
  }
  return data;
}

}  // namespace quarvel
