#include "support/atomic_file_os.h"

#include <windows.h>

namespace quarvel::atomic_file_os {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
  return {static_cast<int>(GetLastError()), std::system_category()};
}

HANDLE as_handle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

}  // namespace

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

}  // namespace quarvel::atomic_file_os
