// One lock per disk, so that work which writes to a card (preparing it, copying content onto it)
// runs one piece at a time per disk while different disks proceed side by side. Waiters for one
// disk are served in the order they asked. Taking a lock blocks the calling job thread.
#pragma once

#include "support/cancel_token.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::platform {

namespace detail {
struct DiskMutex;
}

// Holds one disk until destroyed; owns its own handle on the disk's mutex, so it outlives any
// borrow of the table.
class DiskLockGuard {
 public:
  DiskLockGuard(DiskLockGuard&& other) noexcept;
  DiskLockGuard& operator=(DiskLockGuard&& other) noexcept;
  DiskLockGuard(const DiskLockGuard&) = delete;
  DiskLockGuard& operator=(const DiskLockGuard&) = delete;
  ~DiskLockGuard();

  [[nodiscard]] bool held() const { return static_cast<bool>(disk_); }

 private:
  friend class DiskLocks;
  explicit DiskLockGuard(std::shared_ptr<detail::DiskMutex> disk);
  void release();

  std::shared_ptr<detail::DiskMutex> disk_;
};

class DiskLocks {
 public:
  // Waits until the disk is free; ids are compared byte for byte.
  [[nodiscard]] DiskLockGuard lock(std::string_view disk_id);
  // The same, but gives up (leaving the queue) as soon as `cancel` is set.
  [[nodiscard]] std::optional<DiskLockGuard> lock(std::string_view disk_id, const CancelToken& cancel);

 private:
  std::shared_ptr<detail::DiskMutex> disk_mutex(std::string_view disk_id);

  // Held only for the lookup and insertion, never while a disk is awaited. Entries are never
  // removed: one per distinct disk id for the life of the platform.
  std::mutex table_mutex_;
  std::map<std::string, std::shared_ptr<detail::DiskMutex>, std::less<>> table_;
};

}  // namespace quarvel::platform
