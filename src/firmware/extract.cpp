/*
 * Reads the firmware metadata record from the one UF2 page at kMetadataAddress and decodes
 * little-endian fields at fixed offsets: magic at 0, format version at 16, family at 18, model
 * text at 22 (32 bytes), version text at 54 (24 bytes), catalog address at 78 and catalog size at
 * 82. Any failed check gives no record.
 */
#include "firmware/extract.h"

#include "support/little_endian.h"
#include "support/log.h"
#include "support/utf8.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace quarvel::firmware {

namespace {

constexpr std::string_view kTarget = "quarvel_firmware::extract";
constexpr std::string_view kMagic{"QUARVELFWMETA\0\0\0", 16};

// The field's bytes up to its first NUL (or all of them), when they are UTF-8.
std::optional<std::string> text_field(const uf2::Page& page, std::size_t offset, std::size_t size) {
  std::string_view field(reinterpret_cast<const char*>(page.data()) + offset, size);
  // find returns npos when there is no NUL, and substr then keeps the whole field.
  field = field.substr(0, field.find('\0'));
  if (!is_valid_utf8(field)) return std::nullopt;
  return std::string(field);
}

}  // namespace

std::optional<FirmwareMetadata> extract_embedded_metadata(const uf2::Uf2File& image) {
  // The page flatten_pages would hold at this address, without flattening the whole image.
  std::optional<uf2::Page> page = uf2::page_at(image, kMetadataAddress);
  if (!page) return std::nullopt;
  // A page without the magic counts as carrying no record, with nothing logged.
  if (std::memcmp(page->data(), kMagic.data(), kMagic.size()) != 0) return std::nullopt;

  auto version = load_le<std::uint16_t>(page->data() + 16);
  if (version != kMetadataVersion) {
    log::event(
        log::Level::Warn, kTarget, "embedded metadata has unsupported format version",
        {{"version", static_cast<unsigned>(version)}, {"expected", static_cast<unsigned>(kMetadataVersion)}});
    return std::nullopt;
  }

  FirmwareMetadata metadata;
  metadata.family_id = load_le<std::uint32_t>(page->data() + 18);
  auto model = text_field(*page, 22, 32);
  // A text field that is not UTF-8 drops the whole record, without the log a wrong version gets.
  if (!model) return std::nullopt;
  auto firmware_version = text_field(*page, 54, 24);
  if (!firmware_version) return std::nullopt;
  metadata.model = std::move(*model);
  metadata.firmware_version = std::move(*firmware_version);
  metadata.composition.catalog_target_addr = load_le<std::uint32_t>(page->data() + 78);
  metadata.composition.max_catalog_size = load_le<std::uint32_t>(page->data() + 82);
  return metadata;
}

}  // namespace quarvel::firmware
