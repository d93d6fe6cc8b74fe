#include "support/file_read_os.h"

#include <cstdint>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace quarvel::file_read_os {

void advise_huge_pages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t size) {
#ifdef __linux__
  // Where huge pages are given on request, a buffer of many MiB is faulted in a 2 MiB page at a
  // time instead of 4 KiB, which is most of its cost on a virtual machine.
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (size < 2 * kHugePage) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace quarvel::file_read_os
