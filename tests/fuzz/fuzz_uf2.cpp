// UF2 reading, validation, flattening and composition on arbitrary input. The first byte picks
// the form: raw file bytes, or compact block records (six words and a data seed each) that get
// their magic words, so the fuzzer reaches the checks behind the magic test.
#include "uf2/composer.h"
#include "uf2/file.h"
#include "uf2/validate.h"

#include "support/log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace {

using namespace quarvel::uf2;

std::uint32_t word(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::vector<std::byte> blocks_from_records(std::span<const std::uint8_t> in) {
  constexpr std::size_t kRecord = 25;
  Uf2File file;
  for (std::size_t off = 0; off + kRecord <= in.size() && file.blocks.size() < 4096; off += kRecord) {
    Uf2Block b;
    const std::uint8_t* r = in.data() + off;
    // Keep the fields in ranges where the interesting cases live.
    b.flags = (r[0] & 1) ? kFlagFamilyIdPresent : (r[0] & 2 ? 0 : word(r));
    b.target_addr = word(r + 4);
    b.payload_size = (r[8] & 0x80) ? word(r + 8) : 256;
    b.block_no = word(r + 12) & 0xFF;
    b.num_blocks = word(r + 16) & 0xFF;
    b.family_id = 0xE48BFF56 + (r[20] % 8);
    b.data.fill(std::byte{r[24]});
    file.blocks.push_back(b);
  }
  return uf2_to_bytes(file);
}

}  // namespace

// Findings are logged on some paths; the fuzzer wants no output per input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quarvel::log::init_filter("off");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 13) return 0;
  std::span<const std::uint8_t> rest(data + 13, size - 13);
  std::vector<std::byte> bytes;
  if (data[0] & 1) {
    bytes = blocks_from_records(rest);
  } else {
    bytes.assign(reinterpret_cast<const std::byte*>(rest.data()),
                 reinterpret_cast<const std::byte*>(rest.data()) + rest.size());
  }

  auto parsed = parse_uf2_bytes(bytes);
  if (!parsed) {
    if (parsed.error().message().empty()) std::abort();
    return 0;
  }
  // Reading and encoding give back the same bytes.
  if (uf2_to_bytes(*parsed) != bytes) std::abort();

  for (int options = 0; options < 8; ++options) {
    Uf2ValidateOptions o{(options & 1) ? std::optional<std::uint32_t>(word(data + 1)) : std::nullopt,
                         (options & 2) != 0, (options & 4) != 0};
    auto findings = validate_uf2(*parsed, o);
    if (parsed->blocks.empty() && findings.size() != 1) std::abort();
    for (const auto& f : findings)
      if (f.message().empty()) std::abort();
  }
  (void)primary_family(*parsed);
  auto range = uf2_address_range(*parsed);
  if (range && range->start > range->end) std::abort();
  PageMap pages = flatten_pages(*parsed);
  if (pages.size() > parsed->blocks.size()) std::abort();

  ComposeRules rules{word(data + 1), word(data + 5) & ~0xFFFu, word(data + 9) & 0xFFFF};
  std::vector<std::byte> catalog(rules.max_catalog_size & 0x7FF, std::byte{0x5A});
  auto composed = compose_uf2(*parsed, catalog, rules);
  if (composed) {
    // A composed image keeps every firmware page.
    PageMap after = flatten_pages(*composed);
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const Page* page = after.find(pages.addresses()[i]);
      if (page == nullptr || *page != pages.pages()[i]) std::abort();
    }
  } else if (composed.error().message().empty()) {
    std::abort();
  }
  return 0;
}
