#include "support/stdio.h"

#include "support/runtime.h"
#include "support/stdio_os.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace quarvel::stdio {

namespace {

using Clock = std::chrono::steady_clock;

std::recursive_timed_mutex& stdout_lock() {
  static std::recursive_timed_mutex lock;
  return lock;
}

constexpr Clock::rep kNoLimit = Clock::duration::max().count();
std::atomic<Clock::rep> g_stdout_limit{kNoLimit};

std::mutex& stderr_lock() {
  static std::mutex lock;
  return lock;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    std::ptrdiff_t n = os::write_some(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One system call for the line and its terminator in the common case: short lines are copied
// into a stack buffer; long ones go out in two writes, still under the lock.
bool write_line(int fd, std::string_view text) {
  char small[8192];
  if (text.size() < sizeof small) {
    std::memcpy(small, text.data(), text.size());
    small[text.size()] = '\n';
    return write_all(fd, small, text.size() + 1);
  }
  return write_all(fd, text.data(), text.size()) && write_all(fd, "\n", 1);
}

// A write blocked on a full pipe cannot be interrupted portably, but it can be left behind: the
// write runs on a thread of its own, waited for until the deadline. Only the last records of a
// process that is ending come here.
bool write_stdout_before(std::string_view lines, Clock::time_point deadline) {
  auto now = Clock::now();
  if (now >= deadline) return false;
  auto written =
      run_with_limit<bool>(deadline - now, [text = std::string(lines), deadline](const std::atomic<bool>&) {
        std::unique_lock guard(stdout_lock(), std::defer_lock);
        return guard.try_lock_until(deadline) && write_all(1, text.data(), text.size());
      });
  return written && written->value_or(false);
}

}  // namespace

bool write_stdout(std::string_view lines) {
  if (Clock::rep limit = g_stdout_limit.load(); limit != kNoLimit)
    return write_stdout_before(lines, Clock::time_point(Clock::duration(limit)));
  std::lock_guard guard(stdout_lock());
  return write_all(1, lines.data(), lines.size());
}

void limit_stdout_waits(Clock::time_point deadline) {
  g_stdout_limit.store(deadline.time_since_epoch().count());
}

bool write_stderr_line(std::string_view text) {
  std::lock_guard guard(stderr_lock());
  return write_line(2, text);
}

// Not zero-filled: only what a read brings in is looked at, and the pages a short session never
// reads into stay untouched.
LineReader::LineReader(Source source)
    : source_(std::move(source)), buffer_(std::make_unique_for_overwrite<char[]>(kBlockSize)) {}

LineReader::Source stdin_source() {
  return [](char* buffer, std::size_t size) -> std::expected<std::size_t, int> {
    for (;;) {
      std::ptrdiff_t n = os::read_some(0, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(errno);
    }
  };
}

LineReader::Status LineReader::next(std::string& line) {
  line.clear();
  for (;;) {
    const char* begin = buffer_.get() + start_;
    if (const void* nl = std::memchr(begin, '\n', end_ - start_)) {
      auto length = static_cast<std::size_t>(static_cast<const char*>(nl) - begin);
      line.append(begin, length);
      start_ += length + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Status::Line;
    }
    line.append(begin, end_ - start_);
    start_ = end_ = 0;
    if (eof_) {
      if (line.empty()) return Status::End;
      if (line.back() == '\r') line.pop_back();
      return Status::Line;
    }
    auto n = source_(buffer_.get(), kBlockSize);
    if (!n) {
      errno_ = n.error();
      return Status::Error;
    }
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ = *n;
    }
  }
}

}  // namespace quarvel::stdio
