// The memory advice under file_read.cpp: one definition in posix/file_read.cpp, one in
// win32/file_read.cpp.
#pragma once

#include <cstddef>

namespace quarvel::file_read_os {

// Asks the system to back the `size` bytes at `data`, a buffer about to be filled, with huge pages
// where it gives them on request. Advice only: the buffer is the same whether it is taken or not.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace quarvel::file_read_os
