/*
 * Turns manifest bodies into records, and records back into JSON. Decoding is table-driven: each
 * record type has a constexpr spec naming its keys, the member each key fills and the reader for
 * its value, and json::read_document runs a spec over a whole body. The three sub-manifests share
 * one spec shape built by sub_manifest_spec. Decoded entries are flattened by list_entry into the
 * common ManifestListEntry, which kWriteListEntry writes with sorted keys and to_json parses back
 * into a value tree.
 */
#include "manifest/documents.h"

#include "support/json_errors.h"
#include "support/json_records.h"
#include "support/json_writer.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <span>

namespace quarvel::manifest {

namespace {

using json::defaulted_field;
using json::fail;
using json::read_bool;
using json::read_i32;
using json::read_list;
using json::read_optional;
using json::read_string;
using json::read_u32;
using json::read_u64;
using json::Reader;
using json::record;
using json::required_field;
using json::Step;

constexpr std::string_view kEofValue = json::kEofWhileParsingValue;
// Indexed by ManifestKind's numeric value, so the order must stay Firmware, Catalog, SdPack for
// kind_name and kind_from_name to agree with the enum.
constexpr std::array<std::string_view, 3> kKindNames = {"firmware", "catalog", "sdpack"};

// ---- Values ---------------------------------------------------------------------------------

// A kind is one of its three names as a string, or a map whose one key is the name and whose
// value is null.
Step read_kind(Reader& r, ManifestKind& out) {
  auto c = r.peek();
  // Input that ends where the kind is due fails with the end-of-input text rather than a type
  // error.
  if (!c) return fail(r.peek_error(std::string(kEofValue)));
  // Shared by both forms: a name outside the three gives an unknown-variant failure that lists the
  // accepted names.
  auto by_name = [&](const std::string& name) -> Step {
    if (auto kind = kind_from_name(name)) {
      out = *kind;
      return {};
    }
    return fail(r.error(json_errors::unknown_variant(name, json_errors::expected_names(kKindNames))));
  };
  if (*c == '"') {
    std::string name;
    if (auto read = r.string(name, "variant identifier"); !read) return read;
    return by_name(name);
  }
  // Anything but a string or a map, such as a number or an array, is rejected here.
  if (*c != '{') return fail(r.peek_error("expected value"));
  if (auto e = r.enter(); !e) return e;
  r.eat();
  std::string name;
  if (auto read = r.string(name, "variant identifier"); !read) return read;
  // The name is checked before the colon, so {"nope":null} fails on the name, not on what follows
  // it.
  if (auto named = by_name(name); !named) return named;
  if (auto colon = r.colon(); !colon) return colon;
  auto v = r.peek();
  // Only a value starting with n reaches the general value reader, so {"catalog":1} or
  // {"catalog":{}} fails as a wrong type. The value read is then discarded.
  if (!v || *v != 'n') return fail(r.invalid_type("unit"));
  json::Value unit;
  if (auto read = r.value(unit); !read) return read;
  auto close = r.peek();
  if (!close) return fail(r.error("EOF while parsing an object"));
  // A second key after the value, as in {"catalog":null,"x":1}, meets a comma here and fails.
  if (*close != '}') return fail(r.error("expected value"));
  r.eat();
  r.leave();
  return {};
}

// ---- Records --------------------------------------------------------------------------------

constexpr auto read_text_list = read_list<std::string, read_string>;
constexpr auto read_opt_text = read_optional<std::string, read_string>;
constexpr auto read_opt_bool = read_optional<bool, read_bool>;
constexpr auto read_opt_u32 = read_optional<std::uint32_t, read_u32>;
constexpr auto read_opt_i32 = read_optional<std::int32_t, read_i32>;

// All four keys are required; kind goes through read_kind, so both its string and map forms are
// accepted inside a reference.
constexpr auto kRefSpec =
    record<ManifestRef>("struct ManifestRef", required_field<&ManifestRef::kind, read_kind>("kind"),
                        required_field<&ManifestRef::channel, read_string>("channel"),
                        required_field<&ManifestRef::url, read_string>("url"),
                        required_field<&ManifestRef::sha256, read_string>("sha256"));

Step read_ref(Reader& r, ManifestRef& out) {
  return json::read_record(r, out, kRefSpec);
}

// The manifests list reads each element with read_ref, so one bad reference fails the whole index.
constexpr auto kIndexSpec = record<IndexManifest>(
    "struct IndexManifest", required_field<&IndexManifest::schema_version, read_u32>("schemaVersion"),
    required_field<&IndexManifest::updated_at, read_string>("updatedAt"),
    required_field<&IndexManifest::manifests, read_list<ManifestRef, read_ref>>("manifests"));

constexpr auto kCompositionSpec = record<FirmwareComposition>(
    "struct FirmwareComposition",
    required_field<&FirmwareComposition::catalog_target_addr, read_string>("catalogTargetAddr"),
    required_field<&FirmwareComposition::max_catalog_size, read_u64>("maxCatalogSize"));

Step read_composition(Reader& r, FirmwareComposition& out) {
  return json::read_record(r, out, kCompositionSpec);
}

using FE = FirmwareEntry;
// Only changelog, deprecated and yanked are declared with defaulted_field. published_at and
// min_lumbrel_version are required here, but list_entry does not carry them forward.
constexpr auto kFirmwareEntrySpec = record<FE>(
    "struct FirmwareEntry", required_field<&FE::id, read_string>("id"),
    required_field<&FE::version, read_string>("version"),
    required_field<&FE::published_at, read_string>("publishedAt"),
    required_field<&FE::url, read_string>("url"), required_field<&FE::sha256, read_string>("sha256"),
    required_field<&FE::size_bytes, read_u64>("sizeBytes"),
    required_field<&FE::family_id, read_string>("familyId"),
    required_field<&FE::compatible_models, read_text_list>("compatibleModels"),
    required_field<&FE::min_lumbrel_version, read_string>("minLumbrelVersion"),
    required_field<&FE::composition, read_composition>("composition"),
    defaulted_field<&FE::changelog, read_string>("changelog"),
    defaulted_field<&FE::deprecated, read_bool>("deprecated"),
    defaulted_field<&FE::yanked, read_bool>("yanked"));

using CE = CatalogEntry;
// Differs from the SD pack spec by compatibleFirmware, compatibleModels and romCount. The flags
// and sortOrder fill std::optional members.
constexpr auto kCatalogEntrySpec = record<CE>(
    "struct CatalogEntry", required_field<&CE::id, read_string>("id"),
    required_field<&CE::url, read_string>("url"), required_field<&CE::sha256, read_string>("sha256"),
    required_field<&CE::size_bytes, read_u64>("sizeBytes"), required_field<&CE::title, read_string>("title"),
    defaulted_field<&CE::description, read_opt_text>("description"),
    required_field<&CE::compatible_firmware, read_string>("compatibleFirmware"),
    defaulted_field<&CE::compatible_models, read_text_list>("compatibleModels"),
    defaulted_field<&CE::rom_count, read_opt_u32>("romCount"),
    defaulted_field<&CE::is_recommended, read_opt_bool>("isRecommended"),
    defaulted_field<&CE::is_featured, read_opt_bool>("isFeatured"),
    defaulted_field<&CE::is_new, read_opt_bool>("isNew"),
    defaulted_field<&CE::sort_order, read_opt_i32>("sortOrder"));

using SE = SdPackEntry;
constexpr auto kSdPackEntrySpec = record<SE>(
    "struct SdPackEntry", required_field<&SE::id, read_string>("id"),
    required_field<&SE::url, read_string>("url"), required_field<&SE::sha256, read_string>("sha256"),
    required_field<&SE::size_bytes, read_u64>("sizeBytes"), required_field<&SE::title, read_string>("title"),
    defaulted_field<&SE::description, read_opt_text>("description"),
    defaulted_field<&SE::is_recommended, read_opt_bool>("isRecommended"),
    defaulted_field<&SE::is_featured, read_opt_bool>("isFeatured"),
    defaulted_field<&SE::is_new, read_opt_bool>("isNew"),
    defaulted_field<&SE::sort_order, read_opt_i32>("sortOrder"));

Step read_firmware_entry(Reader& r, FE& out) {
  return json::read_record(r, out, kFirmwareEntrySpec);
}
Step read_catalog_entry(Reader& r, CE& out) {
  return json::read_record(r, out, kCatalogEntrySpec);
}
Step read_sd_pack_entry(Reader& r, SE& out) {
  return json::read_record(r, out, kSdPackEntrySpec);
}

// Builds the shared sub-manifest spec at compile time. Entry and its reader are template
// arguments, so each kind gets its own constant spec.
template <class Entry, Step (*ReadEntry)(Reader&, Entry&)>
consteval auto sub_manifest_spec(std::string_view name) {
  using M = SubManifest<Entry>;
  return record<M>(name, required_field<&M::schema_version, read_u32>("schemaVersion"),
                   required_field<&M::kind, read_kind>("kind"),
                   required_field<&M::channel, read_string>("channel"),
                   required_field<&M::updated_at, read_string>("updatedAt"),
                   required_field<&M::entries, read_list<Entry, ReadEntry>>("entries"));
}

constexpr auto kFirmwareManifestSpec = sub_manifest_spec<FE, read_firmware_entry>("struct FirmwareManifest");
constexpr auto kCatalogManifestSpec = sub_manifest_spec<CE, read_catalog_entry>("struct CatalogManifest");
constexpr auto kSdPackManifestSpec = sub_manifest_spec<SE, read_sd_pack_entry>("struct SdPackManifest");

// A whole body: one record, then only white space.
template <class R, std::size_t N>
std::expected<R, DecodeError> decode_document(std::string_view body,
                                              const json::Record<Reader&, R, N>& spec) {
  return json::read_document(body, spec);
}

bool is_hex_digest(std::string_view text) {
  // Exactly 64 characters, all hexadecimal: a 63-character digest, or one containing a g, fails,
  // while upper and lower case both pass.
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace

std::string_view kind_name(ManifestKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<ManifestKind> kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    // A position in kKindNames becomes the enum value, the inverse of kind_name.
    if (kKindNames[i] == name) return static_cast<ManifestKind>(i);
  }
  return std::nullopt;
}

std::expected<IndexManifest, DecodeError> decode_index(std::string_view body) {
  return decode_document(body, kIndexSpec);
}
std::expected<FirmwareManifest, DecodeError> decode_firmware_manifest(std::string_view body) {
  return decode_document(body, kFirmwareManifestSpec);
}
std::expected<CatalogManifest, DecodeError> decode_catalog_manifest(std::string_view body) {
  return decode_document(body, kCatalogManifestSpec);
}
std::expected<SdPackManifest, DecodeError> decode_sd_pack_manifest(std::string_view body) {
  return decode_document(body, kSdPackManifestSpec);
}

std::expected<void, IndexCheckFailure> validate_index(const IndexManifest& index, std::string_view url) {
  // Only version 1 is accepted; an index with schemaVersion 2 fails before any reference is looked
  // at.
  if (index.schema_version != 1) {
    return std::unexpected(IndexCheckFailure{
        std::string(url), fmt::format("unsupported schemaVersion {}", index.schema_version)});
  }
  // Stops at the first bad digest. An index with no references passes.
  for (const auto& ref : index.manifests) {
    if (!is_hex_digest(ref.sha256)) {
      return std::unexpected(
          IndexCheckFailure{std::string(url), fmt::format("invalid sha256 format: {}", ref.sha256)});
    }
  }
  return {};
}

namespace {

// Moves id, url and sha256 out of e, so each caller passes its own by-value copy; size_bytes is
// copied.
template <class Entry>
ManifestListEntry common_fields(Entry& e) {
  ManifestListEntry out;
  out.id = std::move(e.id);
  out.url = std::move(e.url);
  out.sha256 = std::move(e.sha256);
  out.size_bytes = e.size_bytes;
  return out;
}

}  // namespace

// version, family_id, compatible_models and composition are always engaged, even when empty.
// changelog and deprecated are set only when they differ from their defaults, so an empty
// changelog or a false deprecated stays absent.
ManifestListEntry list_entry(FirmwareEntry e) {
  auto out = common_fields(e);
  out.version = std::move(e.version);
  out.yanked = e.yanked;
  out.family_id = std::move(e.family_id);
  out.compatible_models = std::move(e.compatible_models);
  out.composition = std::move(e.composition);
  if (!e.changelog.empty()) out.changelog = std::move(e.changelog);
  if (e.deprecated) out.deprecated = true;
  return out;
}

// compatible_models is engaged only when non-empty, so a catalog without models omits the key. The
// optional fields keep their decoded state, and yanked stays false.
ManifestListEntry list_entry(CatalogEntry e) {
  auto out = common_fields(e);
  out.title = std::move(e.title);
  out.compatible_firmware = std::move(e.compatible_firmware);
  if (!e.compatible_models.empty()) out.compatible_models = std::move(e.compatible_models);
  out.description = std::move(e.description);
  out.rom_count = e.rom_count;
  out.sort_order = e.sort_order;
  out.is_recommended = e.is_recommended;
  out.is_featured = e.is_featured;
  out.is_new = e.is_new;
  return out;
}

// Carries only title, description and the display fields; version, family and compatibility stay
// unset.
ManifestListEntry list_entry(SdPackEntry e) {
  auto out = common_fields(e);
  out.title = std::move(e.title);
  out.description = std::move(e.description);
  out.sort_order = e.sort_order;
  out.is_recommended = e.is_recommended;
  out.is_featured = e.is_featured;
  out.is_new = e.is_new;
  return out;
}

namespace {

template <class Entry>
std::expected<std::vector<ManifestListEntry>, DecodeError> entries_of(
    std::expected<SubManifest<Entry>, DecodeError> decoded) {
  // A decode failure passes through unchanged; otherwise the entries are moved out one by one,
  // keeping their order.
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  std::vector<ManifestListEntry> out;
  out.reserve(decoded->entries.size());
  for (auto& entry : decoded->entries) out.push_back(list_entry(std::move(entry)));
  return out;
}

using FC = FirmwareComposition;
// Two keys already in byte order: catalogTargetAddr sorts before maxCatalogSize.
constexpr auto kWriteComposition =
    json::sorted_record<FC>(json::member<&FC::catalog_target_addr>("catalogTargetAddr"),
                            json::member<&FC::max_catalog_size>("maxCatalogSize"));

// Keys in ascending byte order, the order of the value tree's objects. Every text here came
// through the reader, which accepts only UTF-8, so writing cannot fail.
using LE = ManifestListEntry;
// member is used exactly for the five fields that are not optional (id, sha256, sizeBytes, url,
// yanked), and present_member for all others. A new key must go at its byte-order place; for
// example, compatibleModels precedes composition because a sorts before o.
constexpr auto kWriteListEntry = json::sorted_record<LE>(
    json::present_member<&LE::changelog>("changelog"),
    json::present_member<&LE::compatible_firmware>("compatibleFirmware"),
    json::present_member<&LE::compatible_models>("compatibleModels"),
    json::present_member<&LE::composition, json::nested_record<kWriteComposition>>("composition"),
    json::present_member<&LE::deprecated>("deprecated"),
    json::present_member<&LE::description>("description"), json::present_member<&LE::family_id>("familyId"),
    json::member<&LE::id>("id"), json::present_member<&LE::is_featured>("isFeatured"),
    json::present_member<&LE::is_new>("isNew"), json::present_member<&LE::is_recommended>("isRecommended"),
    json::present_member<&LE::rom_count>("romCount"), json::member<&LE::sha256>("sha256"),
    json::member<&LE::size_bytes>("sizeBytes"), json::present_member<&LE::sort_order>("sortOrder"),
    json::present_member<&LE::title>("title"), json::member<&LE::url>("url"),
    json::present_member<&LE::version>("version"), json::member<&LE::yanked>("yanked"));

}  // namespace

std::expected<std::vector<ManifestListEntry>, DecodeError> list_entries(std::string_view body,
                                                                        ManifestKind kind) {
  // Every enumerator returns from the switch; the trailing failure covers a value cast from
  // outside the enum.
  switch (kind) {
    case ManifestKind::Firmware: return entries_of(decode_firmware_manifest(body));
    case ManifestKind::Catalog: return entries_of(decode_catalog_manifest(body));
    case ManifestKind::SdPack: return entries_of(decode_sd_pack_manifest(body));
  }
  return std::unexpected(DecodeError("unknown manifest kind"));
}

// Appends to out without clearing it, so several entries can be written into one buffer.
void write_json(std::string& out, const ManifestListEntry& e) {
  (void)json::write_record(out, e, kWriteListEntry);
}

nlohmann::json to_json(const ManifestRef& ref) {
  return {{"channel", ref.channel}, {"kind", kind_name(ref.kind)}, {"sha256", ref.sha256}, {"url", ref.url}};
}

nlohmann::json to_json(const IndexManifest& index) {
  auto refs = nlohmann::json::array();
  for (const auto& ref : index.manifests) refs.push_back(to_json(ref));
  // References keep the index's order inside the array.
  return {{"manifests", std::move(refs)},
          {"schemaVersion", index.schema_version},
          {"updatedAt", index.updated_at}};
}

nlohmann::json to_json(const FirmwareComposition& composition) {
  return {{"catalogTargetAddr", composition.catalog_target_addr},
          {"maxCatalogSize", composition.max_catalog_size}};
}

// Goes through the writer and parses the text back, so this value tree and write_json carry the
// same keys and values.
nlohmann::json to_json(const ManifestListEntry& entry) {
  std::string text;
  write_json(text, entry);
  return nlohmann::json::parse(text);
}

}  // namespace quarvel::manifest
