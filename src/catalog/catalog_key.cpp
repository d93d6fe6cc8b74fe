/*
 * Resolves the catalog key as a CatalogKey, either by parsing the 64-digit setting or by reading
 * or creating the 32-byte installation key file in the user-data folder. CatalogKeyStore::key
 * holds a mutex for the whole resolution and keeps only the first success, so a failure is tried
 * again on the next call. On each path, every temporary array that held key bytes is wiped with
 * sodium_memzero before the function returns.
 */
#include "catalog/catalog_key.h"

#include "support/atomic_file.h"
#include "support/env.h"
#include "support/file_read.h"
#include "support/os_error.h"
#include "support/os_random.h"
#include "support/utf8.h"

#include <fmt/format.h>
#include <sodium.h>

#include <system_error>

namespace quarvel::catalog {

// Wipes the key bytes when the object goes, so the secret does not stay in the memory it occupied;
// copies made by the copy constructor are wiped the same way.
CatalogKey::~CatalogKey() {
  sodium_memzero(bytes_.data(), bytes_.size());
}

std::expected<CatalogKey, std::string> parse_catalog_key_hex(std::string_view text) {
  CatalogKey::Bytes bytes{};
  // The value itself is never quoted back: it is a secret, even when malformed.
  if (text.size() != 64)
    return std::unexpected(fmt::format("{} must be 64 hexadecimal digits (it has {} characters)",
                                       kCatalogKeyVariable, text.size()));
  // With no characters to skip and no end pointer, the decoder refuses any text it cannot read
  // to its end as digits.
  std::size_t decoded = 0;
  if (sodium_hex2bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &decoded, nullptr) != 0 ||
      decoded != bytes.size()) {
    sodium_memzero(bytes.data(), bytes.size());
    return std::unexpected(fmt::format("{} must be 64 hexadecimal digits", kCatalogKeyVariable));
  }
  // The constructor copies the array, so the local array is wiped here and the returned key is the
  // only holder.
  CatalogKey key(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return key;
}

CatalogKeyStore::CatalogKeyStore(std::filesystem::path user_data_dir, std::optional<std::string> setting)
    : user_data_dir_(std::move(user_data_dir)), setting_(std::move(setting)) {}

std::shared_ptr<CatalogKeyStore> CatalogKeyStore::from_environment(std::filesystem::path user_data_dir) {
  return std::make_shared<CatalogKeyStore>(std::move(user_data_dir), env::get(kCatalogKeyVariable));
}

std::expected<CatalogKey, std::string> CatalogKeyStore::key() {
  std::lock_guard lock(mutex_);
  // The cached key is returned as a copy. Because the mutex is held through installation_key, two
  // threads calling first cannot both create the file.
  if (cached_) return *cached_;
  // A set variable always wins, even when it is malformed: the file is then never read, and the
  // parse error is returned.
  auto resolved = setting_ ? parse_catalog_key_hex(*setting_) : installation_key();
  if (resolved) cached_ = *resolved;
  return resolved;
}

std::expected<CatalogKey, std::string> CatalogKeyStore::installation_key() {
  const std::filesystem::path path = user_data_dir_ / utf8_path(kCatalogKeyFileName);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link at this path counts as present and goes to
  // the read branch rather than being overwritten.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    auto data = read_regular_file(path, 64);
    if (!data) return std::unexpected(fmt::format("cannot read {}: {}", path_utf8(path), data.error()));
    // Only exactly 32 bytes are accepted.
    if (data->size() != 32) {
      sodium_memzero(data->data(), data->size());
      // Never replaced: catalogs sealed with the old key would no longer open.
      return std::unexpected(fmt::format("{} is damaged (it must hold 32 bytes); restore it or set {}",
                                         path_utf8(path), kCatalogKeyVariable));
    }
    CatalogKey::Bytes bytes{};
    std::copy(data->begin(), data->end(), bytes.begin());
    sodium_memzero(data->data(), data->size());
    CatalogKey key(bytes);
    sodium_memzero(bytes.data(), bytes.size());
    return key;
  }

  // No file yet: fresh random bytes are made, stored owner-only, and only then returned, so the
  // key handed out on this path is always one that is on disk.
  CatalogKey::Bytes bytes{};
  if (auto filled = os_random_bytes(bytes); !filled)
    return std::unexpected(
        fmt::format("cannot make the installation key: random source failed: {}", filled.error()));
  std::filesystem::create_directories(user_data_dir_, ec);
  auto written = write_file_atomic(path, std::as_bytes(std::span(bytes)), FileAccess::OwnerOnly);
  if (!written) {
    sodium_memzero(bytes.data(), bytes.size());
    return std::unexpected(
        fmt::format("cannot write {}: {}", path_utf8(path), os_error_text(written.error())));
  }
  CatalogKey key(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return key;
}

}  // namespace quarvel::catalog
