/*
 * Fills a buffer from the system-preferred random generator, asking BCryptGenRandom for at most 1
 * MiB at a time, and reports a failing status as hex text.
 */
#include "support/os_random.h"

#include <fmt/format.h>

#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <algorithm>

namespace quarvel {

std::expected<void, std::string> os_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto want = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 20));
    NTSTATUS status = BCryptGenRandom(nullptr, out.data() + done, want, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // A negative status stops the loop, and the bytes already filled stay in the buffer.
    if (status < 0)
      return std::unexpected(
          fmt::format("BCryptGenRandom failed with status {:#010x}", static_cast<std::uint32_t>(status)));
    done += want;
  }
  return {};
}

}  // namespace quarvel
