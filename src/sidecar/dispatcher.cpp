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
#include "sidecar/handlers/prepare_sd.h"
#include "sidecar/handlers/system.h"
#include "sidecar/handlers/uf2.h"
#include "support/json_reader.h"
#include "support/log.h"
#include "support/os_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>

namespace quarvel::sidecar {

namespace {

namespace fs = std::filesystem;

// ---- What the handlers need from the application state ------------------------------------

platform::DiskPlatform& disks(AppState& s) {
  return *s.platform.disk;
}
std::shared_ptr<platform::DiskPlatform> shared_disks(AppState& s) {
  return s.platform.disk;
}
platform::DevicePlatform& devices(AppState& s) {
  return *s.platform.device;
}
std::shared_ptr<platform::DevicePlatform> shared_devices(AppState& s) {
  return s.platform.device;
}
JobRegistry& registry(AppState& s) {
  return *s.job_registry;
}
std::shared_ptr<JobRegistry> shared_registry(AppState& s) {
  return s.job_registry;
}
JobCounters& counters(AppState& s) {
  return *s.job_counters;
}
const OutboundSender& outbound(AppState& s) {
  return s.outbound_tx;
}
manifest::SharedSession& session(AppState& s) {
  return *s.session;
}
const net::Downloader& downloader(AppState& s) {
  return s.downloader;
}
const fs::path& blob_dir(AppState& s) {
  return s.downloader.blob_dir();
}
const fs::path& user_data_dir(AppState& s) {
  return s.user_data_dir;
}
catalog::CatalogKeyStore& catalog_keys(AppState& s) {
  return *s.catalog_keys;
}
std::shared_ptr<catalog::CatalogKeyStore> shared_catalog_keys(AppState& s) {
  return s.catalog_keys;
}
const manifest::ManifestFetcher& manifest_fetcher(AppState& s) {
  return s.manifest_fetcher;
}
std::string_view manifest_base_url(AppState& s) {
  return s.manifest_fetcher.base_url();
}
// The manifest handlers' notices go straight to the host's output, ahead of their response.
handlers::ManifestNotices manifest_notices(AppState& s) {
  return {[&s](std::string_view method) { emit_token_expired(s.host_output, method); },
          [&s] { emit_offline_warning(s.host_output); }};
}
handlers::ClearManifestCache manifest_cache_clearer(AppState& s) {
  return [&fetcher = s.manifest_fetcher]() -> std::expected<std::uint64_t, std::string> {
    auto removed = fetcher.clear_cache();
    if (!removed) return std::unexpected(os_error_text(removed.error()));
    return *removed;
  };
}
// The handshake's list, taken from the table below.
std::span<const std::string_view> capabilities(AppState&);

// ---- Binding -----------------------------------------------------------------------------

// How a method words its refusal of a payload that does not decode: {0} is the method, {1} the
// decoder's text.
constexpr std::string_view kInvalidMethodPayload = "invalid {0} payload: {1}";
// The disk and device methods' wording.
constexpr std::string_view kInvalidPayloadFor = "invalid payload for {0}: {1}";

// In place of a decoder: the method reads no payload, so any payload goes.
constexpr std::nullptr_t kNoPayload = nullptr;

struct Method;
// Decodes the request's payload, runs the handler and makes its answer the response.
using BoundHandler = DispatchResult (*)(const Method& method, AppState& state, ipc::Request& request);

enum class Advertised : bool { No, Yes };  // named in the handshake's capabilities
enum class EndsSession : bool { No, Yes };

struct Method {
  std::string_view name;
  std::string_view invalid_payload;
  BoundHandler run;
  Advertised advertised = Advertised::Yes;
  EndsSession ends_session = EndsSession::No;
};

DispatchResult answer(ipc::IpcMessage response) {
  return {std::move(response), false, {}};
}

// A success response around a result that is already text. The text becomes the line itself, so
// a large result is not copied.
ipc::IpcMessage ok_text(std::string_view id, handlers::ResultText text) {
  std::string head;
  // An id that is not UTF-8 takes the general path, whose serialisation reports the failure.
  if (!ipc::write_ok_response_head(head, id)) return ipc::response_ok_text(id, text.whole());
  head += text.head;
  std::string result = std::move(text.json);
  result.insert(0, head);
  result.push_back('}');
  return ipc::Serialized{std::move(result)};
}

DispatchResult respond(const ipc::Request& request, handlers::Reply reply) {
  if (!reply) return answer(ipc::response_err(request.id, std::move(reply.error())));
  if (auto* text = std::get_if<handlers::ResultText>(&*reply))
    return answer(ok_text(request.id, std::move(*text)));
  return answer(ipc::response_ok(request.id, std::move(std::get<nlohmann::json>(*reply))));
}

// The job answers {"jobId"} and starts once that answer is queued.
DispatchResult respond(const ipc::Request& request, NewJob job) {
  StartedJob started = start_job(request, std::move(job.job_id), std::move(job.body), job.registry);
  return {std::move(started.response), false, std::move(started.start)};
}

template <auto Decode, auto Handle, auto... Needs>
DispatchResult bound(const Method& method, AppState& state, ipc::Request& request) {
  if constexpr (std::is_null_pointer_v<decltype(Decode)>) {
    return respond(request, Handle(Needs(state)...));
  } else {
    auto payload = Decode(request.payload);
    if (!payload) {
      return answer(ipc::response_err(
          request.id, ipc::error_protocol_violation(
                          fmt::format(fmt::runtime(method.invalid_payload), method.name, payload.error()))));
    }
    return respond(request, Handle(std::move(*payload), Needs(state)...));
  }
}

// One table row: the method, its payload's decoder, the wording of its refusal, the handler and
// what the handler needs from the state, in the handler's order after the payload.
template <auto Decode, auto Handle, auto... Needs>
constexpr Method bind(std::string_view name, std::string_view invalid_payload = kInvalidMethodPayload,
                      Advertised advertised = Advertised::Yes, EndsSession ends = EndsSession::No) {
  return {name, invalid_payload, &bound<Decode, Handle, Needs...>, advertised, ends};
}

// "cache.clear" reads a payload that does not decode as "all" instead of refusing it: clearing
// is always safe to do.
ipc::Decoded<handlers::CacheClearPayload> cache_clear_payload_or_all(const nlohmann::json& value) {
  auto payload = handlers::decode_cache_clear_payload(value);
  if (!payload) return handlers::CacheClearPayload{};
  return payload;
}

// ---- The methods -------------------------------------------------------------------------

using namespace handlers;

constexpr std::array kMethods = {
    // The handshake and the log methods word their refusals their own way.
    bind<decode_system_handshake_payload, handshake, manifest_base_url, capabilities>(
        "system.handshake", "invalid handshake payload: {1}"),
    bind<kNoPayload, ping>("system.ping"),
    bind<kNoPayload, shutdown>("system.shutdown", "", Advertised::Yes, EndsSession::Yes),
    bind<decode_system_cancel_payload, cancel_job, registry>("system.cancel"),
    bind<decode_system_copy_file_payload, copy_file>("system.copyFile"),
    bind<ipc::decode_system_set_session_payload, set_session, session>("system.setSession"),
    bind<decode_system_tail_logs_payload, tail_logs, user_data_dir>("system.tailLogs",
                                                                    "invalid tailLogs payload: {1}"),
    // The export for today (the other overload takes the day).
    bind<decode_system_export_logs_zip_payload,
         static_cast<Reply (*)(const ExportLogsPayload&, const fs::path&)>(export_logs_zip), user_data_dir>(
        "system.exportLogsZip", "invalid exportLogsZip payload: {1}"),
    bind<decode_disk_list_payload, disk_list, disks>("disk.list", kInvalidPayloadFor),
    bind<decode_disk_identify_payload, disk_identify, disks>("disk.identify", kInvalidPayloadFor),
    bind<decode_disk_mount_payload, disk_mount, disks>("disk.mount", kInvalidPayloadFor),
    bind<decode_disk_unmount_payload, disk_unmount, disks>("disk.unmount", kInvalidPayloadFor),
    bind<decode_disk_eject_payload, disk_eject, disks>("disk.eject", kInvalidPayloadFor),
    bind<decode_disk_warm_privileges_payload, disk_warm_privileges, disks>("disk.warmPrivileges",
                                                                           kInvalidPayloadFor),
    bind<decode_disk_prepare_sd_payload, disk_prepare_sd, shared_disks, counters, outbound>(
        "disk.prepareSd", kInvalidPayloadFor),
    bind<decode_disk_validate_sd_payload, disk_validate_sd, disks>("disk.validateSd", kInvalidPayloadFor),
    bind<decode_disk_copy_content_payload, disk_copy_content, shared_disks, shared_registry, counters,
         outbound>("disk.copyContent", kInvalidPayloadFor),
    bind<kNoPayload, device_list, devices>("device.list"),
    bind<decode_device_identify_payload, device_identify, devices>("device.identify", kInvalidPayloadFor),
    bind<decode_device_watch_payload, device_watch, devices>("device.watch", kInvalidPayloadFor),
    bind<decode_device_flash_uf2_payload, device_flash_uf2, shared_devices, shared_registry, counters,
         outbound>("device.flashUf2", kInvalidPayloadFor),
    bind<decode_manifest_fetch_payload, manifest_fetch, manifest_fetcher, manifest_notices>("manifest.fetch"),
    bind<decode_manifest_list_payload, manifest_list, manifest_fetcher, manifest_notices>("manifest.list"),
    bind<decode_download_fetch_payload, download_fetch, downloader, shared_registry, counters, session,
         outbound>("download.fetch"),
    bind<decode_cache_gc_payload, cache_gc, blob_dir>("cache.gc"),
    bind<cache_clear_payload_or_all, cache_clear, blob_dir, manifest_cache_clearer>("cache.clear"),
    bind<decode_catalog_parse_payload, catalog_parse, catalog_keys>("catalog.parse"),
    bind<decode_catalog_write_payload, catalog_write, catalog_keys>("catalog.write"),
    // Answered, but not named in the handshake.
    bind<decode_catalog_resave_payload, catalog_resave, catalog_keys>("catalog.resave", kInvalidMethodPayload,
                                                                      Advertised::No),
    bind<decode_catalog_merge_payload, catalog_merge, catalog_keys>("catalog.merge", kInvalidMethodPayload,
                                                                    Advertised::No),
    bind<decode_rom_path_payload, catalog_validate_rom>("catalog.validateRom"),
    bind<decode_rom_path_payload, catalog_infer_mapper>("catalog.inferMapper"),
    bind<decode_catalog_pack_wire_payload, catalog_pack_wire, catalog_keys>("catalog.packWire"),
    bind<decode_uf2_parse_payload, uf2_parse>("uf2.parse"),
    bind<decode_uf2_compose_payload, uf2_compose, counters, shared_catalog_keys, outbound>("uf2.compose"),
    bind<decode_firmware_validate_payload, firmware_validate>("firmware.validate"),
};
static_assert(kMethods.size() == 36);

constexpr std::size_t kAdvertisedCount =
    static_cast<std::size_t>(std::ranges::count(kMethods, Advertised::Yes, &Method::advertised));

// In table order.
constexpr std::array<std::string_view, kAdvertisedCount> kCapabilities = [] {
  std::array<std::string_view, kAdvertisedCount> names{};
  std::size_t next = 0;
  for (const Method& method : kMethods)
    if (method.advertised == Advertised::Yes) names[next++] = method.name;
  return names;
}();

std::span<const std::string_view> capabilities(AppState&) {
  return kCapabilities;
}

}  // namespace

DispatchResult dispatch_request(AppState& state, ipc::Request request) {
  auto found = std::find_if(kMethods.begin(), kMethods.end(),
                            [&](const Method& m) { return m.name == request.method; });
  if (found == kMethods.end()) {
    log::event(log::Level::Warn, "quarvel_sidecar", "unknown method", {{"method", request.method}});
    return answer(ipc::response_err(
        request.id, ipc::error_unsupported(fmt::format("unknown method: {}", request.method))));
  }
  DispatchResult result = found->run(*found, state, request);
  result.shutdown = found->ends_session == EndsSession::Yes;
  json::release(request.payload);  // a large payload is dropped without a second copy of it
  return result;
}

}  // namespace quarvel::sidecar
