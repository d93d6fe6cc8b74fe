// The one instance of application state, built when the request loop starts and owned by it.
#pragma once

#include "catalog/catalog_key.h"
#include "manifest/fetcher.h"
#include "manifest/shared_session.h"
#include "net/downloader.h"
#include "platform/services.h"
#include "sidecar/job_registry.h"
#include "sidecar/jobs.h"
#include "sidecar/outbound.h"

#include <filesystem>
#include <memory>
#include <string>

namespace quarvel::sidecar {

struct AppState {
  std::filesystem::path user_data_dir;
  // Owns the manifest base URL (trailing "/" removed), the manifest cache and the session.
  manifest::ManifestFetcher manifest_fetcher;
  // The fetcher's session: written by "system.setSession", copied by each download.
  std::shared_ptr<manifest::SharedSession> session;
  std::shared_ptr<JobRegistry> job_registry;
  net::Downloader downloader;
  std::shared_ptr<JobCounters> job_counters;
  platform::PlatformServices platform;  // building it starts the disk-list pre-warm if asked
  OutboundSender outbound_tx;
  // The catalog input key, resolved on first use (shared with composition jobs).
  std::shared_ptr<catalog::CatalogKeyStore> catalog_keys;
  // The host's end of the output, for the notices that must go out ahead of a queued response.
  ByteSink host_output;

  static AppState create(std::filesystem::path user_data_dir, OutboundSender outbound_tx,
                         ByteSink host_output, platform::Prewarm prewarm);
};

// Used when QUARVEL_MANIFEST_URL is unset or empty.
inline constexpr std::string_view kDefaultManifestBaseUrl = "https://manifests.quarvel.app";

}  // namespace quarvel::sidecar
