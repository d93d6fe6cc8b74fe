#include "support/file_read.h"

#include "support/file_read_os.h"
#include "support/os_error.h"
#include "support/shared_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace quarvel {

namespace {

std::string error_text(const std::error_code& ec) {
  return ec.category() == file_error_category() ? ec.message() : os_error_text(ec);
}

std::string too_large(std::uint64_t limit) {
  return fmt::format("file is larger than {} bytes", limit);
}

}  // namespace

void reserve_buffer(std::vector<std::uint8_t>& buffer, std::size_t size) {
  if (buffer.capacity() >= size) return;
  buffer.reserve(size);
  file_read_os::advise_huge_pages(buffer.data(), buffer.capacity());
}

std::expected<void, std::string> append_regular_file(const std::filesystem::path& path, std::uint64_t limit,
                                                     std::vector<std::uint8_t>& out) {
  auto file = SharedReadFile::open(path);
  if (!file) return std::unexpected(error_text(file.error()));
  // The size is a hint only: the file may grow or shrink while it is read, and the limit holds
  // either way. The bytes are read into place at that size; the buffer grows only when the file
  // turns out longer.
  const auto size = file->size();
  if (size && *size > limit) return std::unexpected(too_large(limit));
  const std::size_t start = out.size();
  reserve_buffer(out, start + (size ? static_cast<std::size_t>(*size) : 0));
  out.resize(start + (size ? static_cast<std::size_t>(*size) : 0));
  std::size_t filled = start;
  while (filled < out.size()) {
    auto got = file->read(reinterpret_cast<char*>(out.data() + filled), out.size() - filled);
    if (!got) return std::unexpected(error_text(got.error()));
    if (*got == 0) {
      out.resize(filled);  // the file shrank
      return {};
    }
    filled += *got;
  }
  // At the size: a read into a small buffer tells the end from a file that grew meanwhile.
  std::array<std::uint8_t, 64 * 1024> more;
  for (;;) {
    const std::uint64_t read = out.size() - start;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(more.size(), limit + 1 - read));
    auto got = file->read(reinterpret_cast<char*>(more.data()), want);
    if (!got) return std::unexpected(error_text(got.error()));
    if (*got == 0) return {};
    out.insert(out.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(*got));
    if (out.size() - start > limit) return std::unexpected(too_large(limit));
  }
}

std::expected<std::vector<std::uint8_t>, std::string> read_regular_file(const std::filesystem::path& path,
                                                                        std::uint64_t limit) {
  std::vector<std::uint8_t> data;
  if (auto read = append_regular_file(path, limit, data); !read)
    return std::unexpected(std::move(read.error()));
  return data;
}

}  // namespace quarvel
