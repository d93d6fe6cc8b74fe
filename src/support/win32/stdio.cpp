#include "support/stdio.h"
#include "support/stdio_os.h"

#include <fcntl.h>
#include <io.h>

namespace quarvel::stdio {

void prepare_streams() {
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
}

// The C runtime counts in int: a larger write goes out in pieces.
std::ptrdiff_t os::write_some(int fd, const char* data, std::size_t size) {
  int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
  return _write(fd, data, static_cast<unsigned>(chunk));
}

std::ptrdiff_t os::read_some(int fd, char* buffer, std::size_t size) {
  return _read(fd, buffer, static_cast<unsigned>(size));
}

}  // namespace quarvel::stdio
