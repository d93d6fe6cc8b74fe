/*
 * On POSIX, a path's native bytes are converted to UTF-8 lossily.
 */
#include "support/utf8.h"

namespace quarvel {

std::string path_utf8(const std::filesystem::path& path) {
  return to_utf8_lossy(path.native());
}

}  // namespace quarvel
