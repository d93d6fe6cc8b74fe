/*
 * Stores manifest bodies as files named after a key inside dir_ and reads them back under two
 * policies. put makes sure the folder exists, then hands the bytes to write_file_atomic. get and
 * get_stale both go through read, which differs only in whether the modification time is checked
 * against max_age_ first. Every hit is loaded by read_regular_file, and every read-side failure
 * becomes an empty result rather than an error.
 */
#include "manifest/cache.h"

#include "support/atomic_file.h"
#include "support/log.h"
#include "support/os_error.h"

#include <fmt/format.h>

#include <fstream>

namespace quarvel::manifest {

namespace {

constexpr std::string_view kTarget = "quarvel_manifest::cache";
namespace fs = std::filesystem;

// The whole content of a regular file of at most kMaxManifestBytes. Anything else (a folder, a
// FIFO or device, which could block a read, or an oversized file) is an error.
std::expected<std::string, std::string> read_regular_file(const fs::path& path,
                                                          const fs::file_status& status) {
  if (!fs::is_regular_file(status)) return std::unexpected("not a regular file");
  std::error_code ec;
  // The size is checked before the buffer is allocated: with the 64 MiB cap, a file of 67108864
  // bytes is read and one of 67108865 is refused.
  auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  if (size > kMaxManifestBytes)
    return std::unexpected(fmt::format("larger than {} bytes", kMaxManifestBytes));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot be opened");
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  if (static_cast<std::uintmax_t>(in.gcount()) != size) return std::unexpected("read ended early");
  return bytes;
}

}  // namespace

fs::path ManifestCache::entry_path(std::string_view key) const {
  return dir_ / fs::path(fmt::format("{}.json", key));
}

std::expected<void, std::error_code> ManifestCache::put(std::string_view key, std::string_view bytes) const {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return std::unexpected(ec);
  if (auto written = write_file_atomic(entry_path(key), bytes); !written) return written;
  log::event(log::Level::Debug, kTarget, "cache written", {{"sha256", key}, {"bytes", bytes.size()}});
  return {};
}

std::optional<std::string> ManifestCache::get(std::string_view key) const {
  return read(key, Age::FreshOnly);
}

std::optional<std::string> ManifestCache::get_stale(std::string_view key) const {
  return read(key, Age::Any);
}

std::optional<std::string> ManifestCache::read(std::string_view key, Age age) const {
  const fs::path path = entry_path(key);
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  // Freshness is judged before loading, so an expired entry is never read. With max_age_ of 10
  // minutes, a file written exactly 10 minutes ago already misses, and so does one stamped ahead
  // of the clock.
  if (age == Age::FreshOnly) {
    const auto modified = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    const auto now = fs::file_time_type::clock::now();
    if (modified > now || now - modified >= max_age_) return std::nullopt;
  }
  // This reuses the status from the first lookup, which follows symbolic links, so a folder or
  // FIFO named like an entry is refused without being opened.
  auto bytes = read_regular_file(path, status);
  if (!bytes) {
    log::event(log::Level::Warn, kTarget, age == Age::Any ? "stale cache read error" : "cache read error",
               {{"sha256", key}, {"error", bytes.error()}});
    return std::nullopt;
  }
  log::event(log::Level::Debug, kTarget, age == Age::Any ? "stale cache hit (offline fallback)" : "cache hit",
             {{"sha256", key}});
  return std::move(*bytes);
}

std::expected<std::uint64_t, std::error_code> ManifestCache::clear() const {
  std::error_code ec;
  const auto status = fs::status(dir_, ec);
  if (ec || !fs::exists(status)) return 0;
  fs::directory_iterator it(dir_, ec);
  if (ec) return std::unexpected(ec);
  std::uint64_t removed = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const auto entry_status = it->symlink_status(ec);
    if (ec) return std::unexpected(ec);
    // symlink_status reports a link as itself, so links are skipped and never followed. Sockets
    // and other non-regular entries are still deleted but add 0 bytes.
    if (fs::is_directory(entry_status) || fs::is_symlink(entry_status)) continue;
    std::uintmax_t size = 0;
    if (fs::is_regular_file(entry_status)) {
      size = it->file_size(ec);
      if (ec) return std::unexpected(ec);
    }
    // remove answers false without setting ec when the file is already gone. That case becomes
    // no_such_file_or_directory, so the caller still gets a cause.
    if (!fs::remove(it->path(), ec) || ec) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return std::unexpected(ec);
    }
    removed += size;
  }
  if (ec) return std::unexpected(ec);
  return removed;
}

}  // namespace quarvel::manifest
