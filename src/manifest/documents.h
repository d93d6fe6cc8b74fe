// The manifest server's documents: the index, which names one sub-manifest per kind and channel,
// and the sub-manifests of firmware images, ROM catalogs and SD packs.
//
// Decoding is strict about declared keys and value kinds and lenient about everything else: an
// undeclared key is skipped at any level, a declared one may appear only once, and both the object
// form and the array form (values in declaration order) are read. Failures are the reader's
// texts with the place where reading stopped ("... at line L column C"). A body is read in one
// pass straight into the records, without a value tree in between.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::manifest {

enum class ManifestKind : std::uint8_t { Firmware, Catalog, SdPack };

// "firmware", "catalog", "sdpack".
std::string_view kind_name(ManifestKind kind);
// Exactly one of those three texts (case matters).
std::optional<ManifestKind> kind_from_name(std::string_view name);

struct ManifestRef {
  ManifestKind kind = ManifestKind::Firmware;
  std::string channel;
  std::string url;
  std::string sha256;  // as written; validate_index checks its form
};

struct IndexManifest {
  std::uint32_t schema_version = 0;
  std::string updated_at;
  std::vector<ManifestRef> manifests;
};

struct FirmwareComposition {
  std::string catalog_target_addr;  // hexadecimal text, read by firmware validation
  std::uint64_t max_catalog_size = 0;
};

struct FirmwareEntry {
  std::string id;
  std::string version;
  std::string published_at;
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string family_id;
  std::vector<std::string> compatible_models;
  std::string min_lumbrel_version;
  FirmwareComposition composition;
  std::string changelog;
  bool deprecated = false;
  bool yanked = false;
};

struct CatalogEntry {
  std::string id;
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string title;
  std::optional<std::string> description;
  std::string compatible_firmware;
  std::vector<std::string> compatible_models;
  std::optional<std::uint32_t> rom_count;
  std::optional<bool> is_recommended;
  std::optional<bool> is_featured;
  std::optional<bool> is_new;
  std::optional<std::int32_t> sort_order;
};

struct SdPackEntry {
  std::string id;
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string title;
  std::optional<std::string> description;
  std::optional<bool> is_recommended;
  std::optional<bool> is_featured;
  std::optional<bool> is_new;
  std::optional<std::int32_t> sort_order;
};

// The three sub-manifests share their keys; only the entries differ.
template <class Entry>
struct SubManifest {
  std::uint32_t schema_version = 0;
  ManifestKind kind = ManifestKind::Firmware;
  std::string channel;
  std::string updated_at;
  std::vector<Entry> entries;
};
using FirmwareManifest = SubManifest<FirmwareEntry>;
using CatalogManifest = SubManifest<CatalogEntry>;
using SdPackManifest = SubManifest<SdPackEntry>;

// The failure's text, its position included.
using DecodeError = std::string;

std::expected<IndexManifest, DecodeError> decode_index(std::string_view body);
std::expected<FirmwareManifest, DecodeError> decode_firmware_manifest(std::string_view body);
std::expected<CatalogManifest, DecodeError> decode_catalog_manifest(std::string_view body);
std::expected<SdPackManifest, DecodeError> decode_sd_pack_manifest(std::string_view body);

struct IndexCheckFailure {
  std::string url;
  std::string message;
};

// schemaVersion must be 1 and every reference's digest 64 hexadecimal digits (either case); the
// first failure is reported. The URL only travels into the failure.
std::expected<void, IndexCheckFailure> validate_index(const IndexManifest& index, std::string_view url);

// One entry of any kind in the form "manifest.list" answers.
struct ManifestListEntry {
  std::string id;
  std::optional<std::string> version;
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  bool yanked = false;
  std::optional<std::string> title;
  std::optional<std::string> family_id;
  std::optional<std::vector<std::string>> compatible_models;
  std::optional<FirmwareComposition> composition;
  std::optional<std::string> changelog;
  std::optional<bool> deprecated;
  std::optional<std::string> compatible_firmware;
  std::optional<std::uint32_t> rom_count;
  std::optional<std::string> description;
  std::optional<bool> is_recommended;
  std::optional<bool> is_featured;
  std::optional<bool> is_new;
  std::optional<std::int32_t> sort_order;
};

ManifestListEntry list_entry(FirmwareEntry entry);
ManifestListEntry list_entry(CatalogEntry entry);
ManifestListEntry list_entry(SdPackEntry entry);

// Decodes a sub-manifest body with the decoder of `kind` and turns its entries, in order, into
// list entries.
std::expected<std::vector<ManifestListEntry>, DecodeError> list_entries(std::string_view body,
                                                                        ManifestKind kind);

// JSON of the records in results (keys sorted by the value tree).
nlohmann::json to_json(const ManifestRef& ref);
nlohmann::json to_json(const IndexManifest& index);
nlohmann::json to_json(const FirmwareComposition& composition);
nlohmann::json to_json(const ManifestListEntry& entry);
// Appends the entry's compact JSON, keys in ascending order (what to_json(...).dump() gives).
void write_json(std::string& out, const ManifestListEntry& entry);

}  // namespace quarvel::manifest
