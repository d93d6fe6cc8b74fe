#include "sidecar/handlers/download_relay.h"

#include "support/overloaded.h"
#include "support/utf8.h"

#include <nlohmann/json.hpp>

namespace quarvel::handlers {

namespace {

using nlohmann::json;

json optional_number(const auto& value) {
  return value ? json(*value) : json(nullptr);
}

// Whether more may follow: not after the outcome, which ends the job (and its registry entry
// first), nor once the queue is closed.
bool relay(const net::DownloadEvent& event, sidecar::JobChannel& channel) {
  return std::visit(Overloaded{
                        [&](const net::DownloadProgress& p) {
                          return channel.event("progress", {{"bytesDone", p.bytes_done},
                                                            {"bytesTotal", optional_number(p.bytes_total)},
                                                            {"eta", optional_number(p.eta)},
                                                            {"ratio", p.ratio}});
                        },
                        [&](const net::DownloadCompleted& c) {
                          channel.complete({{"blobPath", path_utf8(c.blob_path)}, {"sha256", c.sha256}});
                          return false;
                        },
                        [&](const net::DownloadFailed& f) {
                          if (f.code == "NET.UNAUTHORIZED") {
                            // A failed notice is dropped; the failure itself is still tried.
                            (void)channel.notify("auth.tokenExpired", {{"method", "download.fetch"}});
                          }
                          channel.fail(f.code, f.message);
                          return false;
                        },
                    },
                    event);
}

}  // namespace

void relay_download_events(Receiver<net::DownloadEvent> events, sidecar::JobChannel& channel) {
  while (auto event = events.recv()) {
    if (!relay(*event, channel)) break;
  }
  channel.leave_registry();
}

}  // namespace quarvel::handlers
