#include "platform/disks/list_cache.h"

#include "platform/disks/discovery.h"
#include "support/build_target.h"
#include "support/log.h"

#include <future>
#include <mutex>

namespace quarvel::platform {

namespace {
constexpr std::string_view kTarget = "quarvel_platform::windows::cache";
}  // namespace

DiskCache::DiskCache(std::shared_ptr<DiskEnumerator> enumerator, std::chrono::nanoseconds ttl,
                     Prewarm prewarm_mode, Clock clock)
    : enumerator_(std::move(enumerator)),
      shared_(std::make_shared<Shared>()),
      ttl_(ttl),
      clock_(std::move(clock)) {
  if (prewarm_mode == Prewarm::Start) {
    auto started = spawn_detached([enumerator = enumerator_, shared = shared_, clock = clock_] {
      prewarm(enumerator, shared, clock);
      // The first storage query loads the query service's libraries on this thread, and some
      // (under Wine, its printing support) keep data per thread that is freed as the thread
      // ends. A thread still ending when the process ends crashed the exit now and then under
      // Wine, and a sidecar asked only a ping exits just as its pre-warm ends: this thread waits
      // for the end of the process instead.
      if constexpr (kTargetOs == "windows") std::promise<void>().get_future().wait();
    });
    // Only a head start: without a thread for it, the first listing enumerates.
    if (!started) log::event(log::Level::Warn, kTarget, "disk cache pre-warm failed: " + started.error());
  }
}

PlatformResult<std::vector<DiskInfo>> DiskCache::enumerate_once(DiskEnumerator& enumerator) {
  auto snapshot = enumerator.enumerate();
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return build_disk_list(*snapshot);
}

PlatformResult<std::vector<DiskInfo>> DiskCache::list(RemovableOnly removable_only) {
  std::vector<DiskInfo> disks;
  {
    std::lock_guard guard(shared_->mutex);
    auto& entry = shared_->entry;
    if (entry && clock_() - entry->taken < ttl_) {
      disks = entry->disks;
    } else {
      auto fresh = enumerate_once(*enumerator_);
      if (!fresh) return std::unexpected(std::move(fresh.error()));
      entry = Entry{*fresh, clock_()};
      disks = std::move(*fresh);
    }
  }
  if (removable_only == RemovableOnly::Yes)
    std::erase_if(disks, [](const DiskInfo& d) { return !d.removable; });
  return disks;
}

void DiskCache::invalidate() {
  std::lock_guard guard(shared_->mutex);
  shared_->generation.fetch_add(1);
  shared_->entry.reset();
}

void DiskCache::prewarm(std::shared_ptr<DiskEnumerator> enumerator, std::shared_ptr<Shared> shared,
                        Clock clock) {
  std::uint64_t generation = shared->generation.load();
  auto disks = enumerate_once(*enumerator);
  if (!disks) {
    log::event(log::Level::Warn, kTarget, "disk cache pre-warm failed: " + disks.error().display());
    return;
  }
  auto taken = clock();
  {
    std::lock_guard guard(shared->mutex);
    // A list taken before an invalidation may show volumes that are gone; the next listing
    // enumerates instead.
    if (shared->generation.load() != generation) {
      log::event(log::Level::Debug, kTarget,
                 "disk cache pre-warm discarded: the list was invalidated meanwhile");
      return;
    }
    shared->entry = Entry{std::move(*disks), taken};
  }
  log::event(log::Level::Debug, kTarget, "disk cache pre-warm complete");
}

}  // namespace quarvel::platform
