// Payload records of "uf2.parse", "uf2.compose" and "firmware.validate".
#pragma once

#include "ipc/payload_decoder.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::handlers {

struct Uf2ParsePayload {
  std::string uf2_path;
};

// The composition rules as JSON integers.
struct RulesPayload {
  std::uint32_t family_id = 0;
  std::uint32_t catalog_target_addr = 0;
  std::uint32_t max_catalog_size = 0;
};

struct Uf2ComposePayload {
  std::string firmware_uf2_path;
  std::string catalog_path;
  std::string output_path;
  RulesPayload rules;
};

// The composition values of a firmware manifest entry: the address as hexadecimal text and the
// size unchecked against 32 bits, as the manifest carries them.
struct CompositionPayload {
  std::string catalog_target_addr;
  std::uint64_t max_catalog_size = 0;
};

struct ManifestEntryPayload {
  std::string family_id;  // hexadecimal text
  std::vector<std::string> compatible_models;
  CompositionPayload composition;
};

struct FirmwareValidatePayload {
  std::string uf2_path;
  std::optional<ManifestEntryPayload> manifest_entry;
};

ipc::Decoded<Uf2ParsePayload> decode_uf2_parse_payload(const nlohmann::json& value);
ipc::Decoded<Uf2ComposePayload> decode_uf2_compose_payload(const nlohmann::json& value);
ipc::Decoded<FirmwareValidatePayload> decode_firmware_validate_payload(const nlohmann::json& value);
ipc::Decoded<RulesPayload> decode_rules_payload(const nlohmann::json& value);
ipc::Decoded<ManifestEntryPayload> decode_manifest_entry_payload(const nlohmann::json& value);
ipc::Decoded<CompositionPayload> decode_composition_payload(const nlohmann::json& value);

}  // namespace quarvel::handlers
