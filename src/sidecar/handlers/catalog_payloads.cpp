/*
 * Decodes the JSON payloads of the catalog methods into the structs of catalog_payloads.h. Each
 * payload type has one constexpr record spec listing its keys, whether each is required, defaulted
 * or optional, and the decoder for its value. Each public decode function passes the value and its
 * spec to decode_record. Nested values chain through the same functions: the write payload's
 * "catalog" goes through decode_catalog_payload, its entries through decode_entry_payload, and
 * their "flags" through decode_flags_payload. Merge entries carry a "kind" tag and use their own
 * specs, with merge-specific mapper, generation and flags decoders and surplus errors worded for a
 * fixed-length sequence.
 */
#include "sidecar/handlers/catalog_payloads.h"

#include "support/json_errors.h"

#include <span>

namespace quarvel::handlers {

namespace {

using namespace quarvel::ipc;
using catalog::mapper_from_value;
using catalog::merge_mapper_from_value;
using catalog::merge_msx_gen_from_value;
using catalog::msx_gen_from_value;

// Both keys are defaulted rather than required, so an object that gives neither still decodes.
constexpr auto kFlagsRecord = record<FlagsPayload>(
    "struct FlagsPayload", defaulted_field<&FlagsPayload::homebrew, bool_from_value>("homebrew"),
    defaulted_field<&FlagsPayload::bios, bool_from_value>("bios"));
// Inside merge entries a too-long flags array is worded as a fixed-length sequence.
constexpr auto kMergeFlagsRecord = kFlagsRecord.with_surplus(SurplusText::ElementsInSequence);

// Used only for the "flags" of the two merge variants, so a surplus inside nested flags is worded
// the same way as a surplus in the merge entry around it.
Decoded<FlagsPayload> merge_flags_from_value(const nlohmann::json& value) {
  return decode_record(value, kMergeFlagsRecord);
}

// "name", "sourceRomPath" and "mapper" must be present; "msxGen", "flags" and "mapperConfidence"
// are defaulted, and "flags" uses the plain flags record, not the merge wording.
constexpr auto kEntryRecord = record<EntryPayload>(
    "struct EntryPayload", required_field<&EntryPayload::name, string_from_value>("name"),
    required_field<&EntryPayload::source_rom_path, string_from_value>("sourceRomPath"),
    required_field<&EntryPayload::mapper, mapper_from_value>("mapper"),
    defaulted_field<&EntryPayload::msx_gen, msx_gen_from_value>("msxGen"),
    defaulted_field<&EntryPayload::flags, decode_flags_payload>("flags"),
    defaulted_field<&EntryPayload::mapper_confidence, option_string_from_value>("mapperConfidence"));

// The same descriptive fields as an entry, but a required "index" into the source catalog takes
// the place of "sourceRomPath", since the ROM comes from that catalog and not from a file.
constexpr auto kResaveEntryRecord = record<ResaveEntryPayload>(
    "struct EntryPayload", required_field<&ResaveEntryPayload::index, usize_from_value>("index"),
    required_field<&ResaveEntryPayload::name, string_from_value>("name"),
    required_field<&ResaveEntryPayload::mapper, mapper_from_value>("mapper"),
    defaulted_field<&ResaveEntryPayload::msx_gen, msx_gen_from_value>("msxGen"),
    defaulted_field<&ResaveEntryPayload::flags, decode_flags_payload>("flags"),
    defaulted_field<&ResaveEntryPayload::mapper_confidence, option_string_from_value>("mapperConfidence"));

// Fields match kResaveEntryRecord, but the mapper, generation and flags use the merge decoders.
// "kind" is not among the fields; decode_merge_entry_payload reads it first.
constexpr auto kMergeExistingRecord =
    record<ResaveEntryPayload>(
        "struct variant MergeEntryPayload::Existing",
        required_field<&ResaveEntryPayload::index, usize_from_value>("index"),
        required_field<&ResaveEntryPayload::name, string_from_value>("name"),
        required_field<&ResaveEntryPayload::mapper, merge_mapper_from_value>("mapper"),
        defaulted_field<&ResaveEntryPayload::msx_gen, merge_msx_gen_from_value>("msxGen"),
        defaulted_field<&ResaveEntryPayload::flags, merge_flags_from_value>("flags"),
        defaulted_field<&ResaveEntryPayload::mapper_confidence, option_string_from_value>("mapperConfidence"))
        .with_surplus(SurplusText::ElementsInSequence);

// Lists "sourceRomPath" before "name", unlike kEntryRecord. For an array-form entry, the elements
// after the kind are decoded by decode_fields_from_seq against this spec.
constexpr auto kMergeNewRecord =
    record<EntryPayload>(
        "struct variant MergeEntryPayload::New",
        required_field<&EntryPayload::source_rom_path, string_from_value>("sourceRomPath"),
        required_field<&EntryPayload::name, string_from_value>("name"),
        required_field<&EntryPayload::mapper, merge_mapper_from_value>("mapper"),
        defaulted_field<&EntryPayload::msx_gen, merge_msx_gen_from_value>("msxGen"),
        defaulted_field<&EntryPayload::flags, merge_flags_from_value>("flags"),
        defaulted_field<&EntryPayload::mapper_confidence, option_string_from_value>("mapperConfidence"))
        .with_surplus(SurplusText::ElementsInSequence);

// The two tags of a merge entry: Existing decodes to the ResaveEntryPayload alternative and New to
// the EntryPayload alternative.
enum class MergeKind : std::uint8_t { Existing, New };

// A value that is not a string gives an invalid-type error. A string must equal "existing" or
// "new" exactly, so "Existing" or "" gives an unknown-variant error listing both names.
Decoded<MergeKind> merge_entry_kind_from_value(const nlohmann::json& value) {
  if (!value.is_string())
    return std::unexpected(json_errors::invalid_type(json_errors::describe(value), "variant identifier"));
  const auto& text = value.get_ref<const std::string&>();
  if (text == "existing") return MergeKind::Existing;
  if (text == "new") return MergeKind::New;
  return std::unexpected(
      json_errors::unknown_variant(text, json_errors::expected_names({"existing", "new"})));
}

// "entries" is required, and each element is decoded by decode_entry_payload.
constexpr auto kCatalogRecord = record<CatalogPayload>(
    "struct CatalogPayload",
    required_field<&CatalogPayload::entries, list_from_value<decode_entry_payload>>("entries"));

constexpr auto kRomPathRecord = record<RomPathPayload>(
    "struct Payload", required_field<&RomPathPayload::rom_path, string_from_value>("romPath"));

constexpr auto kParseRecord = record<CatalogParsePayload>(
    "struct Payload", required_field<&CatalogParsePayload::catalog_path, string_from_value>("catalogPath"));

// "catalog" is a nested object, {"entries": [...]}, decoded by decode_catalog_payload.
constexpr auto kWriteRecord = record<CatalogWritePayload>(
    "struct Payload", required_field<&CatalogWritePayload::catalog, decode_catalog_payload>("catalog"),
    required_field<&CatalogWritePayload::output_path, string_from_value>("outputPath"));

constexpr auto kResaveRecord = record<CatalogResavePayload>(
    "struct Payload",
    required_field<&CatalogResavePayload::source_catalog_path, string_from_value>("sourceCatalogPath"),
    required_field<&CatalogResavePayload::entries, list_from_value<decode_resave_entry_payload>>("entries"),
    required_field<&CatalogResavePayload::output_path, string_from_value>("outputPath"));

// Only "sourceCatalogPath" is an optional_field; when the key is absent, source_catalog_path stays
// empty.
constexpr auto kMergeRecord = record<CatalogMergePayload>(
    "struct Payload",
    optional_field<&CatalogMergePayload::source_catalog_path, option_string_from_value>("sourceCatalogPath"),
    required_field<&CatalogMergePayload::entries, list_from_value<decode_merge_entry_payload>>("entries"),
    required_field<&CatalogMergePayload::output_path, string_from_value>("outputPath"));

constexpr auto kPackWireRecord = record<CatalogPackWirePayload>(
    "struct Payload", required_field<&CatalogPackWirePayload::cat_path, string_from_value>("catPath"),
    required_field<&CatalogPackWirePayload::output_path, string_from_value>("outputPath"));

}  // namespace

// The plain flags record, used by write and resave entries; merge entries go through
// merge_flags_from_value instead.
Decoded<FlagsPayload> decode_flags_payload(const nlohmann::json& value) {
  return decode_record(value, kFlagsRecord);
}

Decoded<EntryPayload> decode_entry_payload(const nlohmann::json& value) {
  return decode_record(value, kEntryRecord);
}

Decoded<ResaveEntryPayload> decode_resave_entry_payload(const nlohmann::json& value) {
  return decode_record(value, kResaveEntryRecord);
}

// The kind is read before any other field, wherever "kind" sorts among the keys, so a fault of
// the kind is always the one reported. The other keys are then the variant's fields; "kind" names
// none of them and is passed over.
Decoded<MergeEntryPayload> decode_merge_entry_payload(const nlohmann::json& value) {
  // Applies the spec matching the kind through decode_with, which reads either the object's map or
  // the array's remaining elements. Each branch has its own return because the two records yield
  // different types. Each result is wrapped in its variant alternative, and any error is passed on
  // unchanged.
  auto decode_variant = [](MergeKind kind, auto&& decode_with) -> Decoded<MergeEntryPayload> {
    if (kind == MergeKind::Existing) {
      auto read = decode_with(kMergeExistingRecord);
      if (!read) return std::unexpected(std::move(read.error()));
      return MergeEntryPayload{std::move(*read)};
    }
    auto read = decode_with(kMergeNewRecord);
    if (!read) return std::unexpected(std::move(read.error()));
    return MergeEntryPayload{std::move(*read)};
  };

  // Object form: a missing "kind" is reported before any other field is checked. The whole map,
  // "kind" included, is then given to the variant's fields.
  if (value.is_object()) {
    const auto& entries = value.get_ref<const nlohmann::json::object_t&>();
    auto kind_entry = entries.find("kind");
    if (kind_entry == entries.end()) return std::unexpected(json_errors::missing_field("kind"));
    auto kind = merge_entry_kind_from_value(kind_entry->second);
    if (!kind) return std::unexpected(std::move(kind.error()));
    return decode_variant(*kind, [&](const auto& spec) { return decode_fields_from_map(entries, spec); });
  }
  // Array form: the first element is the tag, so ["new", ...] selects MergeKind::New and decodes
  // the other elements as its fields. An empty array has no tag and reports "kind" as missing.
  if (value.is_array()) {
    const auto& elements = value.get_ref<const nlohmann::json::array_t&>();
    if (elements.empty()) return std::unexpected(json_errors::missing_field("kind"));
    auto kind = merge_entry_kind_from_value(elements.front());
    if (!kind) return std::unexpected(std::move(kind.error()));
    // The span skips the tag. size() - 1 cannot wrap, because an empty array returned above.
    std::span<const nlohmann::json> rest(elements.data() + 1, elements.size() - 1);
    return decode_variant(*kind, [&](const auto& spec) { return decode_fields_from_seq(rest, spec); });
  }
  // Strings, numbers, booleans and null are neither form, so they are rejected with the enum's
  // name in the error.
  return std::unexpected(
      json_errors::invalid_type(json_errors::describe(value), "internally tagged enum MergeEntryPayload"));
}

Decoded<CatalogPayload> decode_catalog_payload(const nlohmann::json& value) {
  return decode_record(value, kCatalogRecord);
}

Decoded<RomPathPayload> decode_rom_path_payload(const nlohmann::json& value) {
  return decode_record(value, kRomPathRecord);
}

Decoded<CatalogParsePayload> decode_catalog_parse_payload(const nlohmann::json& value) {
  return decode_record(value, kParseRecord);
}

Decoded<CatalogWritePayload> decode_catalog_write_payload(const nlohmann::json& value) {
  return decode_record(value, kWriteRecord);
}

Decoded<CatalogResavePayload> decode_catalog_resave_payload(const nlohmann::json& value) {
  return decode_record(value, kResaveRecord);
}

// The optional source path and the per-entry kinds are both resolved here. Which entries need the
// source catalog is decided by the handler, not by decoding.
Decoded<CatalogMergePayload> decode_catalog_merge_payload(const nlohmann::json& value) {
  return decode_record(value, kMergeRecord);
}

Decoded<CatalogPackWirePayload> decode_catalog_pack_wire_payload(const nlohmann::json& value) {
  return decode_record(value, kPackWireRecord);
}

}  // namespace quarvel::handlers
