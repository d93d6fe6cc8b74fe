// The process's standard streams as line writers. Every line goes out whole under one hold of the
// stream's process-wide lock, so lines from different threads never interleave.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::stdio {

// Binary mode on both ends (no CRLF translation on Windows) and, on POSIX, SIGPIPE ignored so a
// host that closed its end turns into a write error instead of killing the process.
void prepare_streams();

// Writes bytes that are already whole lines, with one system call where the system allows.
bool write_stdout(std::string_view lines);
// From this call on, a write to standard output waits for the stream (and for a write another
// thread has left blocked in it) at most until `deadline`, and what has not gone out by then is
// dropped: the write answers false. Called once the process has stopped serving the host, so a
// host that no longer reads cannot keep the process from ending.
void limit_stdout_waits(std::chrono::steady_clock::time_point deadline);
// Writes `text` plus one line feed; false when the stream no longer accepts data.
bool write_stderr_line(std::string_view text);

// Reads a stream a line at a time through a 64 KiB buffer (one system call brings in hundreds of
// short requests). A line ends at "\n"; a "\r" before it is dropped; a last line without "\n"
// still counts.
class LineReader {
 public:
  static constexpr std::size_t kBlockSize = 64 * 1024;
  // Fills `buffer` with up to `size` bytes: how many, 0 at the end, or the system's error number.
  using Source = std::function<std::expected<std::size_t, int>(char* buffer, std::size_t size)>;
  explicit LineReader(Source source);
  enum class Status { Line, End, Error };
  Status next(std::string& line);
  int last_errno() const { return errno_; }

 private:
  Source source_;
  std::unique_ptr<char[]> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  int errno_ = 0;
};

// Standard input as a LineReader's source.
LineReader::Source stdin_source();

}  // namespace quarvel::stdio
