// ManifestFetcher: the client of the manifest server. Fetches the index ("<base>/index.json") and
// the sub-manifests it names with the session's bearer token, serves them from the manifest cache
// while a copy is younger than the freshness limit, checks each sub-manifest against the digest
// the index gives for it, and answers from an older copy when the network fails.
#pragma once

#include "manifest/cache.h"
#include "manifest/documents.h"
#include "manifest/shared_session.h"
#include "net/http_client.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace quarvel::manifest {

inline constexpr std::chrono::seconds kManifestRequestTimeout{30};
inline constexpr std::chrono::seconds kManifestMaxAge{3600};

struct HttpStatusError {
  std::string url;
  std::uint16_t status = 0;
};
struct UnauthorizedError {
  std::string url;
};
struct NetworkError {
  std::string url;
  std::string source;  // the HTTP client's display text
};
struct SchemaError {
  std::string url;
  std::string message;
};
struct ChecksumMismatchError {
  std::string url;
  std::string expected;
  std::string actual;
};
struct NotFoundError {
  std::string kind;
  std::string channel;
};

// Every failure of a manifest fetch; `display` gives its text.
using ManifestError = std::variant<HttpStatusError, UnauthorizedError, NetworkError, SchemaError,
                                   ChecksumMismatchError, NotFoundError>;
std::string display(const ManifestError& error);

template <class T>
struct Fetched {
  T value;
  bool from_cache = false;
  bool stale = false;  // an old copy served because the network failed
};

enum class Refresh : std::uint8_t { UseCache, Force };

// A sub-manifest URL from the index: an absolute http(s) URL as it is, anything else a path
// under the base.
std::string resolve_manifest_url(std::string_view base, std::string_view reference);

// The text with every trailing "/" removed.
std::string_view trim_trailing_slashes(std::string_view text);

class ManifestFetcher {
 public:
  // Builds the HTTP client (a panic if that is impossible); touches neither disk nor network.
  ManifestFetcher(std::string_view base_url, std::filesystem::path cache_dir,
                  std::chrono::nanoseconds max_age = kManifestMaxAge);

  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] const std::shared_ptr<SharedSession>& session() const { return session_; }

  std::expected<Fetched<IndexManifest>, ManifestError> fetch_index(
      const std::optional<std::string>& base_override, Refresh refresh) const;

  // A body accepted before it is cached; the failure is answered instead.
  using BodyCheck = std::function<std::expected<void, ManifestError>(std::string_view body)>;

  std::expected<Fetched<std::string>, ManifestError> fetch_with_cache(
      const std::string& url, const std::optional<std::string>& expected_sha256, Refresh refresh,
      const BodyCheck& check = {}) const;

  std::expected<std::uint64_t, std::error_code> clear_cache() const { return cache_.clear(); }

 private:
  std::string base_url_;
  ManifestCache cache_;
  net::HttpClient client_;
  std::shared_ptr<SharedSession> session_;
};

// The sub-manifest body read as `kind`; a failure is the Schema error of `url`.
std::expected<std::vector<ManifestListEntry>, ManifestError> parse_sub_manifest(std::string_view body,
                                                                                std::string_view url,
                                                                                ManifestKind kind);

}  // namespace quarvel::manifest
