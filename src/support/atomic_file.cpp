/*
 * Writes a file by filling a randomly named temporary file beside the target and replacing the
 * target with it only on commit. create picks a name and retries on clashes, write hands bytes to
 * the platform layer, and commit flushes, closes and renames. A failure in write or commit, or
 * destruction before commit, goes through discard, which closes the handle, removes the temporary
 * file and marks the writer finished, so later calls get bad_file_descriptor. write_file_atomic
 * runs the three steps in that order.
 */
#include "support/atomic_file.h"

#include "support/atomic_file_os.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <random>
#include <utility>

namespace quarvel {

namespace fs = std::filesystem;
namespace os = atomic_file_os;

namespace {

constexpr std::intptr_t kClosed = -1;
// Name clashes with another writer's temporary file are retried with a fresh name this often.
constexpr int kCreateAttempts = 8;

fs::path temporary_beside(const fs::path& target) {
  // One generator per thread, so concurrent writers never share its state; each name carries 64
  // random bits as 16 hex digits, and exclusive creation catches the rare repeat.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return target.parent_path() /
         utf8_path(fmt::format(".{}.{:016x}.tmp", path_utf8(target.filename()), rng()));
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(fs::path target, fs::path temp, std::intptr_t handle)
    : target_(std::move(target)), temp_(std::move(temp)), handle_(handle) {}

// The moved-from writer is left closed and marked committed, so its destructor's discard does
// nothing and never removes the temporary file the new owner now holds.
AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      handle_(std::exchange(other.handle_, kClosed)),
      committed_(std::exchange(other.committed_, true)) {}

AtomicFileWriter::~AtomicFileWriter() {
  discard();
}

void AtomicFileWriter::discard() noexcept {
  // committed_ means finished: it is set after a successful commit or after a discard, so the
  // destructor after a commit leaves the renamed target alone and a second discard is a no-op.
  if (committed_) return;
  if (handle_ != kClosed) os::close_quietly(std::exchange(handle_, kClosed));
  std::error_code ignored;
  fs::remove(temp_, ignored);
  committed_ = true;
}

std::expected<AtomicFileWriter, std::error_code> AtomicFileWriter::create(const fs::path& target,
                                                                          FileAccess access) {
  std::error_code last;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    fs::path temp = temporary_beside(target);
    auto handle = os::create_exclusive(temp, access);
    if (handle) return AtomicFileWriter(target, std::move(temp), *handle);
    last = handle.error();
    // Only a name clash earns another attempt; any other error ends the loop and is returned at
    // once. After all eight attempts clash, the last clash's error is returned.
    if (!os::is_name_clash(last)) break;
  }
  return std::unexpected(last);
}

std::expected<void, std::error_code> AtomicFileWriter::write(std::span<const std::byte> bytes) {
  if (committed_ || handle_ == kClosed)
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  auto written = os::write_all(handle_, bytes.data(), bytes.size());
  // A failed write discards the writer, so a later commit fails instead of publishing a partly
  // written file.
  if (!written) discard();
  return written;
}

std::expected<void, std::error_code> AtomicFileWriter::write(std::string_view bytes) {
  return write(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::expected<void, std::error_code> AtomicFileWriter::commit() {
  if (committed_ || handle_ == kClosed)
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  // The handle is marked closed before the call, so the discard after a failed flush or rename
  // does not close it a second time.
  auto closed = os::flush_and_close(std::exchange(handle_, kClosed));
  if (closed) closed = os::replace(temp_, target_);
  if (!closed) {
    discard();
    return closed;
  }
  committed_ = true;
  return {};
}

std::expected<void, std::error_code> write_file_atomic(const fs::path& target,
                                                       std::span<const std::byte> bytes, FileAccess access) {
  auto writer = AtomicFileWriter::create(target, access);
  if (!writer) return std::unexpected(writer.error());
  if (auto written = writer->write(bytes); !written) return written;
  return writer->commit();
}

std::expected<void, std::error_code> write_file_atomic(const fs::path& target, std::string_view bytes,
                                                       FileAccess access) {
  return write_file_atomic(target, std::as_bytes(std::span(bytes.data(), bytes.size())), access);
}

}  // namespace quarvel
