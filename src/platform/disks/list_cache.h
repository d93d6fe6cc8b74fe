// The last full disk list, served while it is younger than its freshness limit. One arrival-order
// mutex guards the entry and is held through a whole enumeration, so concurrent listings wait for
// one enumeration and are answered from it. Creating the cache can start a pre-warm that
// enumerates once in the background.
#pragma once

#include "platform/disks/storage_rows.h"
#include "platform/platform_error.h"
#include "platform/records.h"
#include "support/runtime.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quarvel::platform {

enum class RemovableOnly : bool { No, Yes };

inline constexpr std::chrono::nanoseconds kDiskListTtl = std::chrono::seconds(5);

enum class Prewarm : bool { Skip, Start };

class DiskCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  DiskCache(std::shared_ptr<DiskEnumerator> enumerator, std::chrono::nanoseconds ttl, Prewarm prewarm,
            Clock clock = std::chrono::steady_clock::now);

  // The cached list while fresh, else a new enumeration (stored, then served); reduced to the
  // removable disks (system ones included) when asked. An enumeration error is passed on and
  // leaves the entry as it was.
  PlatformResult<std::vector<DiskInfo>> list(RemovableOnly removable_only);

  // Empties the entry (after a running enumeration has stored its list) and makes a pre-warm
  // still under way discard its list.
  void invalidate();

 private:
  struct Entry {
    std::vector<DiskInfo> disks;
    std::chrono::steady_clock::time_point taken;
  };
  struct Shared {
    FifoMutex mutex;
    std::optional<Entry> entry;
    // Bumped by every invalidation: a pre-warm stores its list only if none came since it began.
    std::atomic<std::uint64_t> generation{0};
  };

  static PlatformResult<std::vector<DiskInfo>> enumerate_once(DiskEnumerator& enumerator);
  static void prewarm(std::shared_ptr<DiskEnumerator> enumerator, std::shared_ptr<Shared> shared,
                      Clock clock);

  std::shared_ptr<DiskEnumerator> enumerator_;
  std::shared_ptr<Shared> shared_;
  std::chrono::nanoseconds ttl_;
  Clock clock_;
};

}  // namespace quarvel::platform
