/*
 * Fills a buffer from the system's cryptographic generator, in a loop until every byte is written,
 * using BCryptGenRandom on Windows and getrandom elsewhere. A failure is returned as text instead
 * of ending the process.
 */
#include "support/os_random.h"

#include "support/os_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

namespace quarvel {

std::expected<void, std::string> os_random_bytes(std::span<std::uint8_t> out) {
#ifdef _WIN32
  std::size_t done = 0;
  while (done < out.size()) {
    // Each call asks for at most 1 MiB, so the count always fits in a ULONG whatever the size of
    // the span.
    auto want = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 20));
    NTSTATUS status = BCryptGenRandom(nullptr, out.data() + done, want, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // A negative NTSTATUS is a failure; zero and positive values count as success.
    if (status < 0)
      return std::unexpected(
          fmt::format("BCryptGenRandom failed with status {:#010x}", static_cast<std::uint32_t>(status)));
    done += want;
  }
#else
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom can return fewer bytes than asked, so the loop goes on from wherever the last call
    // stopped.
    ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      // A call interrupted by a signal is retried instead of being reported.
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text({errno, std::system_category()}));
    }
    done += static_cast<std::size_t>(got);
  }
#endif
  return {};
}

}  // namespace quarvel
