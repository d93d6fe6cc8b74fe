/*
 * Fetches manifest documents over HTTP and backs them with ManifestCache. fetch_with_cache is the
 * single path: it serves a fresh cache entry when allowed, or else downloads with the session's
 * bearer token, verifies an expected digest and an optional body check, and stores the body. It
 * falls back to a stale entry only when the request itself fails. fetch_index adds a check that
 * decodes and validates the index, and parse_sub_manifest turns a sub-manifest body into list
 * entries.
 */
#include "manifest/fetcher.h"

#include "support/ascii_case.h"
#include "support/log.h"
#include "support/overloaded.h"
#include "support/sha256.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quarvel::manifest {

namespace {

constexpr std::string_view kTarget = "quarvel_manifest::fetcher";

net::HttpClient make_client() {
  return net::HttpClient({std::chrono::duration_cast<std::chrono::milliseconds>(kManifestRequestTimeout)});
}

}  // namespace

std::string display(const ManifestError& error) {
  return std::visit(
      Overloaded{
          [](const HttpStatusError& e) { return fmt::format("HTTP {}: {}", e.status, e.url); },
          [](const UnauthorizedError& e) { return fmt::format("unauthorized access to {}", e.url); },
          [](const NetworkError& e) { return fmt::format("network error fetching {}: {}", e.url, e.source); },
          [](const SchemaError& e) {
            return fmt::format("schema validation failed for {}: {}", e.url, e.message);
          },
          [](const ChecksumMismatchError& e) {
            return fmt::format("sha256 mismatch for {}: expected {}, got {}", e.url, e.expected, e.actual);
          },
          [](const NotFoundError& e) {
            return fmt::format("no sub-manifest found for kind={} channel={}", e.kind, e.channel);
          },
      },
      error);
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::string resolve_manifest_url(std::string_view base, std::string_view reference) {
  if (reference.starts_with("http://") || reference.starts_with("https://")) return std::string(reference);
  while (reference.starts_with('/')) reference.remove_prefix(1);
  return fmt::format("{}/{}", trim_trailing_slashes(base), reference);
}

ManifestFetcher::ManifestFetcher(std::string_view base_url, std::filesystem::path cache_dir,
                                 std::chrono::nanoseconds max_age)
    : base_url_(trim_trailing_slashes(base_url)),
      cache_(std::move(cache_dir), max_age),
      client_(make_client()),
      session_(std::make_shared<SharedSession>()) {}

std::expected<Fetched<std::string>, ManifestError> ManifestFetcher::fetch_with_cache(
    const std::string& url, const std::optional<std::string>& expected_sha256, Refresh refresh,
    const BodyCheck& check) const {
  // Digests are compared and stored in lower case, so a reference written in upper case verifies.
  const std::string key = expected_sha256 ? ascii_lower(*expected_sha256) : sha256_hex(url);

  // Without an expected digest, the key is the hash of the URL, so a given URL always maps to the
  // same entry. Only a fresh entry is served here.
  if (refresh == Refresh::UseCache) {
    if (auto cached = cache_.get(key)) {
      log::event(log::Level::Debug, kTarget, "serving from cache", {{"url", url}});
      return Fetched<std::string>{std::move(*cached), true, false};
    }
  }

  std::string body;
  bool too_large = false;
  net::HttpRequest request{.url = url, .bearer_token = session_->access_token()};
  // Only 2xx bodies are received, so an error page never reaches the digest check or the cache.
  request.on_head = [](const net::HttpResponse& head) {
    return head.status >= 200 && head.status < 300 ? net::BodyAction::Receive : net::BodyAction::Skip;
  };
  request.on_body = [&](std::span<const std::byte> chunk) {
    // The cap equals the cache's read limit, so no stored body is too large to read back; a
    // response reaching 67108865 bytes aborts the transfer.
    if (body.size() + chunk.size() > kMaxManifestBytes) {
      too_large = true;
      return net::SinkAction::Abort;
    }
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return net::SinkAction::Continue;
  };
  auto response = client_.get(request);

  if (response) {
    // 401 is tested first so that it maps to UnauthorizedError. No HTTP status failure falls back
    // to the stale cache.
    if (response->status == 401) return std::unexpected(UnauthorizedError{url});
    if (response->status < 200 || response->status >= 300) {
      return std::unexpected(HttpStatusError{url, response->status});
    }
    if (expected_sha256) {
      // The computed digest is compared with the lowered key, while the error reports the expected
      // digest as the reference wrote it.
      std::string actual = sha256_hex(body);
      if (actual != key)
        return std::unexpected(ChecksumMismatchError{url, *expected_sha256, std::move(actual)});
    }
    // Runs only on downloaded bodies, after the digest check; a rejection leaves the cache
    // untouched.
    if (check) {
      if (auto accepted = check(body); !accepted) return std::unexpected(std::move(accepted.error()));
    }
    (void)cache_.put(key, body);  // a cache that cannot be written never fails a fetch
    return Fetched<std::string>{std::move(body), false, false};
  }

  // An aborted oversize transfer surfaces as a failed response; the message then names the cap
  // instead of the client's text.
  std::string source = too_large ? fmt::format("response body larger than {} bytes", kMaxManifestBytes)
                                 : std::move(response.error().message);
  log::event(log::Level::Warn, kTarget, "network unavailable, trying stale cache", {{"url", url}});
  // A stale entry comes back marked both from_cache and stale. The network error is returned only
  // when no entry of any age exists.
  if (auto stale = cache_.get_stale(key)) return Fetched<std::string>{std::move(*stale), true, true};
  return std::unexpected(NetworkError{url, std::move(source)});
}

std::expected<Fetched<IndexManifest>, ManifestError> ManifestFetcher::fetch_index(
    const std::optional<std::string>& base_override, Refresh refresh) const {
  const std::string url =
      fmt::format("{}/index.json", trim_trailing_slashes(base_override.value_or(base_url_)));

  auto read_index = [&](std::string_view body) -> std::expected<IndexManifest, ManifestError> {
    auto index = decode_index(body);
    if (!index) return std::unexpected(SchemaError{url, std::move(index.error())});
    if (auto valid = validate_index(*index, url); !valid) {
      return std::unexpected(SchemaError{url, std::move(valid.error().message)});
    }
    return std::move(*index);
  };

  // Only an index that reads and passes its check is cached: a captive portal's page or a broken
  // answer must not replace the last good copy, which is also the offline fallback.
  std::optional<IndexManifest> fresh;
  // The check decodes the body once and keeps the result, so a downloaded index is not decoded
  // twice.
  auto body = fetch_with_cache(url, std::nullopt, refresh,
                               [&](std::string_view bytes) -> std::expected<void, ManifestError> {
                                 auto index = read_index(bytes);
                                 if (!index) return std::unexpected(std::move(index.error()));
                                 fresh = std::move(*index);
                                 return {};
                               });
  if (!body) return std::unexpected(std::move(body.error()));
  // fresh stays empty when the body came from the cache, because the check runs only on downloads;
  // such a body is decoded and validated here instead.
  if (!fresh) {
    auto index = read_index(body->value);
    if (!index) return std::unexpected(std::move(index.error()));
    fresh = std::move(*index);
  }
  return Fetched<IndexManifest>{std::move(*fresh), body->from_cache, body->stale};
}

std::expected<std::vector<ManifestListEntry>, ManifestError> parse_sub_manifest(std::string_view body,
                                                                                std::string_view url,
                                                                                ManifestKind kind) {
  auto entries = list_entries(body, kind);
  // A decode failure becomes a SchemaError carrying the URL.
  if (!entries) return std::unexpected(SchemaError{std::string(url), std::move(entries.error())});
  return std::move(*entries);
}

}  // namespace quarvel::manifest
