#include "support/file_read.h"

#include "support/os_error.h"
#include "support/shared_file.h"

#include <fmt/format.h>

#include <algorithm>

namespace quarvel {

namespace {

std::string error_text(const std::error_code& ec) {
  return ec.category() == file_error_category() ? ec.message() : os_error_text(ec);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_regular_file(const std::filesystem::path& path,
                                                                        std::uint64_t limit) {
  auto file = SharedReadFile::open(path);
  if (!file) return std::unexpected(error_text(file.error()));
  std::error_code size_error;
  const std::uint64_t size = std::filesystem::file_size(path, size_error);
  if (!size_error && size > limit) return std::unexpected(fmt::format("file is larger than {} bytes", limit));

  // The size is a hint only: the file may grow or shrink while it is read, and the limit holds
  // either way.
  std::vector<std::uint8_t> data;
  if (!size_error) data.reserve(static_cast<std::size_t>(size));
  constexpr std::size_t kChunk = 1 << 20;
  for (;;) {
    const std::size_t before = data.size();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit + 1 - before));
    data.resize(before + want);
    auto got = file->read(reinterpret_cast<char*>(data.data() + before), want);
    if (!got) return std::unexpected(error_text(got.error()));
    data.resize(before + *got);
    if (*got == 0) break;
    if (data.size() > limit) return std::unexpected(fmt::format("file is larger than {} bytes", limit));
  }
  return data;
}

}  // namespace quarvel
