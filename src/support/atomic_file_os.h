// The system calls under atomic_file.cpp: one definition in posix/atomic_file.cpp, one in
// win32/atomic_file.cpp. A handle is a file descriptor or a Windows HANDLE's value.
#pragma once

#include "support/atomic_file.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace quarvel::atomic_file_os {

// Creates a file that must not exist yet, open for writing.
std::expected<std::intptr_t, std::error_code> create_exclusive(const std::filesystem::path& path,
                                                               FileAccess access);
// Whether create_exclusive failed because the name was taken.
bool is_name_clash(const std::error_code& ec);
std::expected<void, std::error_code> write_all(std::intptr_t handle, const std::byte* data, std::size_t size);
std::expected<void, std::error_code> flush_and_close(std::intptr_t handle);
void close_quietly(std::intptr_t handle);
// Renames `from` over `to`, replacing what was there.
std::expected<void, std::error_code> replace(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

}  // namespace quarvel::atomic_file_os
