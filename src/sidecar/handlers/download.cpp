#include "sidecar/handlers/download.h"

#include "net/blob_cache.h"
#include "net/download_relay.h"
#include "support/runtime.h"

#include <fmt/format.h>

#include <memory>

namespace quarvel::handlers {

using nlohmann::json;

sidecar::NewJob download_fetch(DownloadFetchPayload payload, const net::Downloader& downloader,
                               sidecar::JobCounters& counters, const manifest::SharedSession& session,
                               const sidecar::OutboundSender& outbound) {
  auto job = std::make_shared<const net::DownloadJob>(
      net::DownloadJob{counters.next_id(sidecar::JobKind::Download), std::move(payload.url),
                       std::move(payload.expected_sha256), payload.size_bytes, session.access_token()});
  auto body = [downloader, outbound, job](CancelToken token) {
    auto [events, receiver] = bounded_channel<net::DownloadEvent>(net::kDownloadEventCapacity);
    auto shared_receiver = std::make_shared<Receiver<net::DownloadEvent>>(std::move(receiver));
    auto relay = spawn_detached([job, shared_receiver, outbound] {
      net::forward_download_events(job->job_id, std::move(*shared_receiver), outbound);
    });
    if (!relay) {
      // Without its relay the job could not report: it ends before any request.
      downloader.registry()->unregister(job->job_id);
      (void)outbound.send(
          net::download_event_to_ipc(job->job_id, net::DownloadFailed{"SYSTEM.INTERNAL", relay.error()}));
      return;
    }
    downloader.run_job(*job, token, std::move(events));
  };
  return {job->job_id, std::move(body), downloader.registry().get()};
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
