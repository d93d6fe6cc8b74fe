// The catalog methods: sealed catalog files made, read and rebuilt from ROM files and wire
// images, and single ROM files examined. Each runs inline on the request loop's thread and
// returns the whole response to its request.
#pragma once

#include "catalog/catalog_key.h"
#include "catalog/wire.h"
#include "ipc/message.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarvel::handlers {

ipc::IpcMessage catalog_parse(const ipc::Request& request, catalog::CatalogKeyStore& keys);
ipc::IpcMessage catalog_write(const ipc::Request& request, catalog::CatalogKeyStore& keys);
ipc::IpcMessage catalog_resave(const ipc::Request& request, catalog::CatalogKeyStore& keys);
ipc::IpcMessage catalog_merge(const ipc::Request& request, catalog::CatalogKeyStore& keys);
ipc::IpcMessage catalog_pack_wire(const ipc::Request& request, catalog::CatalogKeyStore& keys);
ipc::IpcMessage catalog_infer_mapper(const ipc::Request& request);
ipc::IpcMessage catalog_validate_rom(const ipc::Request& request);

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
