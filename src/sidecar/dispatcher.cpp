#include "sidecar/dispatcher.h"

#include "sidecar/handlers/catalog.h"
#include "sidecar/handlers/compose.h"
#include "sidecar/handlers/content.h"
#include "sidecar/handlers/device.h"
#include "sidecar/handlers/disk.h"
#include "sidecar/handlers/download.h"
#include "sidecar/handlers/firmware.h"
#include "sidecar/handlers/flash.h"
#include "sidecar/handlers/logs.h"
#include "sidecar/handlers/manifest.h"
#include "sidecar/handlers/platform_payloads.h"
#include "sidecar/handlers/prepare_sd.h"
#include "sidecar/handlers/system.h"
#include "sidecar/handlers/uf2.h"
#include "support/json_reader.h"
#include "support/log.h"
#include "support/os_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace quarvel::sidecar {

namespace {

using Arm = DispatchResult (*)(AppState&, ipc::Request&);

DispatchResult answer(ipc::IpcMessage response) {
  return {std::move(response), false, {}};
}

DispatchResult start(StartedJob job) {
  return {std::move(job.response), false, std::move(job.start)};
}

// The manifest handlers' notices go straight to standard output, ahead of their response.
handlers::ManifestNotices manifest_notices(const AppState& s) {
  return {[&s](std::string_view method) { emit_token_expired(s.host_output, method); },
          [&s] { emit_offline_warning(s.host_output); }};
}

struct Method {
  std::string_view name;
  Arm arm;
};

// One line per method. Arms that take a payload record decode it first; the system and log
// handlers decode their own payloads and build their whole responses.
constexpr std::array kMethods = {
    Method{"system.handshake",
           [](AppState& s, ipc::Request& r) {
             return answer(handlers::handshake(r, s.manifest_fetcher.base_url()));
           }},
    Method{"system.ping", [](AppState&, ipc::Request& r) { return answer(handlers::ping(r)); }},
    Method{"system.shutdown",
           [](AppState&, ipc::Request& r) {
             return DispatchResult{handlers::shutdown(r), true, {}};
           }},
    Method{"system.cancel",
           [](AppState& s, ipc::Request& r) { return answer(handlers::cancel_job(r, *s.job_registry)); }},
    Method{"system.copyFile", [](AppState&, ipc::Request& r) { return answer(handlers::copy_file(r)); }},
    Method{"system.setSession",
           [](AppState& s, ipc::Request& r) { return answer(handlers::set_session(r, *s.session)); }},
    Method{"system.tailLogs",
           [](AppState& s, ipc::Request& r) { return answer(handlers::tail_logs(r, s.user_data_dir)); }},
    Method{
        "system.exportLogsZip",
        [](AppState& s, ipc::Request& r) { return answer(handlers::export_logs_zip(r, s.user_data_dir)); }},
    Method{"disk.list",
           [](AppState& s, ipc::Request& r) { return answer(handlers::disk_list(r, *s.platform.disk)); }},
    Method{"disk.identify",
           [](AppState& s, ipc::Request& r) { return answer(handlers::disk_identify(r, *s.platform.disk)); }},
    Method{"disk.mount",
           [](AppState& s, ipc::Request& r) { return answer(handlers::disk_mount(r, *s.platform.disk)); }},
    Method{"disk.unmount",
           [](AppState& s, ipc::Request& r) { return answer(handlers::disk_unmount(r, *s.platform.disk)); }},
    Method{"disk.eject",
           [](AppState& s, ipc::Request& r) { return answer(handlers::disk_eject(r, *s.platform.disk)); }},
    Method{"disk.warmPrivileges",
           [](AppState& s,
              ipc::Request& r) { return answer(handlers::disk_warm_privileges(r, *s.platform.disk)); }},
    Method{"disk.prepareSd",
           [](AppState& s, ipc::Request& r) {
             return start(handlers::disk_prepare_sd(r, s.platform.disk, *s.job_counters, s.outbound_tx));
           }},
    Method{"disk.validateSd",
           [](AppState& s, ipc::Request& r) { return answer(handlers::disk_validate_sd(r, *s.platform.disk)); }},
    Method{"disk.copyContent",
           [](AppState& s, ipc::Request& r) {
             return start(handlers::disk_copy_content(r, s.platform.disk, s.job_registry, *s.job_counters,
                                                      s.outbound_tx));
           }},
    Method{"device.list",
           [](AppState& s, ipc::Request& r) { return answer(handlers::device_list(r, *s.platform.device)); }},
    Method{"device.identify",
           [](AppState& s,
              ipc::Request& r) { return answer(handlers::device_identify(r, *s.platform.device)); }},
    Method{
        "device.watch",
        [](AppState& s, ipc::Request& r) { return answer(handlers::device_watch(r, *s.platform.device)); }},
    Method{"device.flashUf2",
           [](AppState& s, ipc::Request& r) {
             return start(handlers::device_flash_uf2(r, s.platform.device, s.job_registry, *s.job_counters,
                                                     s.outbound_tx));
           }},
    Method{"manifest.fetch",
           [](AppState& s, ipc::Request& r) {
             return answer(handlers::manifest_fetch(r, s.manifest_fetcher, manifest_notices(s)));
           }},
    Method{"manifest.list",
           [](AppState& s, ipc::Request& r) {
             return answer(handlers::manifest_list(r, s.manifest_fetcher, manifest_notices(s)));
           }},
    Method{"download.fetch",
           [](AppState& s, ipc::Request& r) {
             return start(
                 handlers::download_fetch(r, s.downloader, *s.job_counters, *s.session, s.outbound_tx));
           }},
    Method{
        "cache.gc",
        [](AppState& s, ipc::Request& r) { return answer(handlers::cache_gc(r, s.downloader.blob_dir())); }},
    // "cache.clear" reads an undecodable payload as "all" instead of refusing it.
    Method{"cache.clear",
           [](AppState& s, ipc::Request& r) {
             const auto& fetcher = s.manifest_fetcher;
             return answer(handlers::cache_clear(
                 r, s.downloader.blob_dir(), [&fetcher]() -> std::expected<std::uint64_t, std::string> {
                   auto removed = fetcher.clear_cache();
                   if (!removed) return std::unexpected(os_error_text(removed.error()));
                   return *removed;
                 }));
           }},
    Method{"catalog.parse",
           [](AppState& s, ipc::Request& r) { return answer(handlers::catalog_parse(r, *s.catalog_keys)); }},
    Method{"catalog.write",
           [](AppState& s, ipc::Request& r) { return answer(handlers::catalog_write(r, *s.catalog_keys)); }},
    Method{"catalog.resave",
           [](AppState& s, ipc::Request& r) { return answer(handlers::catalog_resave(r, *s.catalog_keys)); }},
    Method{"catalog.merge",
           [](AppState& s, ipc::Request& r) { return answer(handlers::catalog_merge(r, *s.catalog_keys)); }},
    Method{"catalog.validateRom",
           [](AppState&, ipc::Request& r) { return answer(handlers::catalog_validate_rom(r)); }},
    Method{"catalog.inferMapper",
           [](AppState&, ipc::Request& r) { return answer(handlers::catalog_infer_mapper(r)); }},
    Method{
        "catalog.packWire",
        [](AppState& s, ipc::Request& r) { return answer(handlers::catalog_pack_wire(r, *s.catalog_keys)); }},
    Method{"uf2.parse", [](AppState&, ipc::Request& r) { return answer(handlers::uf2_parse(r)); }},
    Method{
        "uf2.compose",
        [](AppState& s,
           ipc::Request&
               r) { return start(handlers::uf2_compose(r, *s.job_counters, s.catalog_keys, s.outbound_tx)); }},
    Method{"firmware.validate",
           [](AppState&, ipc::Request& r) { return answer(handlers::firmware_validate(r)); }},
};
static_assert(kMethods.size() == 36);

}  // namespace

DispatchResult dispatch_request(AppState& state, ipc::Request request) {
  auto found = std::find_if(kMethods.begin(), kMethods.end(),
                            [&](const Method& m) { return m.name == request.method; });
  if (found == kMethods.end()) {
    log::event(log::Level::Warn, "quarvel_sidecar", "unknown method", {{"method", request.method}});
    return answer(ipc::response_err(
        request.id, ipc::error_unsupported(fmt::format("unknown method: {}", request.method))));
  }
  DispatchResult result = found->arm(state, request);
  json::release(request.payload);  // a large payload is dropped without a second copy of it
  return result;
}

}  // namespace quarvel::sidecar
