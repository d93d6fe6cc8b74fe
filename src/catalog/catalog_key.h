// The catalog input key: the 32-byte secret from which every sealed catalog's file key is
// derived. It is a setting, never a constant of the program:
//   - QUARVEL_CATALOG_KEY, 64 hexadecimal digits, names it (the key that sealed the catalogs this
//     installation must open, when they were sealed elsewhere);
//   - unset, the installation's own key is used: 32 random bytes kept in the user-data folder,
//     made on first use, readable by the user only.
// The key is never logged and never appears in an error text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::catalog {

inline constexpr const char* kCatalogKeyVariable = "QUARVEL_CATALOG_KEY";
inline constexpr std::string_view kCatalogKeyFileName = "catalog.key";

// 32 secret bytes, wiped when the value goes.
class CatalogKey {
 public:
  using Bytes = std::array<std::uint8_t, 32>;
  explicit CatalogKey(const Bytes& bytes) : bytes_(bytes) {}
  CatalogKey(const CatalogKey& other) : bytes_(other.bytes_) {}
  CatalogKey& operator=(const CatalogKey& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~CatalogKey();
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// 64 hexadecimal digits (either case), or a text saying what is wrong without repeating the value.
std::expected<CatalogKey, std::string> parse_catalog_key_hex(std::string_view text);

// Where the key comes from, resolved once and kept. Safe to use from several threads: the
// installation key is made only once per process.
class CatalogKeyStore {
 public:
  // `setting`: the value of QUARVEL_CATALOG_KEY, if set.
  CatalogKeyStore(std::filesystem::path user_data_dir, std::optional<std::string> setting);

  // From the environment and the user-data folder.
  static std::shared_ptr<CatalogKeyStore> from_environment(std::filesystem::path user_data_dir);

  std::expected<CatalogKey, std::string> key();

 private:
  std::expected<CatalogKey, std::string> installation_key();

  std::filesystem::path user_data_dir_;
  std::optional<std::string> setting_;
  std::mutex mutex_;
  std::optional<CatalogKey> cached_;
};

}  // namespace quarvel::catalog
