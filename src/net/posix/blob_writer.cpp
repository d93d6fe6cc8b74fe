/*
 * Gives the blob writer its POSIX file calls: fopen to open, fsync on the stream's descriptor to
 * flush to disk, and a writeback hint.
 */
#include "net/blob_writer_os.h"

#include <fcntl.h>
#include <unistd.h>

namespace quarvel::net::blob_writer_os {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

int sync_to_disk(std::FILE* file) {
  return ::fsync(::fileno(file));
}

// On Linux this asks the kernel to start writing the range's dirty pages without waiting, and
// ignores any failure; on other systems it does nothing.
void start_writeback([[maybe_unused]] std::FILE* file, [[maybe_unused]] std::uint64_t offset,
                     [[maybe_unused]] std::uint64_t length) {
#ifdef __linux__
  (void)::sync_file_range(::fileno(file), static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
#endif
}

}  // namespace quarvel::net::blob_writer_os
