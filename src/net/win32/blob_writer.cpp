/*
 * Windows file calls for the blob writer: open by the path's wide form, flush through _commit, and
 * no writeback hint.
 */
#include "net/blob_writer_os.h"

#include <io.h>

#include <cstring>
#include <string>

namespace quarvel::net::blob_writer_os {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  // Widens the mode one char at a time, which is exact only for ASCII mode strings.
  std::wstring wide(mode, mode + std::strlen(mode));
  return _wfopen(path.c_str(), wide.c_str());
}

int sync_to_disk(std::FILE* file) {
  return _commit(_fileno(file));
}

void start_writeback(std::FILE*, std::uint64_t, std::uint64_t) {}

}  // namespace quarvel::net::blob_writer_os
