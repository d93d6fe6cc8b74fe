// "manifest.fetch" (the index) and "manifest.list" (the entries of one sub-manifest). Both run
// inline on the request loop's thread and may wait on the network. Their two notices, the expired
// token and the offline warning, are written before the handler returns, so they reach the host
// before the response.
#pragma once

#include "manifest/fetcher.h"
#include "sidecar/handlers/manifest_payloads.h"
#include "sidecar/handlers/reply.h"

#include <functional>
#include <string_view>

namespace quarvel::handlers {

// Where the notices go: standard output in the process, a recorder in tests.
struct ManifestNotices {
  std::function<void(std::string_view method)> token_expired;
  std::function<void()> offline_warning;
};

// The answer to a fetch failure: its code, its display text, retriable only when offline.
ipc::ErrorPayload manifest_error_payload(const manifest::ManifestError& error);

Reply manifest_fetch(const FetchPayload& payload, const manifest::ManifestFetcher& fetcher,
                     const ManifestNotices& notices);
Reply manifest_list(const ListPayload& payload, const manifest::ManifestFetcher& fetcher,
                    const ManifestNotices& notices);

}  // namespace quarvel::handlers
