// The relay of one download: turns the job's DownloadEvents into IPC events carrying the job id
// and queues them on the outbound queue, announcing "auth.tokenExpired" before a failure for
// lack of authorization so the host can renew its token.
#pragma once

#include "ipc/message.h"
#include "ipc/outbound_sender.h"
#include "net/downloader.h"
#include "support/runtime.h"

#include <string>

namespace quarvel::net {

ipc::Event download_event_to_ipc(const std::string& job_id, const DownloadEvent& event);

// Runs until the job has released its end of the channel, or until the outbound queue is closed.
// Every send waits for room, so nothing is lost between here and standard output.
void forward_download_events(std::string job_id, Receiver<DownloadEvent> events,
                             ipc::OutboundSender outbound);

}  // namespace quarvel::net
