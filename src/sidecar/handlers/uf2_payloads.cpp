/*
 * Decodes the payloads of "uf2.parse", "uf2.compose" and "firmware.validate" from JSON. Nested
 * objects are decoded by giving another decode function as a field's converter. The compose record
 * uses decode_rules_payload for "rules". The validate record nests decode_manifest_entry_payload,
 * which in turn nests decode_composition_payload. The constexpr records can name these functions
 * before their definitions below because the header declares them.
 */
#include "sidecar/handlers/uf2_payloads.h"

namespace quarvel::handlers {

namespace {

using namespace quarvel::ipc;

constexpr auto kUf2ParseRecord = record<Uf2ParsePayload>(
    "struct Payload", required_field<&Uf2ParsePayload::uf2_path, string_from_value>("uf2Path"));

// All three rule values go through u32_from_value, so each must fit 32 bits. The manifest's
// composition instead reads its address as text.
constexpr auto kRulesRecord = record<RulesPayload>(
    "struct RulesPayload", required_field<&RulesPayload::family_id, u32_from_value>("familyId"),
    required_field<&RulesPayload::catalog_target_addr, u32_from_value>("catalogTargetAddr"),
    required_field<&RulesPayload::max_catalog_size, u32_from_value>("maxCatalogSize"));

constexpr auto kUf2ComposeRecord = record<Uf2ComposePayload>(
    "struct Payload",
    required_field<&Uf2ComposePayload::firmware_uf2_path, string_from_value>("firmwareUf2Path"),
    required_field<&Uf2ComposePayload::catalog_path, string_from_value>("catalogPath"),
    required_field<&Uf2ComposePayload::output_path, string_from_value>("outputPath"),
    required_field<&Uf2ComposePayload::rules, decode_rules_payload>("rules"));

// The size is read with u64_from_value, so no 32-bit bound is checked at this step.
constexpr auto kCompositionRecord = record<CompositionPayload>(
    "struct CompositionPayload",
    required_field<&CompositionPayload::catalog_target_addr, string_from_value>("catalogTargetAddr"),
    required_field<&CompositionPayload::max_catalog_size, u64_from_value>("maxCatalogSize"));

// compatibleModels is read with list_from_value, which applies string_from_value to each element.
constexpr auto kManifestEntryRecord = record<ManifestEntryPayload>(
    "struct ManifestEntryPayload",
    required_field<&ManifestEntryPayload::family_id, string_from_value>("familyId"),
    required_field<&ManifestEntryPayload::compatible_models, list_from_value<string_from_value>>(
        "compatibleModels"),
    required_field<&ManifestEntryPayload::composition, decode_composition_payload>("composition"));

// "manifestEntry" is absent when the key is missing, when it is null and when the array form
// stops after the path.
constexpr auto kFirmwareValidateRecord = record<FirmwareValidatePayload>(
    "struct Payload", required_field<&FirmwareValidatePayload::uf2_path, string_from_value>("uf2Path"),
    defaulted_field<&FirmwareValidatePayload::manifest_entry,
                    optional_from_value<decode_manifest_entry_payload>>("manifestEntry"));

}  // namespace

Decoded<Uf2ParsePayload> decode_uf2_parse_payload(const nlohmann::json& value) {
  return decode_record(value, kUf2ParseRecord);
}

Decoded<Uf2ComposePayload> decode_uf2_compose_payload(const nlohmann::json& value) {
  return decode_record(value, kUf2ComposeRecord);
}

Decoded<FirmwareValidatePayload> decode_firmware_validate_payload(const nlohmann::json& value) {
  return decode_record(value, kFirmwareValidateRecord);
}

// This function is also the converter of the "rules" field in kUf2ComposeRecord, so compose
// decoding runs through it.
Decoded<RulesPayload> decode_rules_payload(const nlohmann::json& value) {
  return decode_record(value, kRulesRecord);
}

Decoded<ManifestEntryPayload> decode_manifest_entry_payload(const nlohmann::json& value) {
  return decode_record(value, kManifestEntryRecord);
}

Decoded<CompositionPayload> decode_composition_payload(const nlohmann::json& value) {
  return decode_record(value, kCompositionRecord);
}

}  // namespace quarvel::handlers
