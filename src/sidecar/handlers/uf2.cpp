/*
 * Answers "uf2.parse" by reading the named UF2 file, validating its structure and building a JSON
 * reply. Facts the file does not yield (family, family name, address range) stay null. An unusable
 * path and a read failure both come back as UF2.INVALID_FORMAT.
 */
#include "sidecar/handlers/uf2.h"

#include "support/utf8.h"
#include "uf2/file.h"
#include "uf2/validate.h"

#include <fmt/format.h>

namespace quarvel::handlers {

namespace {

using nlohmann::json;

std::unexpected<ipc::ErrorPayload> invalid_format(const uf2::Uf2Error& error) {
  return error_reply("UF2.INVALID_FORMAT", fmt::format("failed to parse UF2: {}", error.message()));
}

}  // namespace

Reply uf2_parse(const Uf2ParsePayload& payload) {
  // A path the system cannot open as named is a file that cannot be read.
  auto path = host_path(payload.uf2_path);
  // The path error is wrapped as an Io UF2 error, so it gets the same "failed to parse UF2: …"
  // wording as a read failure.
  if (!path) return invalid_format(uf2::Uf2Error{uf2::Uf2Error::Io{path.error()}});
  auto file = uf2::read_uf2_file(*path);
  if (!file) return invalid_format(file.error());

  json issues = json::array();
  for (const auto& finding : uf2::validate_uf2(*file, {})) issues.push_back(finding.message());

  json family_id = nullptr;
  json family_name = nullptr;
  if (auto primary = uf2::primary_family(*file)) {
    family_id = *primary;
    // A family id that family_name does not know keeps familyId set and leaves familyName null.
    if (auto name = uf2::family_name(*primary)) family_name = *name;
  }
  json addr_range = nullptr;
  if (auto range = uf2::uf2_address_range(*file)) addr_range = {{"end", range->end}, {"start", range->start}};

  // The size comes from the block count, not the file length: 4 blocks report 4 * kBlockSize
  // bytes.
  const std::uint64_t blocks = file->blocks.size();
  return json{
      {"addrRange", std::move(addr_range)}, {"blockCount", blocks},
      {"familyId", std::move(family_id)},   {"familyName", std::move(family_name)},
      {"issues", std::move(issues)},        {"sizeBytes", blocks * uf2::kBlockSize},
  };
}

}  // namespace quarvel::handlers
