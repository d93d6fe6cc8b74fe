// ManifestCache: manifest bodies on disk, one file "<key>.json" per document, served while
// younger than the freshness limit and, as the offline fallback, at any age. Opaque bytes: the
// cache never looks inside a file. Used only from the request loop's thread, so it takes no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quarvel::manifest {

// Entries larger than this are not read back (nothing the fetcher stores is larger).
inline constexpr std::uintmax_t kMaxManifestBytes = 64ull * 1024 * 1024;

class ManifestCache {
 public:
  ManifestCache(std::filesystem::path dir, std::chrono::nanoseconds max_age)
      : dir_(std::move(dir)), max_age_(max_age) {}

  // Stores an entry (creating the folder), replacing any earlier one; written to a temporary
  // file and renamed, so a failure leaves the old entry whole.
  std::expected<void, std::error_code> put(std::string_view key, std::string_view bytes) const;
  // The entry while it is strictly younger than the limit; a modification time in the future
  // counts as not fresh.
  [[nodiscard]] std::optional<std::string> get(std::string_view key) const;
  // The entry whatever its age.
  [[nodiscard]] std::optional<std::string> get_stale(std::string_view key) const;
  // Deletes every file of the folder (folders and symbolic links are left alone) and answers the
  // bytes removed; a missing folder gives 0; the first listing or delete failure ends it.
  std::expected<std::uint64_t, std::error_code> clear() const;

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] std::filesystem::path entry_path(std::string_view key) const;

 private:
  enum class Age : std::uint8_t { FreshOnly, Any };
  std::optional<std::string> read(std::string_view key, Age age) const;

  std::filesystem::path dir_;
  std::chrono::nanoseconds max_age_;
};

}  // namespace quarvel::manifest
