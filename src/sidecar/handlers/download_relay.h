// The relay of one download: turns the job's DownloadEvents into the job's events, announcing
// "auth.tokenExpired" before a failure for lack of authorization so the host can renew its token.
#pragma once

#include "net/downloader.h"
#include "sidecar/job_channel.h"
#include "support/runtime.h"

namespace quarvel::handlers {

// Runs until the job's outcome is relayed, the job has released its end of the channel, or the
// outbound queue is closed; whichever it was, the job has left the registry when it returns. Every send waits
// for room, so nothing is lost between here and standard output.
void relay_download_events(Receiver<net::DownloadEvent> events, sidecar::JobChannel& channel);

}  // namespace quarvel::handlers
