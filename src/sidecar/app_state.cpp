/*
 * Builds the application state from the user data directory and the environment. The manifest base
 * URL and the auth flag are read once and logged. The manifest fetcher and the blob downloader
 * each get their own directory under user_data_dir/cache, and the platform services are created
 * with the caller's pre-warm choice.
 */
#include "sidecar/app_state.h"

#include "support/env.h"
#include "support/log.h"

namespace quarvel::sidecar {

AppState AppState::create(std::filesystem::path user_data_dir, OutboundSender outbound_tx,
                          ByteSink host_output, platform::Prewarm prewarm) {
  auto url = env::get("QUARVEL_MANIFEST_URL");
  std::string base_url = url && !url->empty() ? *url : std::string(kDefaultManifestBaseUrl);
  // In this function the flag only goes into the log; when it is unset it reads as "1".
  std::string require_auth = env::get("QUARVEL_REQUIRE_AUTH").value_or("1");
  log::event(log::Level::Info, "quarvel_sidecar", "initializing AppState",
             {{"manifest_url", base_url}, {"require_auth", require_auth}});
  manifest::ManifestFetcher fetcher(base_url, user_data_dir / "cache" / "manifests",
                                    manifest::kManifestMaxAge);
  // The session is taken before the fetcher is moved into the state, so the state's session field
  // and its fetcher share one session object.
  auto session = fetcher.session();
  auto registry = std::make_shared<JobRegistry>();
  net::Downloader downloader(user_data_dir / "cache" / "blobs",
                             net::http_transport(net::HttpClient({.total_timeout = net::kDownloadTimeout})));
  auto catalog_keys = catalog::CatalogKeyStore::from_environment(user_data_dir);
  return AppState{std::move(user_data_dir),
                  std::move(fetcher),
                  std::move(session),
                  std::move(registry),
                  std::move(downloader),
                  std::make_shared<JobCounters>(),
                  platform::PlatformServices::create(prewarm),
                  std::move(outbound_tx),
                  std::move(catalog_keys),
                  std::move(host_output)};
}

}  // namespace quarvel::sidecar
