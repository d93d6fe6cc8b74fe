/*
 * Converts each DownloadEvent variant into an IPC event named "progress", "completed" or "failed"
 * that carries the job id. It also pumps one job's event channel into the outbound queue until
 * either side closes, and puts a token-expiry notice ahead of an authorization failure.
 */
#include "net/download_relay.h"

#include "support/overloaded.h"
#include "support/utf8.h"

namespace quarvel::net {

namespace {

using nlohmann::json;

// An empty optional becomes JSON null, so a download of unknown size sends "bytesTotal": null and
// no "eta" number.
json optional_number(const auto& value) {
  return value ? json(*value) : json(nullptr);
}

}  // namespace

ipc::Event download_event_to_ipc(const std::string& job_id, const DownloadEvent& event) {
  return std::visit(
      Overloaded{
          [&](const DownloadProgress& p) {
            return ipc::Event{job_id,
                              "progress",
                              {{"bytesDone", p.bytes_done},
                               {"bytesTotal", optional_number(p.bytes_total)},
                               {"eta", optional_number(p.eta)},
                               {"ratio", p.ratio}}};
          },
          [&](const DownloadCompleted& c) {
            // The blob path goes out as UTF-8 text, whatever the platform's native path encoding.
            return ipc::Event{
                job_id, "completed", {{"blobPath", path_utf8(c.blob_path)}, {"sha256", c.sha256}}};
          },
          [&](const DownloadFailed& f) {
            return ipc::Event{job_id, "failed", {{"error", {{"code", f.code}, {"message", f.message}}}}};
          },
      },
      event);
}

void forward_download_events(std::string job_id, Receiver<DownloadEvent> events,
                             ipc::OutboundSender outbound) {
  while (auto event = events.recv()) {
    // Only the code that ipc_code gives for HTTP 401 triggers the notice. The notice has no job id
    // and names the method whose token failed.
    const auto* failed = std::get_if<DownloadFailed>(&*event);
    if (failed != nullptr && failed->code == "NET.UNAUTHORIZED") {
      // A failed notice is dropped; the failure itself is still tried.
      (void)outbound.send(ipc::Event{std::nullopt, "auth.tokenExpired", {{"method", "download.fetch"}}});
    }
    // Once the outbound queue refuses an event, the loop stops and the events still in the channel
    // are never read.
    if (!outbound.send(download_event_to_ipc(job_id, *event))) return;  // the queue is closed
  }
}

}  // namespace quarvel::net
