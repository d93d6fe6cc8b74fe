// Sealed catalog opening and body decoding with a fixed test key. The first byte picks the form:
// the input as a whole sealed file (header checks and authentication), or the input as a body
// sealed here under the test key, so decoding is reached through the loader's own path; a sealed
// body with one changed byte must then be refused.
#include "catalog/sealed.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using namespace quarvel::catalog;

const CatalogKey& test_key() {
  static const CatalogKey key(CatalogKey::Bytes{0x4f, 0x1c, 0x8a, 0x2e, 0x9b, 0x7d, 0x3c, 0x6a});
  return key;
}

// Fixed salt and nonce: the same input seals to the same bytes, so findings replay.
std::expected<void, std::string> fixed_random(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return {};
}

bool same(const RomEntry& a, const RomEntry& b) {
  return a.name == b.name && a.mapper == b.mapper && a.msx_gen == b.msx_gen && a.homebrew == b.homebrew &&
         a.bios == b.bios && a.sha256 == b.sha256 && a.rom == b.rom && a.source_path == b.source_path &&
         a.mapper_confidence == b.mapper_confidence;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t mode = data[0];
  const std::uint16_t flip_at = static_cast<std::uint16_t>(data[1] | (data[2] << 8));
  std::span<const std::uint8_t> rest(data + 3, size - 3);

  if ((mode & 1) == 0) {
    auto loaded = load_catalog_bytes({rest.begin(), rest.end()}, test_key());
    if (!loaded && loaded.error().display().empty()) std::abort();
    return 0;
  }

  auto sealed = seal_catalog(rest, test_key(), fixed_random);
  if (!sealed || sealed->size() != rest.size() + kSealedHeaderSize + kSealedTagSize) std::abort();
  auto loaded = load_catalog_bytes(*sealed, test_key());
  if (loaded) {
    // What decodes encodes again to a body that decodes to the same entries.
    auto again = decode_catalog_body(encode_catalog_body(*loaded));
    if (!again || again->size() != loaded->size()) std::abort();
    for (std::size_t i = 0; i < loaded->size(); ++i)
      if (!same((*loaded)[i], (*again)[i])) std::abort();
  } else if (loaded.error().kind != CatalogErrorKind::CorruptBody) {
    std::abort();  // a body sealed with the right key always opens
  }

  // Any changed byte past the key id fails before the body is looked at.
  std::vector<std::uint8_t> changed = *sealed;
  std::size_t at = 11 + flip_at % (changed.size() - 11);
  changed[at] ^= static_cast<std::uint8_t>(mode | 1);
  auto refused = open_sealed_catalog(changed, test_key());
  if (refused || refused.error().kind != CatalogErrorKind::AuthFailed) std::abort();
  return 0;
}
