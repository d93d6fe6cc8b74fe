// The catalog methods: sealed catalog files made, read and rebuilt from ROM files and wire
// images, and single ROM files examined. Each runs inline on the request loop's thread.
#pragma once

#include "catalog/catalog_key.h"
#include "catalog/wire.h"
#include "sidecar/handlers/catalog_payloads.h"
#include "sidecar/handlers/reply.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarvel::handlers {

Reply catalog_parse(const CatalogParsePayload& payload, catalog::CatalogKeyStore& keys);
Reply catalog_write(const CatalogWritePayload& payload, catalog::CatalogKeyStore& keys);
Reply catalog_resave(const CatalogResavePayload& payload, catalog::CatalogKeyStore& keys);
Reply catalog_merge(const CatalogMergePayload& payload, catalog::CatalogKeyStore& keys);
Reply catalog_pack_wire(const CatalogPackWirePayload& payload, catalog::CatalogKeyStore& keys);
Reply catalog_infer_mapper(const RomPathPayload& payload);
Reply catalog_validate_rom(const RomPathPayload& payload);

// {"entries": [...], "totalPackedSize"}: the description of a catalog's entries.
nlohmann::json catalog_to_json(std::span<const catalog::RomEntry> entries);

// The last component of a host path ("\" and "/" both separate) without its last extension, or
// nothing when the path names no file.
std::optional<std::string> file_stem(std::string_view path);

// Loads a sealed catalog with the installation's key; the key's own failure is a catalog error.
catalog::CatalogResult<std::vector<catalog::RomEntry>> load_catalog_with(catalog::CatalogKeyStore& keys,
                                                                         std::string_view host_path_text);

// Largest ROM or wire image file a request may name; a file beyond it is refused before reading.
inline constexpr std::uint64_t kMaxRomFileBytes = 256ull << 20;

}  // namespace quarvel::handlers
