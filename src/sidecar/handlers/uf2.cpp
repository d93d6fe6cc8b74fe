#include "sidecar/handlers/uf2.h"

#include "sidecar/handlers/uf2_payloads.h"
#include "support/utf8.h"
#include "uf2/file.h"
#include "uf2/validate.h"

#include <fmt/format.h>

namespace quarvel::handlers {

namespace {

using nlohmann::json;

ipc::IpcMessage invalid_format(const ipc::Request& request, const uf2::Uf2Error& error) {
  return ipc::response_err(
      request.id,
      ipc::ErrorPayload{"UF2.INVALID_FORMAT", fmt::format("failed to parse UF2: {}", error.message()),
                        std::nullopt, false});
}

}  // namespace

ipc::IpcMessage uf2_parse(const ipc::Request& request) {
  auto payload = decode_uf2_parse_payload(request.payload);
  if (!payload)
    return ipc::response_err(request.id, ipc::error_protocol_violation(
                                             fmt::format("invalid uf2.parse payload: {}", payload.error())));

  // A path the system cannot open as named is a file that cannot be read.
  auto path = host_path(payload->uf2_path);
  if (!path) return invalid_format(request, uf2::Uf2Error{uf2::Uf2Error::Io{path.error()}});
  auto file = uf2::read_uf2_file(*path);
  if (!file) return invalid_format(request, file.error());

  json issues = json::array();
  for (const auto& finding : uf2::validate_uf2(*file, {})) issues.push_back(finding.message());

  json family_id = nullptr;
  json family_name = nullptr;
  if (auto primary = uf2::primary_family(*file)) {
    family_id = *primary;
    if (auto name = uf2::family_name(*primary)) family_name = *name;
  }
  json addr_range = nullptr;
  if (auto range = uf2::uf2_address_range(*file)) addr_range = {{"end", range->end}, {"start", range->start}};

  const std::uint64_t blocks = file->blocks.size();
  return ipc::response_ok(request.id, json{
                                          {"addrRange", std::move(addr_range)},
                                          {"blockCount", blocks},
                                          {"familyId", std::move(family_id)},
                                          {"familyName", std::move(family_name)},
                                          {"issues", std::move(issues)},
                                          {"sizeBytes", blocks * uf2::kBlockSize},
                                      });
}

}  // namespace quarvel::handlers
