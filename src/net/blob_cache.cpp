#include "net/blob_cache.h"

#include "support/os_error.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace quarvel::net {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPartialSuffix = ".part";

struct ListedFile {
  fs::path path;
  std::uint64_t size = 0;
  fs::file_time_type modified;
};

enum class Partials : std::uint8_t { Skip, Include };

bool is_partial_name(const fs::path& path) {
  // Byte for byte, so ".PART" is a blob like any other.
  return path.filename().string().ends_with(kPartialSuffix);
}

// The regular files of the folder in listing order, or the listing's error. A missing folder is
// an empty list. An entry that vanished between the listing and its size (a download publishing
// its blob meanwhile) is passed over: it is no longer there to count.
std::expected<std::vector<ListedFile>, std::string> list_regular_files(const fs::path& dir,
                                                                       Partials partials) {
  std::vector<ListedFile> files;
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (ec) return files;

  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(os_error_text(ec));
    const fs::directory_entry& entry = *it;
    if (partials == Partials::Skip && is_partial_name(entry.path())) continue;
    fs::file_status status = entry.symlink_status(ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return std::unexpected(os_error_text(ec));
    // Folders, links, sockets, pipes and devices are not ours to count or delete.
    if (!fs::is_regular_file(status)) continue;
    ListedFile file{entry.path(), 0, {}};
    file.size = entry.file_size(ec);
    if (!ec) file.modified = entry.last_write_time(ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return std::unexpected(os_error_text(ec));
    files.push_back(std::move(file));
  }
  if (ec) return std::unexpected(os_error_text(ec));
  return files;
}

bool remove_file(const fs::path& path) {
  std::error_code ec;
  return fs::remove(path, ec) && !ec;
}

}  // namespace

std::expected<std::uint64_t, std::string> prune_blob_cache(const fs::path& blob_dir,
                                                           std::uint64_t max_bytes) {
  auto listed = list_regular_files(blob_dir, Partials::Skip);
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto& files = *listed;

  std::uint64_t total = 0;
  for (const auto& file : files) total += file.size;
  if (total <= max_bytes) return 0;

  std::stable_sort(files.begin(), files.end(),
                   [](const ListedFile& a, const ListedFile& b) { return a.modified < b.modified; });
  std::uint64_t excess = total - max_bytes;
  std::uint64_t freed = 0;
  for (const auto& file : files) {
    if (excess == 0) break;
    if (!remove_file(file.path)) continue;  // in use or protected: the next oldest goes instead
    freed += file.size;
    excess -= std::min(excess, file.size);
  }
  return freed;
}

std::expected<std::uint64_t, std::string> clear_blob_cache(const fs::path& blob_dir) {
  auto listed = list_regular_files(blob_dir, Partials::Include);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::uint64_t removed = 0;
  for (const auto& file : *listed) {
    if (remove_file(file.path)) removed += file.size;
  }
  return removed;
}

}  // namespace quarvel::net
