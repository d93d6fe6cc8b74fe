/*
 * Provides the hook that tests use to make thread starts fail, and the wording used for a refused
 * start. refuse_thread_starts_for_tests arms a counter that allows some starts and then refuses
 * others, and refusal_for_tests consumes that counter on each start.
 */
#include "support/runtime.h"

#include "support/os_error.h"

#include <atomic>

namespace quarvel {

namespace {

struct TestRefusals {
  std::mutex mutex;
  std::atomic<bool> armed{false};  // read without the lock on every start
  int allowed = 0;
  int refused = 0;
};

TestRefusals& test_refusals() {
  static TestRefusals refusals;
  return refusals;
}

}  // namespace

namespace detail {

std::optional<std::error_code> refusal_for_tests() {
  auto& r = test_refusals();
  // When unarmed, the flag read skips the lock on every start.
  if (!r.armed.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(r.mutex);
  // Allowed starts are used up first. Example: (2, 1) lets two starts through, refuses the third,
  // and then disarms.
  if (r.allowed > 0) {
    --r.allowed;
    return std::nullopt;
  }
  if (r.refused == 0) return std::nullopt;
  // The last refusal disarms the hook, so later starts go back to the fast path.
  if (--r.refused == 0) r.armed.store(false, std::memory_order_release);
  // What std::thread reports when the system has no thread to give.
  return std::make_error_code(std::errc::resource_unavailable_try_again);
}

}  // namespace detail

std::string thread_start_error(const std::error_code& code) {
  return "cannot start a thread: " + os_error_text(code);
}

void refuse_thread_starts_for_tests(int allowed, int refused) {
  auto& r = test_refusals();
  std::lock_guard lock(r.mutex);
  r.allowed = allowed;
  r.refused = refused;
  // Arming depends only on refused, so (n, 0) leaves nothing armed and ends any earlier setting.
  r.armed.store(refused > 0, std::memory_order_release);
}

}  // namespace quarvel
