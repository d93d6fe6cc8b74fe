// "download.fetch" starts a download job and the relay that turns its outcomes into events;
// "cache.gc" and "cache.clear" keep the blob and manifest caches in bounds, inline on the request
// loop's thread.
#pragma once

#include "ipc/message.h"
#include "manifest/shared_session.h"
#include "net/downloader.h"
#include "sidecar/jobs.h"
#include "sidecar/outbound.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace quarvel::handlers {

// Takes the next "dl-" id, copies the session's access token for the job's whole life and
// answers {"jobId"}; the job and its relay start when the returned start is called.
sidecar::StartedJob download_fetch(const ipc::Request& request, const net::Downloader& downloader,
                                   sidecar::JobCounters& counters, const manifest::SharedSession& session,
                                   const sidecar::OutboundSender& outbound);

ipc::IpcMessage cache_gc(const ipc::Request& request, const std::filesystem::path& blob_dir);

// Empties the manifest cache: the bytes removed or the I/O error's text.
using ClearManifestCache = std::function<std::expected<std::uint64_t, std::string>()>;

// By kind: "all" (also for an absent kind or a payload that does not decode) clears the blobs,
// then the manifests; "blobs" or "manifests" one of them; any other text nothing.
ipc::IpcMessage cache_clear(const ipc::Request& request, const std::filesystem::path& blob_dir,
                            const ClearManifestCache& clear_manifests);

}  // namespace quarvel::handlers
