/*
 * Wraps the raw POSIX read and write calls for the standard streams, and sets up signal handling
 * before those streams are used.
 */
#include "support/stdio.h"
#include "support/stdio_os.h"

#include <unistd.h>

#include <csignal>

namespace quarvel::stdio {

void prepare_streams() {
  // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
}

// Returns -1 with errno set on failure; retries and short writes are left to the caller.
std::ptrdiff_t os::write_some(int fd, const char* data, std::size_t size) {
  return ::write(fd, data, size);
}

std::ptrdiff_t os::read_some(int fd, char* buffer, std::size_t size) {
  return ::read(fd, buffer, size);
}

}  // namespace quarvel::stdio
