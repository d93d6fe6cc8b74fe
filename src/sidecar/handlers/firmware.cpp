/*
 * Checks a UF2 firmware file for "firmware.validate". The optional manifest entry is turned into
 * numeric constraints first; then the file is read, and validate_firmware's report is rendered by
 * firmware_report_json. A bad entry answers a protocol violation. A path or file that cannot be
 * read answers UF2.INVALID_FORMAT.
 */
#include "sidecar/handlers/firmware.h"

#include "support/utf8.h"
#include "uf2/file.h"

#include <fmt/format.h>

#include <limits>

namespace quarvel::handlers {

namespace {

using nlohmann::json;

// The manifest entry's values as numbers; the first bad value is the answer.
std::expected<firmware::FirmwareConstraints, std::string> constraints_from(
    const ManifestEntryPayload& entry) {
  firmware::FirmwareConstraints constraints;
  auto family = firmware::parse_family_id(entry.family_id);
  if (!family)
    return std::unexpected(fmt::format("invalid manifestEntry.familyId: {}", family.error().message()));
  // The target address is parsed with the family-id parser, so it accepts the same text forms as
  // familyId; only the error message tells the two apart.
  auto address = firmware::parse_family_id(entry.composition.catalog_target_addr);
  if (!address)
    return std::unexpected(
        fmt::format("invalid manifestEntry.composition.catalogTargetAddr: {}", address.error().message()));
  // The size arrives wider than 32 bits. A value such as 4294967296 is refused here rather than
  // cut down to 0 by the cast below.
  if (entry.composition.max_catalog_size > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string("manifestEntry.composition.maxCatalogSize exceeds u32::MAX"));
  constraints.family_id = *family;
  constraints.catalog_target_addr = *address;
  constraints.max_catalog_size = static_cast<std::uint32_t>(entry.composition.max_catalog_size);
  constraints.compatible_models = entry.compatible_models;
  return constraints;
}

std::unexpected<ipc::ErrorPayload> unreadable(const uf2::Uf2Error& error) {
  return error_reply("UF2.INVALID_FORMAT", fmt::format("failed to read UF2 file: {}", error.message()));
}

}  // namespace

json firmware_report_json(const firmware::FirmwareValidationReport& report) {
  json issues = json::array();
  for (const auto& issue : report.issues) {
    issues.push_back({{"code", issue.code},
                      {"message", issue.message},
                      {"severity", issue.severity == firmware::IssueSeverity::Error ? "ERROR" : "WARNING"}});
  }
  json out = {{"issues", std::move(issues)}, {"valid", report.valid}};
  if (const auto& m = report.metadata) {
    out["metadata"] = {
        {"composition",
         {{"catalogTargetAddr", m->composition.catalog_target_addr},
          {"maxCatalogSize", m->composition.max_catalog_size}}},
        {"familyId", m->family_id},
        {"firmwareVersion", m->firmware_version},
        {"model", m->model},
    };
  }
  return out;
}

Reply firmware_validate(const FirmwareValidatePayload& payload) {
  // The entry is checked whole before the file is touched.
  std::optional<firmware::FirmwareConstraints> constraints;
  if (payload.manifest_entry) {
    auto built = constraints_from(*payload.manifest_entry);
    if (!built) return protocol_violation(std::move(built.error()));
    constraints = std::move(*built);
  }

  auto path = host_path(payload.uf2_path);
  // A path that cannot become a host path is wrapped as a UF2 I/O error, so it answers with the
  // same code and message prefix as a failed read.
  if (!path) return unreadable(uf2::Uf2Error{uf2::Uf2Error::Io{path.error()}});
  auto image = uf2::read_uf2_file(*path);
  if (!image) return unreadable(image.error());

  return firmware_report_json(firmware::validate_firmware(*image, constraints));
}

}  // namespace quarvel::handlers
