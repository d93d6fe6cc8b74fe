// Reading files that another process owns and may still be writing (the host's daily logs, a
// file the host names), and creating files that must not exist yet. A path from outside may name
// a FIFO, a device or a folder where a file is expected: opening never waits, and only a regular
// file is read. Lines are read in bounded memory whatever the file holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quarvel {

// The failures of our own checks, beside the operating system's errors.
enum class FileError : std::uint8_t {
  NotRegularFile = 1,
};
const std::error_category& file_error_category();
std::error_code make_error_code(FileError error);

}  // namespace quarvel

template <>
struct std::is_error_code_enum<quarvel::FileError> : std::true_type {};

namespace quarvel {

// A regular file opened for reading that leaves others free to go on writing, renaming or
// deleting it (on Windows that takes FILE_SHARE_DELETE, which the C and C++ libraries do not ask
// for).
class SharedReadFile {
 public:
  // Never blocks (a FIFO without a writer, a device): the open does not wait, and anything but a
  // regular file is refused with FileError::NotRegularFile. Links are followed.
  static std::expected<SharedReadFile, std::error_code> open(const std::filesystem::path& path);

  SharedReadFile(SharedReadFile&& other) noexcept;
  SharedReadFile& operator=(SharedReadFile&&) = delete;
  SharedReadFile(const SharedReadFile&) = delete;
  SharedReadFile& operator=(const SharedReadFile&) = delete;
  ~SharedReadFile();

  // Up to `size` bytes; 0 at the end of the file.
  std::expected<std::size_t, std::error_code> read(char* buffer, std::size_t size);

  // The file's size now, from the open handle (another process may still change it).
  std::expected<std::uint64_t, std::error_code> size() const;

 private:
  // A file descriptor, or a Windows HANDLE's value; -1 is closed on both.
  static constexpr std::intptr_t kClosed = -1;
  explicit SharedReadFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// A regular file opened as a C stream for reading, with its size then, for readers that want a
// FILE (the archive reader). Opening never waits, as SharedReadFile::open; the stream is not
// shared for deletion on Windows. Errors are errno values there, the system's errors elsewhere.
struct StreamCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using ReadStream = std::unique_ptr<std::FILE, StreamCloser>;
std::expected<std::pair<ReadStream, std::uint64_t>, std::error_code> open_read_stream(
    const std::filesystem::path& path);

// Moves a stream to a byte offset beyond what a long can hold.
bool seek_stream(std::FILE* file, std::uint64_t offset);

// At most `limit` bytes of the file, from its start.
std::expected<std::string, std::error_code> read_file(
    const std::filesystem::path& path, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Creates an empty file that must not exist yet.
std::expected<void, std::error_code> create_new_file(const std::filesystem::path& path);

// Whether an existing file could be opened for writing, without changing it: the operating
// system's error where it could not, FileError::NotRegularFile where it is no regular file
// (following links), std::errc::no_such_file_or_directory where nothing is there.
std::expected<void, std::error_code> check_writable_regular_file(const std::filesystem::path& path);

// No line our own files hold comes near this; a longer one counts as a line that cannot be read.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// Splits a byte stream into lines: "\n" ends a line and a "\r" before it is dropped; a last line
// without "\n" is given as it is ("\r" included), and an empty one is no line. Holds at most one
// line and one buffer in memory.
class BoundedLineReader {
 public:
  // Fills the buffer with up to `size` bytes; 0 at the end of the stream.
  using Source = std::function<std::expected<std::size_t, std::error_code>(char* buffer, std::size_t size)>;
  enum class Status : std::uint8_t { Line, End, TooLong, Error };

  explicit BoundedLineReader(Source source, std::size_t max_line = kMaxLineBytes,
                             std::size_t buffer_size = 8192);

  // After Line, line() and line_is_ascii() describe it until the next call. After TooLong or
  // Error the reader is spent: every later call answers the same.
  Status next();
  std::string_view line() const { return line_; }
  // True when the line is known to be ASCII (so UTF-8); false says nothing.
  bool line_is_ascii() const { return line_ascii_; }
  // False for a last line that the stream ended without its "\n".
  bool line_terminated() const { return line_terminated_; }
  std::error_code error() const { return error_; }

 private:
  Status fail(Status status);
  void grow_pending(std::size_t need);

  Source source_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool buffer_ascii_ = true;  // the bytes from start_ to end_ are ASCII
  std::string pending_;       // the start of a line that runs past the buffer
  bool pending_ascii_ = true;
  std::string_view line_;
  bool line_ascii_ = false;
  bool line_terminated_ = false;
  bool eof_ = false;
  Status spent_ = Status::Line;  // TooLong or Error once the reader is spent
  std::error_code error_;
};

// A line source over an open file that stops after `limit` bytes.
BoundedLineReader::Source file_source(SharedReadFile& file,
                                      std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace quarvel
