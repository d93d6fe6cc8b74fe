// "download.fetch" starts a download job and the relay that turns its outcomes into events;
// "cache.gc" and "cache.clear" keep the blob and manifest caches in bounds, inline on the request
// loop's thread.
#pragma once

#include "manifest/shared_session.h"
#include "net/downloader.h"
#include "sidecar/handlers/download_payloads.h"
#include "sidecar/handlers/reply.h"
#include "sidecar/job_registry.h"
#include "sidecar/jobs.h"
#include "sidecar/outbound.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace quarvel::handlers {

// Takes the next "dl-" id and copies the session's access token for the job's whole life. The
// job is registered and starts its relay when it runs.
sidecar::NewJob download_fetch(DownloadFetchPayload payload, const net::Downloader& downloader,
                               std::shared_ptr<sidecar::JobRegistry> registry, sidecar::JobCounters& counters,
                               const manifest::SharedSession& session,
                               const sidecar::OutboundSender& outbound);

Reply cache_gc(const CacheGcPayload& payload, const std::filesystem::path& blob_dir);

// Empties the manifest cache: the bytes removed or the I/O error's text.
using ClearManifestCache = std::function<std::expected<std::uint64_t, std::string>()>;

// By kind: "all" (also for an absent kind) clears the blobs, then the manifests; "blobs" or
// "manifests" one of them; any other text nothing.
Reply cache_clear(const CacheClearPayload& payload, const std::filesystem::path& blob_dir,
                  const ClearManifestCache& clear_manifests);

}  // namespace quarvel::handlers
