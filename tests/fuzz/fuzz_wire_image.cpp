// Catalog wire-image parsing on arbitrary bytes. With the first byte's low bit set the input gets
// the magic in front, so the fuzzer reaches the entry records. What parses is built again; the
// rebuilt image has the size `packed_wire_size` says and parses to the same entries (names cut
// to what the header keeps, ROMs padded to 16).
#include "catalog/wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace {

using namespace quarvel::catalog;

constexpr char kMagic[] = "QUARVEL_ROM_CAT";  // with its terminating zero: 16 bytes

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::vector<std::uint8_t> image;
  if (data[0] & 1) image.assign(kMagic, kMagic + sizeof kMagic);
  image.insert(image.end(), data + 1, data + size);

  auto parsed = parse_wire_image(image);
  if (!parsed) {
    if (parsed.error().display().empty()) std::abort();
    return 0;
  }
  auto rebuilt = build_wire_image(*parsed);
  if (!rebuilt) {
    // Only an entry with an empty name and ROM, Generic8 and Msx1 (kept apart from the terminator
    // by bytes the reader does not look at) is refused.
    if (rebuilt.error().kind != CatalogErrorKind::EntryEndsList) std::abort();
    return 0;
  }
  if (rebuilt->size() != packed_wire_size(*parsed)) std::abort();
  auto again = parse_wire_image(*rebuilt);
  if (!again || again->size() != parsed->size()) std::abort();
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    const RomEntry& a = (*parsed)[i];
    const RomEntry& b = (*again)[i];
    if (b.name != wire_name(a.name) || b.mapper != a.mapper || b.msx_gen != a.msx_gen) std::abort();
    if (b.rom.size() != padded_rom_size(a.rom.size())) std::abort();
    if (!a.rom.empty() && std::memcmp(a.rom.data(), b.rom.data(), a.rom.size()) != 0) std::abort();
  }
  return 0;
}
