// The file calls under blob_writer.cpp: one definition in posix/blob_writer.cpp, one in
// win32/blob_writer.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace quarvel::net::blob_writer_os {

// std::fopen with a path that may hold any character the system allows.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);
// Waits until what was written reaches the disk: 0, or -1 with errno set.
int sync_to_disk(std::FILE* file);
// Starts the disk writes of a written range without waiting for them (Linux only; elsewhere the
// final flush does it all).
void start_writeback(std::FILE* file, std::uint64_t offset, std::uint64_t length);

}  // namespace quarvel::net::blob_writer_os
