// Judging a firmware image before it is offered or flashed: its structural UF2 findings, the
// presence of its metadata record and, given the values of its manifest entry, its primary family
// and every metadata value. Every problem is an issue of the report; nothing fails.
#pragma once

#include "firmware/extract.h"
#include "uf2/file.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::firmware {

// The values of a firmware manifest entry to check the image against.
struct FirmwareConstraints {
  std::vector<std::string> compatible_models;
  std::uint32_t family_id = 0;
  std::uint32_t catalog_target_addr = 0;
  std::uint32_t max_catalog_size = 0;
};

enum class IssueSeverity : std::uint8_t { Warning, Error };

struct ValidationIssue {
  std::string code;  // AREA.NAME
  std::string message;
  IssueSeverity severity;
  friend bool operator==(const ValidationIssue&, const ValidationIssue&) = default;
};

struct FirmwareValidationReport {
  std::vector<ValidationIssue> issues;  // every error before every warning, else in finding order
  std::optional<FirmwareMetadata> metadata;
  bool valid = true;  // no error issue; the first issue names the reason when false
};

// Setting this variable to exactly "1" drops the warning about a missing metadata record.
inline constexpr const char* kDisableNoMetadataVariable = "QUARVEL_DISABLE_FIRMWARE_NO_METADATA";

FirmwareValidationReport validate_firmware(const uf2::Uf2File& image,
                                           const std::optional<FirmwareConstraints>& constraints);

struct FirmwareError {
  std::string text;  // the refused family id text, as given
  // "invalid family ID format: " and the text in quoted form.
  std::string message() const;
};

// Hexadecimal u32 text: an optional "0x"/"0X", an optional "+", one or more hex digits (leading
// zeros allowed). Nothing is trimmed.
std::expected<std::uint32_t, FirmwareError> parse_family_id(std::string_view text);

}  // namespace quarvel::firmware
