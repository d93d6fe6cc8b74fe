/*
 * Builds a firmware validation report for a UF2 image: findings of uf2::validate_uf2 mapped to
 * codes and severities, a warning when the image has no embedded metadata, and, when manifest
 * constraints are given, an error for each field where the image or its metadata disagrees. Errors
 * are then moved ahead of warnings, and the report is valid when no error is present.
 * parse_family_id separately reads a manifest family ID as hexadecimal text.
 */
#include "firmware/validate.h"

#include "support/env.h"
#include "support/json_errors.h"
#include "support/log.h"
#include "uf2/validate.h"

#include <fmt/format.h>

#include <algorithm>

namespace quarvel::firmware {

namespace {

constexpr std::string_view kTarget = "quarvel_firmware::validate";

struct IssueClass {
  std::string_view code;
  IssueSeverity severity;
};

// NoBlocks shares the generic format code; only MultiFamily and the marker quirk are warnings. The
// return after the switch covers a kind value outside the enumerators.
IssueClass classify(uf2::Uf2Finding::Kind kind) {
  using K = uf2::Uf2Finding::Kind;
  switch (kind) {
    case K::NoBlocks: return {"UF2.INVALID_FORMAT", IssueSeverity::Error};
    case K::UnexpectedPayloadSize: return {"UF2.UNEXPECTED_PAYLOAD_SIZE", IssueSeverity::Error};
    case K::BlockNoMismatch: return {"UF2.BLOCK_NO_MISMATCH", IssueSeverity::Error};
    case K::NumBlocksMismatch: return {"UF2.NUM_BLOCKS_MISMATCH", IssueSeverity::Error};
    case K::Overlap: return {"UF2.OVERLAP", IssueSeverity::Error};
    case K::InconsistentFamilyId: return {"UF2.INCONSISTENT_FAMILY_ID", IssueSeverity::Error};
    case K::IncompatibleFamily: return {"UF2.INCOMPATIBLE_FAMILY", IssueSeverity::Error};
    case K::Gap: return {"UF2.GAP", IssueSeverity::Error};
    case K::MultiFamily: return {"UF2.MULTI_FAMILY", IssueSeverity::Warning};
    case K::MarkerNumBlocksQuirk: return {"UF2.MARKER_NUM_BLOCKS_QUIRK", IssueSeverity::Warning};
  }
  return {"UF2.INVALID_FORMAT", IssueSeverity::Error};
}

// Items appear in the form json_errors::quoted_form gives, joined by a comma and space; an empty
// list gives [].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) text += ", ";
    text += json_errors::quoted_form(items[i]);
  }
  return text + "]";
}

void add_error(std::vector<ValidationIssue>& issues, std::string_view code, std::string message) {
  issues.push_back({std::string(code), std::move(message), IssueSeverity::Error});
}

void check_constraints(const uf2::Uf2File& image, const FirmwareConstraints& c,
                       const std::optional<FirmwareMetadata>& metadata,
                       std::vector<ValidationIssue>& issues) {
  // Compared only when the image has a primary family; without one no family error is added here.
  if (auto primary = uf2::primary_family(image); primary && *primary != c.family_id) {
    add_error(issues, "UF2.INCOMPATIBLE_FAMILY",
              fmt::format("family ID mismatch: manifest expects {:#010x}, UF2 primary family is {:#010x}",
                          c.family_id, *primary));
  }
  // The model, family, address and size checks need the embedded record; all four run and each
  // mismatch is its own error.
  if (!metadata) return;
  constexpr std::string_view kMismatch = "FIRMWARE.METADATA_MISMATCH";
  if (std::find(c.compatible_models.begin(), c.compatible_models.end(), metadata->model) ==
      c.compatible_models.end()) {
    add_error(issues, kMismatch,
              fmt::format("embedded model {} is not listed in manifest compatibleModels {}",
                          json_errors::quoted_form(metadata->model), quoted_list(c.compatible_models)));
  }
  if (metadata->family_id != c.family_id)
    add_error(issues, kMismatch,
              fmt::format("familyId mismatch: manifest {:#010x}, embedded {:#010x}", c.family_id,
                          metadata->family_id));
  if (metadata->composition.catalog_target_addr != c.catalog_target_addr)
    add_error(issues, kMismatch,
              fmt::format("catalogTargetAddr mismatch: manifest {:#010x}, embedded {:#010x}",
                          c.catalog_target_addr, metadata->composition.catalog_target_addr));
  if (metadata->composition.max_catalog_size != c.max_catalog_size)
    add_error(issues, kMismatch,
              fmt::format("maxCatalogSize mismatch: manifest {}, embedded {}", c.max_catalog_size,
                          metadata->composition.max_catalog_size));
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

FirmwareValidationReport validate_firmware(const uf2::Uf2File& image,
                                           const std::optional<FirmwareConstraints>& constraints) {
  FirmwareValidationReport report;
  for (const auto& finding : uf2::validate_uf2(image, {std::nullopt, true, false})) {
    IssueClass cls = classify(finding.kind());
    report.issues.push_back({std::string(cls.code), finding.message(), cls.severity});
  }

  report.metadata = extract_embedded_metadata(image);
  // Only the exact value "1" suppresses the warning; the metadata stays absent either way.
  if (!report.metadata && env::get(kDisableNoMetadataVariable) != "1") {
    report.issues.push_back({"FIRMWARE.NO_METADATA",
                             "UF2 does not contain embedded firmware metadata; using manifest values only",
                             IssueSeverity::Warning});
  }
  log::event(log::Level::Debug, kTarget, "firmware validation",
             {{"has_metadata", report.metadata.has_value()}, {"has_constraints", constraints.has_value()}});

  if (constraints) check_constraints(image, *constraints, report.metadata, report.issues);

  // stable_partition keeps the order within each group: [W1, E1, W2, E2] becomes [E1, E2, W1, W2].
  std::stable_partition(report.issues.begin(), report.issues.end(),
                        [](const ValidationIssue& i) { return i.severity == IssueSeverity::Error; });
  // After the partition any error is first, so checking the front suffices; a report with only
  // warnings is valid.
  report.valid = report.issues.empty() || report.issues.front().severity != IssueSeverity::Error;
  return report;
}

std::string FirmwareError::message() const {
  return "invalid family ID format: " + json_errors::quoted_form(text);
}

std::expected<std::uint32_t, FirmwareError> parse_family_id(std::string_view text) {
  std::string_view digits = text;
  // The prefix is stripped before the sign, so "0x+1F" is accepted while "+0x1F" fails on the 'x'.
  // Text without the prefix is still hexadecimal: "10" gives 16.
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    digits.remove_prefix(2);
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // The error keeps the whole original text, prefix included.
  auto refuse = [&] { return std::unexpected(FirmwareError{std::string(text)}); };
  if (digits.empty()) return refuse();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_hex_digit(c)) return refuse();
    // OR-ing with 0x20 lower-cases 'A' to 'F', so "2E" gives 2 * 16 + 14 = 46.
    unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * 16 + digit;
    // Checked after each digit, so value is at most 0xFFFFFFFF before the next multiply and the
    // 64-bit sum cannot overflow; leading zeros never trip it, while "100000000" is refused at its
    // ninth digit.
    if (value > 0xFFFFFFFF) return refuse();
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace quarvel::firmware
