// The 256-byte metadata record a firmware image may carry at flash address 0x10FFFF00 (the last
// page below 0x11000000): the family and model it is built for, its version text, and where and
// how large its ROM catalog may be.
#pragma once

#include "uf2/file.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quarvel::firmware {

inline constexpr std::uint32_t kMetadataAddress = 0x10FFFF00;
inline constexpr std::uint16_t kMetadataVersion = 1;

struct MetadataComposition {
  std::uint32_t catalog_target_addr = 0;
  std::uint32_t max_catalog_size = 0;
  friend bool operator==(const MetadataComposition&, const MetadataComposition&) = default;
};

struct FirmwareMetadata {
  std::string model;
  std::string firmware_version;
  MetadataComposition composition;
  std::uint32_t family_id = 0;
  friend bool operator==(const FirmwareMetadata&, const FirmwareMetadata&) = default;
};

// The record of the page at exactly kMetadataAddress (the last block there wins). None when there
// is no such page, its magic differs, its version is not 1 (logged at WARN) or its model or version
// text is not UTF-8.
std::optional<FirmwareMetadata> extract_embedded_metadata(const uf2::Uf2File& image);

}  // namespace quarvel::firmware
