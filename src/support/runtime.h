// The few concurrency shapes the process needs: a bounded multi-sender channel whose receiver
// sees the end once every sender is gone, an unbounded one, and detached job threads whose
// escaped exceptions become panics.
#pragma once

#include "support/panic.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <thread>
#include <utility>

namespace quarvel {

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> items;
  std::size_t capacity;  // 0 = unbounded
  std::size_t senders = 0;
  bool receiver_gone = false;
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

  // Waits for room. Gives the message back when the receiver is gone.
  std::optional<T> send(T item) const {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    std::uint64_t ticket = s.next_ticket++;
    s.changed.wait(lock, [&] {
      return s.receiver_gone || (ticket == s.serving && (s.capacity == 0 || s.items.size() < s.capacity));
    });
    if (s.receiver_gone) {
      if (ticket == s.serving) ++s.serving;
      s.changed.notify_all();
      return item;
    }
    s.items.push_back(std::move(item));
    ++s.serving;
    lock.unlock();
    s.changed.notify_all();
    return std::nullopt;
  }

  // Never waits: false when the queue is full or the receiver is gone (the message is dropped).
  bool try_send(T item) const {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.receiver_gone || s.serving != s.next_ticket || (s.capacity != 0 && s.items.size() >= s.capacity))
      return false;
    s.items.push_back(std::move(item));
    lock.unlock();
    s.changed.notify_all();
    return true;
  }

  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->changed.notify_all();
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
    s.changed.wait(lock, [&] { return !s.items.empty() || s.senders == 0; });
    if (s.items.empty()) return std::nullopt;
    T item = std::move(s.items.front());
    s.items.pop_front();
    lock.unlock();
    s.changed.notify_all();
    return item;
  }

  // Closes the channel for senders; queued items are dropped.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->items.clear();
    }
    state_->changed.notify_all();
  }

 private:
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

// Starts `body` on a detached thread; an exception escaping it is a programming error.
inline void spawn_detached(std::function<void()> body,
                           std::source_location where = std::source_location::current()) {
  std::thread([body = std::move(body), where] {
    try {
      body();
    } catch (const std::exception& error) {
      panic(error.what(), where);
    } catch (...) {
      panic("unknown exception", where);
    }
  }).detach();
}

}  // namespace quarvel
