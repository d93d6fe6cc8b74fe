// Every payload decoder on arbitrary JSON, read by our own reader as a request's payload is: each
// must give a record or an error text, never crash.
#include "ipc/sd_plan.h"
#include "ipc/session_state.h"
#include "sidecar/handlers/download_payloads.h"
#include "sidecar/handlers/logs_payloads.h"
#include "sidecar/handlers/system_payloads.h"
#include "sidecar/handlers/uf2_payloads.h"
#include "support/json_reader.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace {

template <class T>
void check(const quarvel::ipc::Decoded<T>& decoded) {
  // A failure always carries its text.
  if (!decoded && decoded.error().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = quarvel::json::parse(text);
  if (!parsed) return 0;
  const nlohmann::json value = quarvel::json::to_json(std::move(*parsed));

  using namespace quarvel;
  check(handlers::decode_system_handshake_payload(value));
  check(handlers::decode_system_cancel_payload(value));
  check(handlers::decode_system_copy_file_payload(value));
  check(ipc::decode_system_set_session_payload(value));
  check(ipc::decode_sd_plan(value));
  check(handlers::decode_system_tail_logs_payload(value));
  check(handlers::decode_system_export_logs_zip_payload(value));
  check(handlers::decode_uf2_parse_payload(value));
  check(handlers::decode_uf2_compose_payload(value));
  check(handlers::decode_firmware_validate_payload(value));
  check(handlers::decode_download_fetch_payload(value));
  check(handlers::decode_cache_gc_payload(value));
  check(handlers::decode_cache_clear_payload(value));
  return 0;
}
