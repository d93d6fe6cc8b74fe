// Payload records of the catalog methods and the entry records they carry.
#pragma once

#include "catalog/kinds.h"
#include "ipc/payload_decoder.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quarvel::handlers {

// Both flags start false, so a payload that omits them leaves them false.
struct FlagsPayload {
  bool homebrew = false;
  bool bios = false;
};

// A ROM read from a file ("catalog.write", and "new" entries of "catalog.merge").
struct EntryPayload {
  std::string name;
  std::string source_rom_path;
  // Value-initialized until the required "mapper" key is decoded into it.
  catalog::Mapper mapper{};
  // Stays nullopt when the payload gives no "msxGen".
  std::optional<catalog::MsxGen> msx_gen;
  FlagsPayload flags;
  // Stays nullopt unless "mapperConfidence" is present; the text is kept as given.
  std::optional<std::string> mapper_confidence;
};

// A source catalog's entry reused under new descriptive fields ("catalog.resave", and
// "existing" entries of "catalog.merge").
struct ResaveEntryPayload {
  // The position of the reused entry in the source catalog's entry list, decoded as an unsigned
  // size.
  std::size_t index = 0;
  std::string name;
  catalog::Mapper mapper{};
  std::optional<catalog::MsxGen> msx_gen;
  FlagsPayload flags;
  std::optional<std::string> mapper_confidence;
};

// "kind": "existing" or "new".
using MergeEntryPayload = std::variant<ResaveEntryPayload, EntryPayload>;

// The object under the "catalog" key of a write payload.
struct CatalogPayload {
  std::vector<EntryPayload> entries;
};

struct RomPathPayload {  // "catalog.inferMapper", "catalog.validateRom"
  std::string rom_path;
};

struct CatalogParsePayload {
  std::string catalog_path;
};

struct CatalogWritePayload {
  CatalogPayload catalog;
  std::string output_path;
};

struct CatalogResavePayload {
  std::string source_catalog_path;
  std::vector<ResaveEntryPayload> entries;
  std::string output_path;
};

struct CatalogMergePayload {
  // Empty when the request omits "sourceCatalogPath".
  std::optional<std::string> source_catalog_path;
  // Each element is an existing or a new entry, kept in request order.
  std::vector<MergeEntryPayload> entries;
  std::string output_path;
};

struct CatalogPackWirePayload {
  // Read from the "catPath" key.
  std::string cat_path;
  std::string output_path;
};

ipc::Decoded<FlagsPayload> decode_flags_payload(const nlohmann::json& value);
ipc::Decoded<EntryPayload> decode_entry_payload(const nlohmann::json& value);
ipc::Decoded<ResaveEntryPayload> decode_resave_entry_payload(const nlohmann::json& value);
// Accepts an object with a "kind" key or an array whose first element is the kind.
ipc::Decoded<MergeEntryPayload> decode_merge_entry_payload(const nlohmann::json& value);
ipc::Decoded<CatalogPayload> decode_catalog_payload(const nlohmann::json& value);

ipc::Decoded<RomPathPayload> decode_rom_path_payload(const nlohmann::json& value);
ipc::Decoded<CatalogParsePayload> decode_catalog_parse_payload(const nlohmann::json& value);
ipc::Decoded<CatalogWritePayload> decode_catalog_write_payload(const nlohmann::json& value);
ipc::Decoded<CatalogResavePayload> decode_catalog_resave_payload(const nlohmann::json& value);
ipc::Decoded<CatalogMergePayload> decode_catalog_merge_payload(const nlohmann::json& value);
ipc::Decoded<CatalogPackWirePayload> decode_catalog_pack_wire_payload(const nlohmann::json& value);

}  // namespace quarvel::handlers
