/*
 * Starts download jobs and answers the two cache methods. download_fetch builds an immutable job
 * record at once, but the rest waits until the body runs. The body then creates the job's channel,
 * a bounded event queue and a detached relay thread that drains it, and hands the sending end to
 * the downloader. The cache handlers work inline on the blob folder and a manifest-clearing
 * callback and report the bytes removed.
 */
#include "sidecar/handlers/download.h"

#include "net/blob_cache.h"
#include "sidecar/handlers/download_relay.h"
#include "support/runtime.h"

#include <fmt/format.h>

#include <memory>

namespace quarvel::handlers {

using nlohmann::json;

sidecar::NewJob download_fetch(DownloadFetchPayload payload, const net::Downloader& downloader,
                               std::shared_ptr<sidecar::JobRegistry> registry, sidecar::JobCounters& counters,
                               const manifest::SharedSession& session,
                               const sidecar::OutboundSender& outbound) {
  auto job = std::make_shared<const net::DownloadJob>(
      net::DownloadJob{counters.next_id(sidecar::JobKind::Download), std::move(payload.url),
                       std::move(payload.expected_sha256), payload.size_bytes, session.access_token()});
  sidecar::JobRegistry* entered_in = registry.get();
  auto body = [downloader, registry, outbound, job](CancelToken token) {
    auto channel =
        std::make_shared<sidecar::JobChannel>(job->job_id, outbound, registry, sidecar::FailureForm::Bare);
    auto [events, receiver] = bounded_channel<net::DownloadEvent>(net::kDownloadEventCapacity);
    // The receiver sits behind a shared_ptr so the relay lambda captures a copyable handle; the
    // relay moves the receiver out when it starts.
    auto shared_receiver = std::make_shared<Receiver<net::DownloadEvent>>(std::move(receiver));
    auto relay = spawn_detached(
        [channel, shared_receiver] { relay_download_events(std::move(*shared_receiver), *channel); });
    // Without its relay the job could not report: it ends before any request.
    if (!relay) return channel->fail("SYSTEM.INTERNAL", relay.error());
    // The downloader owns the sending end; once it returns and drops it, the relay's recv loop
    // ends after the queued events.
    downloader.run_job(*job, token, std::move(events));
  };
  return {job->job_id, std::move(body), entered_in};
}

Reply cache_gc(const CacheGcPayload& payload, const std::filesystem::path& blob_dir) {
  auto freed = net::prune_blob_cache(blob_dir, payload.max_bytes);
  if (!freed) return internal_error(fmt::format("cache.gc failed: {}", freed.error()));
  return json{{"freedBytes", *freed}};
}

Reply cache_clear(const CacheClearPayload& payload, const std::filesystem::path& blob_dir,
                  const ClearManifestCache& clear_manifests) {
  std::string kind = payload.kind.value_or("all");
  bool blobs = kind == "all" || kind == "blobs";
  bool manifests = kind == "all" || kind == "manifests";

  // Both caches' bytes are summed here. If the manifest step fails after the blobs were already
  // cleared, the reply is an error and the blob bytes removed are not reported.
  std::uint64_t removed = 0;
  if (blobs) {
    auto cleared = net::clear_blob_cache(blob_dir);
    if (!cleared) return internal_error(fmt::format("cache.clear blobs failed: {}", cleared.error()));
    removed += *cleared;
  }
  if (manifests) {
    auto cleared = clear_manifests();
    if (!cleared) return internal_error(fmt::format("cache.clear manifests failed: {}", cleared.error()));
    removed += *cleared;
  }
  return json{{"removedBytes", removed}};
}

}  // namespace quarvel::handlers
