/*
 * Per-disk locks are handed out in the order they were asked for. Each disk id maps to one
 * DiskMutex, found or created under the table mutex. Each caller takes a ticket, queues it and
 * waits on the disk's condition variable until the disk is not held and its ticket stands at the
 * front. The returned guard clears held and wakes all waiters when it is released, overwritten by
 * a move or destroyed. A cancelled wait removes its own ticket and wakes the others.
 */
#include "platform/disks/locks.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <utility>

namespace quarvel::platform {

namespace detail {

// A ticket queue: the waiter at the front takes the disk when it is free. A cancelled waiter
// removes its own ticket, wherever it stands.
struct DiskMutex {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<std::uint64_t> waiting;
  std::uint64_t next_ticket = 0;
  bool held = false;
};

}  // namespace detail

DiskLockGuard::DiskLockGuard(std::shared_ptr<detail::DiskMutex> disk) : disk_(std::move(disk)) {}

DiskLockGuard::DiskLockGuard(DiskLockGuard&& other) noexcept : disk_(std::move(other.disk_)) {}

DiskLockGuard& DiskLockGuard::operator=(DiskLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    disk_ = std::move(other.disk_);
  }
  return *this;
}

DiskLockGuard::~DiskLockGuard() {
  release();
}

void DiskLockGuard::release() {
  if (!disk_) return;
  {
    std::lock_guard lock(disk_->mutex);
    disk_->held = false;
  }
  disk_->changed.notify_all();
  // Emptying the handle makes any later release on this guard return at once, so the disk is freed
  // only once.
  disk_.reset();
}

std::shared_ptr<detail::DiskMutex> DiskLocks::disk_mutex(std::string_view disk_id) {
  std::lock_guard lock(table_mutex_);
  auto found = table_.find(disk_id);
  if (found == table_.end())
    found = table_.emplace(std::string(disk_id), std::make_shared<detail::DiskMutex>()).first;
  return found->second;
}

DiskLockGuard DiskLocks::lock(std::string_view disk_id) {
  auto disk = disk_mutex(disk_id);
  std::unique_lock lock(disk->mutex);
  std::uint64_t ticket = disk->next_ticket++;
  disk->waiting.push_back(ticket);
  // Wakes are broadcast, so every waiter checks again. Only the front ticket proceeds, and popping
  // it lets the next ticket become the front.
  disk->changed.wait(lock, [&] { return !disk->held && disk->waiting.front() == ticket; });
  disk->waiting.pop_front();
  disk->held = true;
  return DiskLockGuard(std::move(disk));
}

std::optional<DiskLockGuard> DiskLocks::lock(std::string_view disk_id, const CancelToken& cancel) {
  auto disk = disk_mutex(disk_id);
  std::unique_lock lock(disk->mutex);
  std::uint64_t ticket = disk->next_ticket++;
  disk->waiting.push_back(ticket);
  if (!cancel.wait(disk->changed, lock, [&] { return !disk->held && disk->waiting.front() == ticket; })) {
    // The ticket may stand first: the waiter behind it must look again.
    std::erase(disk->waiting, ticket);
    lock.unlock();
    disk->changed.notify_all();
    return std::nullopt;
  }
  disk->waiting.pop_front();
  disk->held = true;
  return DiskLockGuard(std::move(disk));
}

}  // namespace quarvel::platform
