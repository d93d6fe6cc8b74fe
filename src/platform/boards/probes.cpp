#include "platform/boards/probes.h"

#include "support/runtime.h"

#include <atomic>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quarvel::platform {

namespace {

// What the waiting caller and the operation's thread share: one answer, and the caller's word
// that it no longer waits.
template <class Answer>
struct Exchange {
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

// Runs `operation` on a detached thread and waits for its answer until the deadline. An
// exception out of the operation means no answer: the caller sees the time-out. A thread that
// cannot be started is the system's refusal, and the operation never runs.
template <class Answer, class Operation>
std::expected<std::optional<Answer>, std::string> run_with_limit(std::chrono::milliseconds limit,
                                                                 Operation operation) {
  auto exchange = std::make_shared<Exchange<Answer>>();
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

std::expected<ProbeOutcome, std::string> probe_outcome(
    std::expected<std::optional<bool>, std::string> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer) return ProbeOutcome::TimedOut;
  return **answer ? ProbeOutcome::Yes : ProbeOutcome::No;
}

}  // namespace

bool is_volume_gone_error(const os::OsError& error) {
  switch (error.code) {
    case os::kErrorFileNotFound:
    case os::kErrorPathNotFound:
    case os::kErrorInvalidHandle:
    case os::kErrorInvalidDrive:
    case os::kErrorWriteProtect:
    case os::kErrorBadNetPath:
    case os::kErrorBadNetName: return true;
    default: return false;
  }
}

std::expected<ProbeOutcome, std::string> probe_volume_present(std::string path,
                                                              std::chrono::milliseconds limit) {
  return probe_outcome(run_with_limit<bool>(limit, [path = std::move(path)](const std::atomic<bool>&) {
    return os::file_attributes(path).has_value();
  }));
}

std::expected<ProbeOutcome, std::string> probe_volume_writable(std::string path,
                                                               std::chrono::milliseconds limit) {
  return probe_outcome(
      run_with_limit<bool>(limit, [path = std::move(path)](const std::atomic<bool>& abandoned) {
        if (abandoned) return false;
        {
          auto file = os::VolumeWriter::open(path, os::FileCreation::CreateAlways);
          if (!file || !file->flush()) return false;
        }  // closed before it is deleted
        if (!abandoned) (void)os::delete_file(path);
        return true;
      }));
}

std::expected<CopyOutcome, std::string> copy_image_with_timeout(std::vector<std::byte> image,
                                                                std::string destination,
                                                                std::chrono::milliseconds limit) {
  using Answer = std::expected<std::uint64_t, os::OsError>;
  auto answer = run_with_limit<Answer>(
      limit,
      [image = std::move(image),
       destination = std::move(destination)](const std::atomic<bool>& abandoned) -> Answer {
        if (abandoned) return std::unexpected(os::os_error(os::kErrorRequestAborted));
        auto copied =
            os::write_new_file(destination, image, [&](std::uint64_t, std::uint64_t) { return !abandoned; });
        if (!copied) return std::unexpected(copied.error());
        if (abandoned) return *copied;
        auto reopened = os::VolumeWriter::open(destination, os::FileCreation::OpenExisting);
        if (!reopened) {
          if (is_volume_gone_error(reopened.error())) return *copied;
          return std::unexpected(reopened.error());
        }
        if (auto flushed = reopened->flush(); !flushed && !is_volume_gone_error(flushed.error()))
          return std::unexpected(flushed.error());
        return *copied;
      });
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto& copied = *answer;
  if (!copied) return CopyTimedOut{};
  if (!*copied) return CopyFailed{std::move(copied->error())};
  return Copied{**copied};
}

}  // namespace quarvel::platform
