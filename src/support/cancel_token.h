// A shared cancellation: set at most once, read by the job at its own check points, and waking at
// once whatever the job waits on through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace quarvel {

class CancelToken {
 public:
  void cancel() const { source_.request_stop(); }
  [[nodiscard]] bool is_cancelled() const { return source_.stop_requested(); }

  // Waits on `changed` until `ready()` holds or the token is set, whichever comes first; the
  // answer is `ready()`. `lock` holds the mutex whose changes `changed` announces.
  template <class Lock, class Ready>
  [[nodiscard]] bool wait(std::condition_variable_any& changed, Lock& lock, Ready ready) const {
    return changed.wait(lock, source_.get_token(), std::move(ready));
  }

  // Sleeps for `pause` unless the token is set first, or already; true when it is set.
  template <class Rep, class Period>
  bool sleep_for(std::chrono::duration<Rep, Period> pause) const {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    (void)never.wait_for(lock, source_.get_token(), pause, [] { return false; });
    return is_cancelled();
  }

 private:
  mutable std::stop_source source_;  // copies share one state; requesting a stop changes only that
};

}  // namespace quarvel
