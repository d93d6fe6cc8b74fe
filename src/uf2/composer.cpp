#include "uf2/composer.h"

#include "support/log.h"
#include "uf2/validate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

namespace quarvel::uf2 {

namespace {

constexpr std::string_view kTarget = "quarvel_uf2::composer";

Uf2Error failed(std::string text) {
  return Uf2Error{Uf2Error::CompositionFailed{std::move(text)}};
}

// The display texts of the findings not dropped, joined by "; "; empty when none is left.
std::string remaining_findings(const std::vector<Uf2Finding>& findings,
                               std::initializer_list<Uf2Finding::Kind> dropped) {
  std::string text;
  for (const auto& finding : findings) {
    if (std::find(dropped.begin(), dropped.end(), finding.kind()) != dropped.end()) continue;
    if (!text.empty()) text += "; ";
    text += finding.message();
  }
  return text;
}

std::size_t catalog_block_count(std::span<const std::byte> catalog) {
  return (catalog.size() + kPageSize - 1) / kPageSize;
}

// The i-th catalog block: 256 catalog bytes (0xFF after a short last slice), zeros after them.
void fill_catalog_block(Uf2Block& block, std::span<const std::byte> catalog, std::size_t i,
                        std::uint32_t flags, std::uint32_t target_addr, std::uint32_t family) {
  std::size_t offset = i * kPageSize;
  std::size_t length = std::min(kPageSize, catalog.size() - offset);
  block = Uf2Block{};
  block.flags = flags;
  // Modulo 2^32 by the unsigned arithmetic; a wrapped block is caught by the round trip.
  block.target_addr = static_cast<std::uint32_t>(target_addr + static_cast<std::uint32_t>(offset));
  block.payload_size = static_cast<std::uint32_t>(kPageSize);
  block.family_id = family;
  std::memcpy(block.data.data(), catalog.data() + offset, length);
  std::memset(block.data.data() + length, 0xFF, kPageSize - length);
}

std::uint32_t saturating_end(std::uint32_t start, std::uint64_t length) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{start} + length, 0xFFFFFFFF));
}

// Every firmware page must come back byte for byte, and the catalog's first page must be there.
// The composed pages are looked up through a sorted index of its blocks (the last block of an
// address makes its page, as in flatten_pages) rather than copied into a second page map.
std::expected<void, Uf2Error> check_pages(const Uf2File& firmware, const Uf2File& composed,
                                          std::size_t catalog_length, std::uint32_t catalog_addr) {
  struct Entry {
    std::uint32_t address;
    std::uint32_t block;
  };
  std::vector<Entry> index;
  index.reserve(composed.blocks.size());
  for (std::size_t i = 0; i < composed.blocks.size(); ++i)
    index.push_back({composed.blocks[i].target_addr, static_cast<std::uint32_t>(i)});
  auto by_address = [](const Entry& a, const Entry& b) { return a.address < b.address; };
  if (!std::is_sorted(index.begin(), index.end(), by_address))
    std::stable_sort(index.begin(), index.end(), by_address);
  // The page under `address`: the last block with that address.
  auto find = [&](std::uint32_t address) -> const Uf2Block* {
    auto it = std::upper_bound(index.begin(), index.end(), Entry{address, 0}, by_address);
    if (it == index.begin() || std::prev(it)->address != address) return nullptr;
    return &composed.blocks[std::prev(it)->block];
  };

  PageMap before = flatten_pages(firmware);
  for (std::size_t i = 0; i < before.size(); ++i) {
    std::uint32_t address = before.addresses()[i];
    const Uf2Block* block = find(address);
    if (block == nullptr)
      return std::unexpected(failed(fmt::format("firmware page missing at {:#010x}", address)));
    const Page& page = before.pages()[i];
    std::size_t used = block->used_payload();
    bool same = std::memcmp(page.data(), block->data.data(), used) == 0 &&
                std::all_of(page.begin() + used, page.end(), [](std::byte b) { return b == std::byte{0}; });
    if (!same) return std::unexpected(failed(fmt::format("firmware page corrupted at {:#010x}", address)));
  }
  if (catalog_length != 0 && find(catalog_addr) == nullptr)
    return std::unexpected(
        failed(fmt::format("catalog not found at expected address {:#010x}", catalog_addr)));
  return {};
}

// Whether encoding the blocks gives exactly these bytes, one block at a time.
bool encodes_to(const Uf2File& file, std::span<const std::byte> bytes) {
  if (bytes.size() != file.blocks.size() * kBlockSize) return false;
  for (std::size_t i = 0; i < file.blocks.size(); ++i) {
    auto block = encode_uf2_block(file.blocks[i]);
    if (std::memcmp(block.data(), bytes.data() + i * kBlockSize, kBlockSize) != 0) return false;
  }
  return true;
}

}  // namespace

std::vector<Uf2Block> build_catalog_blocks(std::span<const std::byte> catalog, std::uint32_t flags,
                                           std::uint32_t target_addr, std::uint32_t family) {
  std::vector<Uf2Block> blocks(catalog_block_count(catalog));
  for (std::size_t i = 0; i < blocks.size(); ++i)
    fill_catalog_block(blocks[i], catalog, i, flags, target_addr, family);
  return blocks;
}

SplitBlocks split_marker_blocks(std::span<const Uf2Block> blocks) {
  SplitBlocks split;
  split.others.reserve(blocks.size());
  for (const auto& block : blocks) (block.is_marker() ? split.markers : split.others).push_back(block);
  return split;
}

void renumber_blocks(std::vector<Uf2Block>& blocks) {
  // Key: the family with a bit above it, or 0 for the blocks without a family.
  auto key = [](const Uf2Block& b) {
    return b.carries_family() ? ((std::uint64_t{1} << 32) | b.family_id) : std::uint64_t{0};
  };
  std::unordered_map<std::uint64_t, std::uint32_t> counts;
  for (const auto& block : blocks) ++counts[key(block)];
  std::uint32_t core_max = 0;
  for (const auto& [k, count] : counts) {
    bool marker = k != 0 && is_marker_family(static_cast<std::uint32_t>(k));
    if (!marker) core_max = std::max(core_max, count);
  }
  std::unordered_map<std::uint64_t, std::uint32_t> next;
  for (auto& block : blocks) {
    std::uint64_t k = key(block);
    block.block_no = next[k]++;
    block.num_blocks = block.is_marker() && core_max != 0 ? core_max : counts[k];
  }
}

std::expected<Uf2File, Uf2Error> compose_uf2(const Uf2File& firmware, std::span<const std::byte> catalog,
                                             const ComposeRules& rules) {
  std::optional<std::uint32_t> primary = primary_family(firmware);
  if (primary && *primary != rules.family_id)
    return std::unexpected(Uf2Error{Uf2Error::IncompatibleFamily{rules.family_id, *primary}});

  // The family and the marker-count pattern are judged elsewhere (above, and by the marker rule).
  using K = Uf2Finding::Kind;
  auto structure = validate_uf2(firmware, {rules.family_id, true, false});
  if (std::string text =
          remaining_findings(structure, {K::IncompatibleFamily, K::MultiFamily, K::MarkerNumBlocksQuirk});
      !text.empty())
    return std::unexpected(failed(std::move(text)));

  if (catalog.size() > rules.max_catalog_size)
    return std::unexpected(Uf2Error{Uf2Error::OverCapacity{catalog.size(), rules.max_catalog_size}});
  if (rules.catalog_target_addr % 4096 != 0)
    return std::unexpected(Uf2Error{Uf2Error::OffsetNotAligned{rules.catalog_target_addr}});

  // The whole reserved region counts, not only what this catalog fills.
  std::uint32_t region_start = rules.catalog_target_addr;
  std::uint32_t region_end = saturating_end(region_start, rules.max_catalog_size);
  for (const auto& block : firmware.blocks) {
    std::uint32_t end = saturating_end(block.target_addr, kPageSize);
    if (block.target_addr < region_end && region_start < end)
      return std::unexpected(Uf2Error{Uf2Error::Overlap{block.target_addr}});
  }

  std::uint32_t family = primary.value_or(rules.family_id);
  const std::uint32_t flags = firmware.blocks.front().flags;
  const std::size_t catalog_blocks = catalog_block_count(catalog);

  // Marker blocks first in their order, then the other firmware blocks and the catalog blocks by
  // address; firmware blocks stay before catalog blocks at equal addresses. Positions are sorted,
  // not the 500-byte blocks, and catalog blocks are made in place.
  struct Slot {
    std::uint32_t address;
    std::uint32_t index;  // a firmware block index, or firmware size + catalog block number
  };
  const std::size_t firmware_count = firmware.blocks.size();
  std::vector<Slot> slots;
  slots.reserve(firmware_count + catalog_blocks);
  Uf2File composed;
  composed.blocks.reserve(firmware_count + catalog_blocks);
  for (std::size_t i = 0; i < firmware_count; ++i) {
    const Uf2Block& block = firmware.blocks[i];
    if (block.is_marker())
      composed.blocks.push_back(block);
    else
      slots.push_back({block.target_addr, static_cast<std::uint32_t>(i)});
  }
  for (std::size_t i = 0; i < catalog_blocks; ++i)
    slots.push_back({static_cast<std::uint32_t>(rules.catalog_target_addr + i * kPageSize),
                     static_cast<std::uint32_t>(firmware_count + i)});
  auto by_address = [](const Slot& a, const Slot& b) { return a.address < b.address; };
  if (!std::is_sorted(slots.begin(), slots.end(), by_address))
    std::stable_sort(slots.begin(), slots.end(), by_address);
  for (const Slot& slot : slots) {
    if (slot.index < firmware_count) {
      composed.blocks.push_back(firmware.blocks[slot.index]);
    } else {
      fill_catalog_block(composed.blocks.emplace_back(), catalog, slot.index - firmware_count, flags,
                         rules.catalog_target_addr, family);
    }
  }
  renumber_blocks(composed.blocks);

  // Round trip: what would be written must parse back into a sound image ...
  std::vector<std::byte> bytes = uf2_to_bytes(composed);
  auto parsed = parse_uf2_bytes(bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto findings = validate_uf2(*parsed, {family, true, false});
  if (std::string text = remaining_findings(findings, {K::MultiFamily, K::MarkerNumBlocksQuirk});
      !text.empty())
    return std::unexpected(failed("round-trip validation failed: " + text));
  // ... encode to the same bytes again ...
  if (!encodes_to(*parsed, bytes))
    return std::unexpected(failed("round-trip serialization produced different bytes"));
  // ... and keep every firmware page intact.
  if (auto pages = check_pages(firmware, composed, catalog.size(), rules.catalog_target_addr); !pages)
    return std::unexpected(std::move(pages.error()));

  log::event(log::Level::Info, kTarget, "UF2 composition successful",
             {{"firmware_blocks", firmware.blocks.size()},
              {"catalog_bytes", catalog.size()},
              {"total_blocks", composed.blocks.size()},
              {"catalog_addr", rules.catalog_target_addr}});
  return composed;
}

}  // namespace quarvel::uf2
