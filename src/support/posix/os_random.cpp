/*
 * Fills a buffer from getrandom, retrying on short reads and on EINTR, and returns any other
 * failure as the system's error text.
 */
#include "support/os_random.h"

#include "support/os_error.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace quarvel {

std::expected<void, std::string> os_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // A short return is not an error; the loop asks again for whatever remains.
    ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text({errno, std::system_category()}));
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace quarvel
