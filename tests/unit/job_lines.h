// The lines a job queues for the host, read back as they arrive: the test hands `sender()` to the
// job's channel, looks at what arrived while the job runs, and reads every line once it ended.
#pragma once

#include "ipc/message.h"
#include "ipc/outbound_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace quarvel::testing_support {

class JobLines {
 public:
  JobLines() {
    auto [sender, receiver] = ipc::outbound_channel(0);  // unbounded: a job never waits on the test
    sender_ = std::move(sender);
    reader_ = std::thread([this, receiver = std::move(receiver)]() mutable {
      while (auto line = receiver.recv()) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(*line));
        arrived_.notify_all();
      }
    });
  }
  JobLines(const JobLines&) = delete;
  JobLines& operator=(const JobLines&) = delete;
  ~JobLines() { finish(); }

  [[nodiscard]] const ipc::OutboundSender& sender() const { return sender_; }

  // Whether `count` lines arrived within `limit`.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
  }

  // Every line, each without its line feed, once every channel given the sender is gone (this
  // waits for that); the sender is gone too afterwards.
  std::vector<std::string> lines() {
    finish();
    return so_far();
  }
  std::vector<ipc::Event> events() { return parsed(lines()); }

  // What arrived up to now, while the job may still run.
  std::vector<std::string> so_far() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) out.push_back(line.substr(0, line.size() - 1));
    return out;
  }
  std::vector<ipc::Event> events_so_far() { return parsed(so_far()); }

 private:
  void finish() {
    sender_.reset();
    if (reader_.joinable()) reader_.join();
  }

  static std::vector<ipc::Event> parsed(const std::vector<std::string>& lines) {
    std::vector<ipc::Event> out;
    for (const auto& line : lines) {
      auto message = ipc::parse_ipc_message(line);
      EXPECT_TRUE(message && std::holds_alternative<ipc::Event>(*message)) << line;
      if (message && std::holds_alternative<ipc::Event>(*message))
        out.push_back(std::get<ipc::Event>(*message));
    }
    return out;
  }

  ipc::OutboundSender sender_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

}  // namespace quarvel::testing_support
