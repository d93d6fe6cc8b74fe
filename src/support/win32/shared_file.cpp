/*
 * Opens files on Windows for reading or probing while other processes keep full share access, and
 * refuses anything that is not a regular disk file. Handles travel as std::intptr_t inside
 * SharedReadFile and are turned back into HANDLEs at each call. open_read_stream takes a separate
 * path through the C runtime, which yields a FILE* stream together with the file's size.
 */
#include "support/shared_file.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace quarvel {

namespace {

namespace fs = std::filesystem;

std::error_code last_os_error() {
  return {static_cast<int>(GetLastError()), std::system_category()};
}

HANDLE as_handle(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}
std::intptr_t from_handle(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

// A handle to what is not a file on a disk (a pipe, a console, a device) is refused. Folders do
// not open at all without FILE_FLAG_BACKUP_SEMANTICS.
std::expected<HANDLE, std::error_code> open_disk_file(const fs::path& path, DWORD access) {
  // Sharing read, write and delete lets other processes keep writing, renaming or deleting the
  // file while this handle is open.
  HANDLE handle = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
  // The handle is closed before the error is returned, so a refused file leaves no open handle.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return std::unexpected(make_error_code(FileError::NotRegularFile));
  }
  return handle;
}

}  // namespace

std::expected<SharedReadFile, std::error_code> SharedReadFile::open(const fs::path& path) {
  auto handle = open_disk_file(path, GENERIC_READ);
  if (!handle) return std::unexpected(handle.error());
  return SharedReadFile(from_handle(*handle));
}

SharedReadFile::~SharedReadFile() {
  if (handle_ == kClosed) return;
  CloseHandle(as_handle(handle_));
}

std::expected<std::size_t, std::error_code> SharedReadFile::read(char* buffer, std::size_t size) {
  DWORD got = 0;
  // ReadFile counts in DWORD, so each call reads at most 2^30 bytes and callers loop for more. A
  // result of 0 marks the end of the file.
  auto want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(as_handle(handle_), buffer, want, &got, nullptr)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(last_os_error());
  }
  return static_cast<std::size_t>(got);
}

std::expected<std::uint64_t, std::error_code> SharedReadFile::size() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(as_handle(handle_), &size)) return std::unexpected(last_os_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::expected<std::pair<ReadStream, std::uint64_t>, std::error_code> open_read_stream(const fs::path& path) {
  // _O_BINARY stops CRLF translation, and _O_NOINHERIT keeps the descriptor out of child
  // processes.
  int fd = _wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct _stat64 info {};
  if (_fstat64(fd, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
    _close(fd);
    return std::unexpected(make_error_code(FileError::NotRegularFile));
  }
  // Once _fdopen succeeds, the stream owns the descriptor; on failure the descriptor is closed
  // here by hand.
  std::FILE* file = _fdopen(fd, "rb");
  if (file == nullptr) {
    _close(fd);
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  // The size is the one seen at open time.
  return std::pair{ReadStream(file), static_cast<std::uint64_t>(info.st_size)};
}

bool seek_stream(std::FILE* file, std::uint64_t offset) {
  // Uses the 64-bit seek, since long is 32 bits on Windows.
  return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

// CREATE_NEW fails when the name already exists. On success an empty file is left behind, already
// closed.
std::expected<void, std::error_code> create_new_file(const fs::path& path) {
  HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
  CloseHandle(handle);
  return {};
}

std::expected<void, std::error_code> check_writable_regular_file(const fs::path& path) {
  // Opening for write with OPEN_EXISTING tests access without truncating or creating the file.
  auto handle = open_disk_file(path, GENERIC_WRITE);
  if (!handle) return std::unexpected(handle.error());
  CloseHandle(*handle);
  return {};
}

}  // namespace quarvel
