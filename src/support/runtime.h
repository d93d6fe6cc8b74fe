// The few concurrency shapes the process needs: a bounded multi-sender channel whose receiver
// sees the end once every sender is gone, an unbounded one, an arrival-order mutex, and the one
// way threads are started: a refusal is an error to report, an escaped exception a panic.
#pragma once

#include "support/panic.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quarvel {

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  bool has_room() const { return capacity == 0 || items.size() < capacity; }
  std::mutex mutex;
  // Each side sleeps on its own condition and is woken only when it waits: a send to a receiver
  // that is busy writing, or a receive while no sender is blocked, costs no wake-up at all.
  std::condition_variable not_empty;  // the receiver waits for an item or the last sender's end
  std::condition_variable not_full;   // senders wait for room and for their turn
  std::deque<T> items;
  std::size_t capacity;  // 0 = unbounded
  std::size_t senders = 0;
  bool receiver_gone = false;
  bool receiver_waiting = false;
  std::size_t senders_waiting = 0;
  // Senders that find the queue full get room in arrival order.
  std::uint64_t next_ticket = 0;
  std::uint64_t serving = 0;
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Waits for room. False when the receiver is gone (the item is dropped).
  [[nodiscard]] bool send(T item) const {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    std::uint64_t ticket = s.next_ticket++;
    auto ready = [&] { return s.receiver_gone || (ticket == s.serving && s.has_room()); };
    if (!ready()) {
      ++s.senders_waiting;
      s.not_full.wait(lock, ready);
      --s.senders_waiting;
    }
    if (s.receiver_gone) return false;
    s.items.push_back(std::move(item));
    ++s.serving;
    // The next ticket may be waiting only for its turn, which has come if there is room.
    bool wake_senders = s.senders_waiting > 0 && s.has_room();
    bool wake_receiver = s.receiver_waiting;
    lock.unlock();
    if (wake_receiver) s.not_empty.notify_one();
    if (wake_senders) s.not_full.notify_all();
    return true;
  }

  // Never waits: false when the queue is full, senders are waiting for room, or the receiver is
  // gone (the message is dropped).
  bool try_send(T item) const {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.receiver_gone || s.serving != s.next_ticket || !s.has_room()) return false;
    s.items.push_back(std::move(item));
    bool wake_receiver = s.receiver_waiting;
    lock.unlock();
    if (wake_receiver) s.not_empty.notify_one();
    return true;
  }

  void reset() {
    if (!state_) return;
    bool wake_receiver = false;
    {
      std::lock_guard lock(state_->mutex);
      wake_receiver = --state_->senders == 0 && state_->receiver_waiting;
    }
    if (wake_receiver) state_->not_empty.notify_one();
    state_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item, or nothing once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    wait_for_items(lock);
    if (s.items.empty()) return std::nullopt;
    T item = std::move(s.items.front());
    s.items.pop_front();
    bool wake_senders = s.senders_waiting > 0;
    lock.unlock();
    if (wake_senders) s.not_full.notify_all();
    return item;
  }

  // Waits like `recv`, then moves every queued item to the end of `out` at once. False (and
  // nothing moved) once every sender is gone and the queue is empty.
  bool recv_all(std::vector<T>& out) {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    wait_for_items(lock);
    if (s.items.empty()) return false;
    for (auto& item : s.items) out.push_back(std::move(item));
    s.items.clear();
    bool wake_senders = s.senders_waiting > 0;
    lock.unlock();
    if (wake_senders) s.not_full.notify_all();
    return true;
  }

  // Closes the channel for senders; queued items are dropped.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->items);
    }
    state_->not_full.notify_all();
  }

 private:
  void wait_for_items(std::unique_lock<std::mutex>& lock) {
    auto& s = *state_;
    auto ready = [&] { return !s.items.empty() || s.senders == 0; };
    if (ready()) return;
    s.receiver_waiting = true;
    s.not_empty.wait(lock, ready);
    s.receiver_waiting = false;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return bounded_channel<T>(0);
}

// A mutex that serves its waiters in arrival order (a ticket lock), so a steady stream of callers
// cannot starve one of them. Usable with std::lock_guard and std::unique_lock.
class FifoMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    std::uint64_t ticket = next_ticket_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

namespace detail {
// The refusal a test asked for (see refuse_thread_starts_for_tests), if this start is refused.
std::optional<std::error_code> refusal_for_tests();
}  // namespace detail

// How a refused thread start reads: "cannot start a thread: " and the system's text.
std::string thread_start_error(const std::error_code& code);

// Starts `body` on a thread of its own. A system out of threads (a process or user limit)
// refuses, and that is no programming error: the caller reports the refusal's text and goes on.
template <class Body>
[[nodiscard]] std::expected<std::thread, std::string> start_thread(Body&& body) {
  try {
    if (auto refused = detail::refusal_for_tests()) throw std::system_error(*refused);
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error& error) {
    return std::unexpected(thread_start_error(error.code()));
  }
}

// Starts `body` on a detached thread; an exception escaping it is a programming error.
[[nodiscard]] inline std::expected<void, std::string> spawn_detached(
    std::function<void()> body, std::source_location where = std::source_location::current()) {
  auto thread = start_thread([body = std::move(body), where] {
    try {
      body();
    } catch (const std::exception& error) {
      panic(error.what(), where);
    } catch (...) {
      panic("unknown exception", where);
    }
  });
  if (!thread) return std::unexpected(std::move(thread.error()));
  thread->detach();
  return {};
}

namespace detail {

// What the waiting caller and the operation's thread of run_with_limit share: one answer, and the
// caller's word that it no longer waits.
template <class Answer>
struct LimitExchange {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Answer> answer;
  bool ended = false;
  std::atomic<bool> abandoned{false};

  void end(std::optional<Answer> value) {
    {
      std::lock_guard guard(mutex);
      answer = std::move(value);
      ended = true;
    }
    ready.notify_one();
  }
};

}  // namespace detail

// Runs `operation(abandoned)` on a detached thread and waits for its answer for `limit`: for a
// call that may block for ever and cannot be interrupted, which is left behind instead. No answer
// when the time is up (`abandoned` then turns true, for an operation that can still stop early)
// or when the operation threw. A thread that cannot be started is the system's refusal, and the
// operation never runs.
template <class Answer, class Operation>
std::expected<std::optional<Answer>, std::string> run_with_limit(std::chrono::steady_clock::duration limit,
                                                                 Operation operation) {
  auto exchange = std::make_shared<detail::LimitExchange<Answer>>();
  auto thread = start_thread([exchange, operation = std::move(operation)]() mutable {
    std::optional<Answer> answer;
    try {
      answer = operation(exchange->abandoned);
    } catch (...) {
    }
    exchange->end(std::move(answer));
  });
  if (!thread) return std::unexpected(std::move(thread.error()));
  thread->detach();
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(exchange->mutex);
  exchange->ready.wait_until(lock, deadline, [&] { return exchange->ended; });
  if (exchange->answer) return std::move(exchange->answer);
  exchange->abandoned = true;
  return std::nullopt;
}

// For tests: of the thread starts that follow, `allowed` go ahead and the next `refused` fail as
// on a system out of threads. A call replaces the previous setting; (0, 0) ends it.
void refuse_thread_starts_for_tests(int allowed, int refused);

}  // namespace quarvel
