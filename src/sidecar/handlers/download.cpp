#include "sidecar/handlers/download.h"

#include "net/blob_cache.h"
#include "net/download_relay.h"
#include "sidecar/handlers/download_payloads.h"
#include "support/runtime.h"

#include <fmt/format.h>

#include <memory>

namespace quarvel::handlers {

namespace {

ipc::IpcMessage internal_error(const ipc::Request& request, std::string message) {
  return ipc::response_err(request.id, ipc::error_internal(std::move(message)));
}

}  // namespace

sidecar::StartedJob download_fetch(const ipc::Request& request, const net::Downloader& downloader,
                                   sidecar::JobCounters& counters, const manifest::SharedSession& session,
                                   const sidecar::OutboundSender& outbound) {
  auto payload = decode_download_fetch_payload(request.payload);
  if (!payload) {
    return {ipc::response_err(request.id, ipc::error_protocol_violation(fmt::format(
                                              "invalid download.fetch payload: {}", payload.error()))),
            {}};
  }
  auto job = std::make_shared<const net::DownloadJob>(
      net::DownloadJob{counters.next_id(sidecar::JobKind::Download), std::move(payload->url),
                       std::move(payload->expected_sha256), payload->size_bytes, session.access_token()});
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
  return sidecar::start_job(request, job->job_id, std::move(body), downloader.registry().get());
}

ipc::IpcMessage cache_gc(const ipc::Request& request, const std::filesystem::path& blob_dir) {
  auto payload = decode_cache_gc_payload(request.payload);
  if (!payload) {
    return ipc::response_err(request.id, ipc::error_protocol_violation(
                                             fmt::format("invalid cache.gc payload: {}", payload.error())));
  }
  auto freed = net::prune_blob_cache(blob_dir, payload->max_bytes);
  if (!freed) return internal_error(request, fmt::format("cache.gc failed: {}", freed.error()));
  return ipc::response_ok(request.id, {{"freedBytes", *freed}});
}

ipc::IpcMessage cache_clear(const ipc::Request& request, const std::filesystem::path& blob_dir,
                            const ClearManifestCache& clear_manifests) {
  // A payload that does not decode is read as "all", by design: clearing is always safe to do.
  auto payload = decode_cache_clear_payload(request.payload);
  std::string kind = payload && payload->kind ? *payload->kind : "all";
  bool blobs = kind == "all" || kind == "blobs";
  bool manifests = kind == "all" || kind == "manifests";

  std::uint64_t removed = 0;
  if (blobs) {
    auto cleared = net::clear_blob_cache(blob_dir);
    if (!cleared)
      return internal_error(request, fmt::format("cache.clear blobs failed: {}", cleared.error()));
    removed += *cleared;
  }
  if (manifests) {
    auto cleared = clear_manifests();
    if (!cleared)
      return internal_error(request, fmt::format("cache.clear manifests failed: {}", cleared.error()));
    removed += *cleared;
  }
  return ipc::response_ok(request.id, {{"removedBytes", removed}});
}

}  // namespace quarvel::handlers
