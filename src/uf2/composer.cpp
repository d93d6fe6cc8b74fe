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

std::uint32_t saturating_end(std::uint32_t start, std::uint64_t length) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{start} + length, 0xFFFFFFFF));
}

// Every firmware page must come back byte for byte, and the catalog's first page must be there.
std::expected<void, Uf2Error> check_pages(const Uf2File& firmware, const Uf2File& composed,
                                          std::size_t catalog_length, std::uint32_t catalog_addr) {
  PageMap before = flatten_pages(firmware);
  PageMap after = flatten_pages(composed);
  for (std::size_t i = 0; i < before.size(); ++i) {
    std::uint32_t address = before.addresses()[i];
    const Page* page = after.find(address);
    if (page == nullptr)
      return std::unexpected(failed(fmt::format("firmware page missing at {:#010x}", address)));
    if (*page != before.pages()[i])
      return std::unexpected(failed(fmt::format("firmware page corrupted at {:#010x}", address)));
  }
  if (catalog_length != 0 && after.find(catalog_addr) == nullptr)
    return std::unexpected(
        failed(fmt::format("catalog not found at expected address {:#010x}", catalog_addr)));
  return {};
}

}  // namespace

std::vector<Uf2Block> build_catalog_blocks(std::span<const std::byte> catalog, std::uint32_t flags,
                                           std::uint32_t target_addr, std::uint32_t family) {
  std::vector<Uf2Block> blocks;
  blocks.reserve((catalog.size() + kPageSize - 1) / kPageSize);
  for (std::size_t offset = 0, i = 0; offset < catalog.size(); offset += kPageSize, ++i) {
    std::size_t length = std::min(kPageSize, catalog.size() - offset);
    Uf2Block& block = blocks.emplace_back();
    block.flags = flags;
    // Modulo 2^32 by the unsigned arithmetic; a wrapped block is caught by the round trip.
    block.target_addr = static_cast<std::uint32_t>(target_addr + static_cast<std::uint32_t>(i * kPageSize));
    block.payload_size = static_cast<std::uint32_t>(kPageSize);
    block.family_id = family;
    std::memcpy(block.data.data(), catalog.data() + offset, length);
    std::memset(block.data.data() + length, 0xFF, kPageSize - length);
  }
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
  auto catalog_blocks =
      build_catalog_blocks(catalog, firmware.blocks.front().flags, rules.catalog_target_addr, family);

  auto [markers, others] = split_marker_blocks(firmware.blocks);
  others.insert(others.end(), catalog_blocks.begin(), catalog_blocks.end());
  std::stable_sort(others.begin(), others.end(),
                   [](const Uf2Block& a, const Uf2Block& b) { return a.target_addr < b.target_addr; });
  Uf2File composed;
  composed.blocks = std::move(markers);
  composed.blocks.insert(composed.blocks.end(), others.begin(), others.end());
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
  if (uf2_to_bytes(*parsed) != bytes)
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
