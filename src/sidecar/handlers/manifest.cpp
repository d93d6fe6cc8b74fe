/*
 * Serves the two manifest methods and maps their failures to error payloads. Each method fetches
 * the index through the ManifestFetcher and turns any ManifestError into an error answer, raising
 * the expired-token notice for an unauthorized error. A stale result raises the offline warning.
 * manifest_list then finds the sub-manifest reference that matches the requested kind and channel.
 * It fetches that body, checked against the reference's sha256, parses it and writes the entries
 * straight into JSON text. manifest_error_payload is the one place that turns each error
 * alternative into a code and a retriable flag.
 */
#include "sidecar/handlers/manifest.h"

#include <fmt/format.h>

namespace quarvel::handlers {

namespace {

using manifest::ManifestError;
using manifest::Refresh;
using nlohmann::json;

Refresh refresh_of(bool force) {
  return force ? Refresh::Force : Refresh::UseCache;
}

// `method` is the one the expired-token notice names.
std::unexpected<ipc::ErrorPayload> answer_error(std::string_view method, const ManifestError& error,
                                                const ManifestNotices& notices) {
  // Only an UnauthorizedError raises the token notice. Every other error goes straight to its
  // payload.
  if (std::holds_alternative<manifest::UnauthorizedError>(error)) notices.token_expired(method);
  return std::unexpected(manifest_error_payload(error));
}

}  // namespace

ipc::ErrorPayload manifest_error_payload(const ManifestError& error) {
  struct Code {
    const char* code;
    bool retriable;
  };
  const Code code = std::visit(
      [](const auto& e) -> Code {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, manifest::HttpStatusError>) {
          // A status of 0 is answered like a NetworkError, with a retriable NET.OFFLINE. Any other
          // status, for example 404, gives a non-retriable NET.HTTP_ERROR.
          return e.status == 0 ? Code{"NET.OFFLINE", true} : Code{"NET.HTTP_ERROR", false};
        } else if constexpr (std::is_same_v<E, manifest::UnauthorizedError>) {
          return {"NET.UNAUTHORIZED", false};
        } else if constexpr (std::is_same_v<E, manifest::NetworkError>) {
          return {"NET.OFFLINE", true};
        } else if constexpr (std::is_same_v<E, manifest::SchemaError>) {
          return {"MANIFEST.SCHEMA_INVALID", false};
        } else if constexpr (std::is_same_v<E, manifest::ChecksumMismatchError>) {
          return {"MANIFEST.CHECKSUM_MISMATCH", false};
        } else {
          // The static_assert makes this last branch fail to compile if ManifestError gains an
          // alternative not handled above, so adding one forces a new code here.
          static_assert(std::is_same_v<E, manifest::NotFoundError>);
          return {"MANIFEST.NOT_FOUND", false};
        }
      },
      error);
  return ipc::ErrorPayload{code.code, manifest::display(error), std::nullopt, code.retriable};
}

Reply manifest_fetch(const FetchPayload& payload, const manifest::ManifestFetcher& fetcher,
                     const ManifestNotices& notices) {
  // The channel is only echoed in the result; the index fetch does not use it.
  const std::string channel = payload.channel.value_or("stable");
  auto index = fetcher.fetch_index(payload.url, refresh_of(payload.force_refresh));
  if (!index) return answer_error("manifest.fetch", index.error(), notices);
  // A stale index is still answered as a success, with the offline warning written first.
  if (index->stale) notices.offline_warning();
  return json{{"channel", channel}, {"fromCache", index->from_cache}, {"manifest", to_json(index->value)}};
}

Reply manifest_list(const ListPayload& payload, const manifest::ManifestFetcher& fetcher,
                    const ManifestNotices& notices) {
  constexpr std::string_view kMethod = "manifest.list";
  auto kind = manifest::kind_from_name(payload.kind);
  // An unknown kind is answered as a protocol violation, not as a manifest error, so it raises no
  // notice.
  if (!kind) return protocol_violation(fmt::format("unknown manifest kind: {}", payload.kind));
  // The same refresh choice applies to both the index fetch and the sub-manifest fetch.
  const Refresh refresh = refresh_of(payload.force_refresh);
  auto index = fetcher.fetch_index(payload.url, refresh);
  if (!index) return answer_error(kMethod, index.error(), notices);

  const auto& refs = index->value.manifests;
  auto ref = std::ranges::find_if(
      refs, [&](const manifest::ManifestRef& r) { return r.kind == *kind && r.channel == payload.channel; });
  // When no reference has both the kind and the exact channel, a NotFoundError is built here. It
  // then goes through the same mapping as fetched errors and answers MANIFEST.NOT_FOUND.
  if (ref == refs.end()) {
    return answer_error(
        kMethod, manifest::NotFoundError{std::string(manifest::kind_name(*kind)), payload.channel}, notices);
  }
  // The reference's URL is resolved against the payload's base URL when one is given, otherwise
  // against the fetcher's own.
  const std::string url = manifest::resolve_manifest_url(payload.url.value_or(fetcher.base_url()), ref->url);
  auto body = fetcher.fetch_with_cache(url, ref->sha256, refresh);
  if (!body) return answer_error(kMethod, body.error(), notices);
  auto entries = manifest::parse_sub_manifest(body->value, url, *kind);
  if (!entries) return answer_error(kMethod, entries.error(), notices);

  // The warning is written once, even when both the index and the body were stale.
  if (index->stale || body->stale) notices.offline_warning();
  // A sub-manifest can be large: its entries are written straight into the response's text.
  std::string result = R"({"entries":[)";
  // A comma goes before every entry but the first, so an empty list gives {"entries":[]}.
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if (i > 0) result.push_back(',');
    manifest::write_json(result, (*entries)[i]);
  }
  result += "]}";
  return ResultText{std::move(result)};
}

}  // namespace quarvel::handlers
