/*
 * Gives FileError its own error_category and reads whole files in 64 KiB chunks up to a byte
 * limit. BoundedLineReader pulls bytes from a Source into one fixed buffer. A line that ends
 * inside the buffer is handed out as a view into it, while a line that runs past a refill is
 * gathered in pending_, never longer than max_line_. Any overlong line or source error makes the
 * reader spent through fail. file_source wraps a SharedReadFile as a Source that stops after a set
 * number of bytes.
 */
#include "support/shared_file.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace quarvel {

namespace {

namespace fs = std::filesystem;

class FileErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quarvel.file"; }
  // Only NotRegularFile has its own text; any other value gets the fallback below.
  std::string message(int value) const override {
    switch (static_cast<FileError>(value)) {
      case FileError::NotRegularFile: return "not a regular file";
    }
    return "unknown file error";
  }
};

// ORs the text together eight bytes at a time through memcpy, then the leftover bytes one by one,
// so any byte with bit 7 set, such as 0xC3, makes the answer false.
bool is_ascii(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    any |= w;
  }
  for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
  return (any & kHighBits) == 0;
}

}  // namespace

const std::error_category& file_error_category() {
  static const FileErrorCategory category;
  return category;
}

std::error_code make_error_code(FileError error) {
  return {static_cast<int>(error), file_error_category()};
}

// ---- SharedReadFile ---------------------------------------------------------------------------

SharedReadFile::SharedReadFile(SharedReadFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)) {}

// ---- Whole files ------------------------------------------------------------------------------

std::expected<std::string, std::error_code> read_file(const fs::path& path, std::size_t limit) {
  auto file = SharedReadFile::open(path);
  if (!file) return std::unexpected(file.error());
  std::string data;
  constexpr std::size_t kChunk = 1 << 16;
  // Makes room, reads into it, then shrinks to what came in. With limit 100000 the loop asks for
  // 65536 bytes, then 34464, and stops early on a 0 read.
  while (data.size() < limit) {
    std::size_t before = data.size();
    std::size_t want = std::min(kChunk, limit - before);
    data.resize(before + want);
    auto got = file->read(data.data() + before, want);
    if (!got) return std::unexpected(got.error());
    data.resize(before + *got);
    if (*got == 0) break;
  }
  return data;
}

// ---- Lines ------------------------------------------------------------------------------------

BoundedLineReader::BoundedLineReader(Source source, std::size_t max_line, std::size_t buffer_size)
    : source_(std::move(source)), max_line_(max_line), buffer_(std::max<std::size_t>(buffer_size, 1), '\0') {}

// Doubling, and never past the bound: a string asked for less than twice its room takes twice its
// room, so the requests are powers of two and the last one is the bound itself.
void BoundedLineReader::grow_pending(std::size_t need) {
  if (pending_.capacity() >= need) return;
  // With capacity 64 and need 70, bit_ceil gives 128 and doubling gives 128, so 128 is reserved
  // unless max_line_ is smaller.
  std::size_t room = std::max(std::bit_ceil(need), pending_.capacity() * 2);
  pending_.reserve(std::min(room, max_line_));
}

// Swapping with empty strings frees both allocations, and zeroed offsets leave nothing to scan;
// spent_ makes every later next() return this status.
BoundedLineReader::Status BoundedLineReader::fail(Status status) {
  spent_ = status;
  line_ = {};
  std::string().swap(pending_);
  std::string().swap(buffer_);
  start_ = end_ = 0;
  return status;
}

BoundedLineReader::Status BoundedLineReader::next() {
  if (spent_ != Status::Line) return spent_;
  // Between calls pending_ holds nothing but the line given last.
  pending_.clear();
  pending_ascii_ = true;
  line_ = {};
  for (;;) {
    if (start_ < end_) {
      const char* from = buffer_.data() + start_;
      std::size_t available = end_ - start_;
      const void* nl = std::memchr(from, '\n', available);
      std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - from) : available;
      // pending_ never exceeds max_line_, so the subtraction cannot wrap. With max_line_ 10,
      // pending 6 and take 5, 5 > 4 gives TooLong.
      if (take > max_line_ - pending_.size()) return fail(Status::TooLong);
      // The whole line lies in the buffer, so it is returned without copying; the view lasts until
      // the next refill.
      if (nl && pending_.empty()) {
        line_ = std::string_view(from, take);
        line_ascii_ = buffer_ascii_;
      } else {
        grow_pending(pending_.size() + take);
        pending_.append(from, take);
        pending_ascii_ = pending_ascii_ && buffer_ascii_;
        if (nl) {
          line_ = pending_;
          line_ascii_ = pending_ascii_;
        }
      }
      if (nl) {
        start_ += take + 1;
        line_terminated_ = true;
        // Only a terminated line loses its "\r"; the end-of-stream path below keeps it.
        if (line_.ends_with('\r')) line_.remove_suffix(1);
        return Status::Line;
      }
      // No newline here: the rest of the buffer went into pending_ and the buffer counts as used.
      start_ = end_;
    }
    if (eof_) {
      if (pending_.empty()) return Status::End;
      line_ = pending_;
      line_ascii_ = pending_ascii_;
      // The next call clears pending_ and, with eof_ set, answers End.
      line_terminated_ = false;
      return Status::Line;
    }
    auto got = source_(buffer_.data(), buffer_.size());
    if (!got) {
      error_ = got.error();
      return fail(Status::Error);
    }
    if (*got == 0) {
      eof_ = true;
      continue;
    }
    start_ = 0;
    // Guards against a source reporting more bytes than it was asked for.
    end_ = std::min(*got, buffer_.size());
    buffer_ascii_ = is_ascii(std::string_view(buffer_.data(), end_));
  }
}

BoundedLineReader::Source file_source(SharedReadFile& file, std::size_t limit) {
  // The file is captured by reference, so it must outlive the Source. left drops only on a
  // successful read, and a 0 once it reaches zero reads as end of stream.
  return [&file, left = limit](char* buffer,
                               std::size_t size) mutable -> std::expected<std::size_t, std::error_code> {
    if (left == 0) return 0;
    auto got = file.read(buffer, std::min(size, left));
    if (got) left -= *got;
    return got;
  };
}

}  // namespace quarvel
