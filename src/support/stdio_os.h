// The system calls under stdio.cpp: one definition in posix/stdio.cpp, one in win32/stdio.cpp.
#pragma once

#include <cstddef>

namespace quarvel::stdio::os {

// Writes up to `size` bytes to the descriptor: how many went out, or -1 with errno set.
std::ptrdiff_t write_some(int fd, const char* data, std::size_t size);
// Reads up to `size` bytes from the descriptor: how many came in (0 at its end), or -1 with errno
// set.
std::ptrdiff_t read_some(int fd, char* buffer, std::size_t size);

}  // namespace quarvel::stdio::os
