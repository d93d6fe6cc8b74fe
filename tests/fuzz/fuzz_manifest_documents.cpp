// Reads arbitrary bytes as the index and as each kind of sub-manifest: nothing may crash, hang or
// leak; a failure always has a text with its place; an index that decodes can be checked, and its
// JSON must read back as the same index.
#include "manifest/documents.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quarvel::manifest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto index = decode_index(body)) {
    (void)validate_index(*index, "https://m.example/index.json");
    auto again = decode_index(to_json(*index).dump());
    if (!again || to_json(*again) != to_json(*index)) std::abort();
  } else if (index.error().find(" at line ") == std::string::npos) {
    std::abort();
  }
  for (auto kind : {ManifestKind::Firmware, ManifestKind::Catalog, ManifestKind::SdPack}) {
    auto entries = list_entries(body, kind);
    if (entries) {
      for (const auto& entry : *entries) (void)to_json(entry).dump();
    } else if (entries.error().find(" at line ") == std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
