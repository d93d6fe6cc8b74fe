/*
 * Checks a parsed UF2 file's structure and returns findings instead of failing. validate_uf2 first
 * groups the blocks by family key in order of first appearance. check_families reports mixed or
 * inconsistent families and sets quirks_silenced, which check_blocks then needs, so their order
 * matters. check_blocks compares block_no and num_blocks with each block's position and group
 * size. check_ranges reports overlapping and, optionally, gapped address ranges, and
 * check_expected_family compares the largest core group with the expected family. primary_family
 * separately picks the most frequent core family.
 */
#include "uf2/validate.h"

#include "support/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

namespace quarvel::uf2 {

namespace {

constexpr std::string_view kTarget = "quarvel_uf2::file";

// A group key: the family with a marker bit above it, or 0 for the blocks that carry no family.
using GroupKey = std::uint64_t;
// Keys of blocks that carry a family have bit 32 set, so a declared family of 0 becomes
// 0x1_0000_0000 and never collides with this key.
constexpr GroupKey kNoFamilyKey = 0;

GroupKey group_key(const Uf2Block& block) {
  return block.carries_family() ? ((std::uint64_t{1} << 32) | block.family_id) : kNoFamilyKey;
}

// size is the group's block count, and first_block is the file index of its first block.
struct Group {
  GroupKey key;
  std::uint64_t size = 0;
  std::uint64_t first_block = 0;

  bool has_family() const { return key != kNoFamilyKey; }
  std::uint32_t family() const { return static_cast<std::uint32_t>(key); }
  bool is_marker() const { return has_family() && is_marker_family(family()); }
  bool is_core() const { return has_family() && !is_marker_family(family()); }
};

// The family groups of a file, ordered by first appearance, and each block's group.
struct Grouping {
  std::vector<Group> groups;
  std::vector<std::uint32_t> group_of;  // per block
};

Grouping group_blocks(const std::vector<Uf2Block>& blocks) {
  Grouping out;
  out.group_of.resize(blocks.size());
  std::unordered_map<GroupKey, std::uint32_t> index;
  // Images rarely switch family between neighbouring blocks; the last lookup usually answers.
  GroupKey last_key = ~GroupKey{0};
  // last_key starts as all ones, which no real key (at most 0x1_FFFF_FFFF) equals, so the first
  // block always does a lookup.
  std::uint32_t last_group = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    GroupKey key = group_key(blocks[i]);
    if (key != last_key) {
      // A new key receives the next group number, while a returning key reuses its own. For
      // families A, B, A this gives groups 0, 1, 0.
      auto [it, inserted] = index.try_emplace(key, static_cast<std::uint32_t>(out.groups.size()));
      if (inserted) out.groups.push_back(Group{key, 0, i});
      last_key = key;
      last_group = it->second;
    }
    ++out.groups[last_group].size;
    out.group_of[i] = last_group;
  }
  return out;
}

// Block indices group by group, file order inside each group.
std::vector<std::uint32_t> blocks_by_group(const Grouping& grouping) {
  // Prefix sums give each group's start slot, then blocks are placed counting-sort style. For
  // group sizes 3 and 2 with blocks in groups 0,1,0,1,0, the order becomes 0,2,4,1,3.
  std::vector<std::uint64_t> next(grouping.groups.size());
  std::uint64_t offset = 0;
  for (std::size_t g = 0; g < grouping.groups.size(); ++g) {
    next[g] = offset;
    offset += grouping.groups[g].size;
  }
  std::vector<std::uint32_t> order(grouping.group_of.size());
  for (std::size_t i = 0; i < grouping.group_of.size(); ++i)
    order[next[grouping.group_of[i]]++] = static_cast<std::uint32_t>(i);
  return order;
}

void check_families(const Uf2File& file, const Grouping& grouping, std::vector<Uf2Finding>& out,
                    bool& quirks_silenced) {
  std::vector<const Group*> families;
  std::vector<const Group*> cores;
  for (const auto& group : grouping.groups) {
    if (!group.has_family()) continue;
    families.push_back(&group);
    if (group.is_core()) cores.push_back(&group);
  }

  bool multi = false;
  // With exactly one core family, marker groups are tolerated when each holds a single block. For
  // example, one RP2350 core group plus one ABSOLUTE block is not multi-family, and its quirks are
  // silenced.
  if (cores.size() == 1) {
    multi = std::any_of(families.begin(), families.end(),
                        [](const Group* g) { return g->is_marker() && g->size > 1; });
    // A single marker block beside one core family is the normal shape of a signed image.
    quirks_silenced = !multi;
  } else {
    // With zero or several core families, any two family-carrying groups count as multi-family.
    multi = families.size() >= 2;
  }
  if (multi) {
    Uf2Finding::MultiFamily finding;
    for (const Group* g : families) finding.families.push_back({g->family(), g->size});
    // The order is largest block count first, then ascending id among equal counts.
    std::sort(finding.families.begin(), finding.families.end(),
              [](const FamilyCount& a, const FamilyCount& b) {
                return a.blocks != b.blocks ? a.blocks > b.blocks : a.family < b.family;
              });
    out.push_back({std::move(finding)});
  }

  if (cores.size() >= 2) {
    // Each core group after the first is reported once, at its first block, against the first core
    // group's family.
    for (std::size_t c = 1; c < cores.size(); ++c) {
      const Uf2Block& first = file.blocks[cores[c]->first_block];
      out.push_back({Uf2Finding::InconsistentFamilyId{cores[c]->first_block, first.block_no,
                                                      cores[c]->family(), cores[0]->family()}});
    }
  }
}

void check_blocks(const Uf2File& file, const Grouping& grouping, const Uf2ValidateOptions& options,
                  bool quirks_silenced, std::vector<Uf2Finding>& out) {
  // core_max is the largest core group's size, or 0 when there is no core group.
  std::uint64_t core_max = 0;
  for (const auto& group : grouping.groups)
    if (group.is_core()) core_max = std::max(core_max, group.size);

  std::vector<std::uint32_t> order;
  // The order is built only when there are several groups. A single group is walked by file index,
  // so findings come out in group order either way.
  if (grouping.groups.size() > 1) order = blocks_by_group(grouping);
  std::vector<std::uint64_t> position(grouping.groups.size(), 0);
  for (std::size_t n = 0; n < file.blocks.size(); ++n) {
    std::uint32_t index = order.empty() ? static_cast<std::uint32_t>(n) : order[n];
    const Uf2Block& block = file.blocks[index];
    const Group& group = grouping.groups[grouping.group_of[index]];
    // i is the block's 0-based position within its own group, counted in file order. It is what
    // block_no must equal.
    std::uint64_t i = position[grouping.group_of[index]]++;

    if (options.check_payload_size && block.payload_size != kPageSize)
      out.push_back({Uf2Finding::UnexpectedPayloadSize{index, block.payload_size}});
    if (block.block_no != i) out.push_back({Uf2Finding::BlockNoMismatch{index, block.block_no, i}});
    if (block.num_blocks != group.size) {
      // A marker block that declares the largest core group's count is the known quirk, and it is
      // suppressed when quirks are silenced. For example, a core group of 100 blocks beside one
      // marker block declaring 100 gives no finding. Any other mismatch is a NumBlocksMismatch.
      if (group.is_marker() && core_max != 0 && block.num_blocks == core_max) {
        if (!quirks_silenced)
          out.push_back(
              {Uf2Finding::MarkerNumBlocksQuirk{index, group.family(), block.num_blocks, group.size}});
      } else {
        out.push_back({Uf2Finding::NumBlocksMismatch{index, block.num_blocks, group.size}});
      }
    }
  }
}

// validate_uf2 returns before this on an empty file, so ranges.front() always exists. Ends come
// from payload_end and saturate at 0xFFFFFFFF.
void check_ranges(const Uf2File& file, const Uf2ValidateOptions& options, std::vector<Uf2Finding>& out) {
  struct Range {
    std::uint32_t start;
    std::uint32_t end;
    std::uint32_t block;
  };
  std::vector<Range> ranges;
  ranges.reserve(file.blocks.size());
  for (std::size_t i = 0; i < file.blocks.size(); ++i)
    ranges.push_back(
        {file.blocks[i].target_addr, file.blocks[i].payload_end(), static_cast<std::uint32_t>(i)});
  auto by_start = [](const Range& a, const Range& b) { return a.start < b.start; };
  if (!std::is_sorted(ranges.begin(), ranges.end(), by_start))
    std::stable_sort(ranges.begin(), ranges.end(), by_start);

  // The furthest end so far, not just the neighbour's: a short range between two others must
  // not hide an overlap with a longer one before it.
  std::uint32_t reached = ranges.front().end;
  // Example: [0x000,0x400), [0x100,0x200) and [0x300,0x400). The third range overlaps because
  // reached is 0x400, even though its neighbour ends at 0x200.
  for (std::size_t k = 1; k < ranges.size(); ++k) {
    const Range& next = ranges[k];
    if (next.start < reached) {
      out.push_back({Uf2Finding::Overlap{next.block, file.blocks[next.block].block_no, next.start, reached}});
    } else if (next.start > reached && options.report_gaps) {
      out.push_back({Uf2Finding::Gap{reached, next.start}});
    }
    reached = std::max(reached, next.end);
  }
}

void check_expected_family(const Grouping& grouping, std::uint32_t expected, std::vector<Uf2Finding>& out) {
  // The largest core group; of equally large ones the one that appears later.
  const Group* largest = nullptr;
  for (const auto& group : grouping.groups)
    if (group.is_core() && (largest == nullptr || group.size >= largest->size)) largest = &group;
  // Without a core group there is nothing to compare, so only a warning is logged and no finding
  // is added.
  if (largest == nullptr) {
    log::event(log::Level::Warn, kTarget,
               fmt::format("expected family_id {:#010x} but no core family block found", expected));
    return;
  }
  if (largest->family() != expected)
    out.push_back({Uf2Finding::IncompatibleFamily{expected, largest->family()}});
}

// Renders the list as "0x... (n blocks)" entries separated by commas, in the order given.
std::string family_list_text(const std::vector<FamilyCount>& families) {
  std::string text;
  for (std::size_t i = 0; i < families.size(); ++i) {
    if (i) text += ", ";
    text += fmt::format("{:#010x} ({} blocks)", families[i].family, families[i].blocks);
  }
  return text;
}

}  // namespace

std::string Uf2Finding::message() const {
  struct Visitor {
    std::string operator()(const NoBlocks&) const { return "UF2 file contains no blocks"; }
    std::string operator()(const UnexpectedPayloadSize& f) const {
      return fmt::format("block {}: payload_size is {}, expected 256", f.block, f.payload_size);
    }
    std::string operator()(const BlockNoMismatch& f) const {
      return fmt::format("block {}: block_no is {}, expected {}", f.block, f.block_no, f.expected);
    }
    std::string operator()(const NumBlocksMismatch& f) const {
      return fmt::format("block {}: num_blocks declares {}, but file has {} block(s)", f.block, f.declared,
                         f.group_size);
    }
    std::string operator()(const Overlap& f) const {
      return fmt::format(
          "block {} (block_no {}): target_addr {:#010x} overlaps previous range ending at {:#010x}", f.block,
          f.block_no, f.target_addr, f.previous_end);
    }
    std::string operator()(const InconsistentFamilyId& f) const {
      return fmt::format("block {} (block_no {}): family_id {:#010x} differs from first block {:#010x}",
                         f.block, f.block_no, f.family, f.first_family);
    }
    std::string operator()(const IncompatibleFamily& f) const {
      return fmt::format("expected family_id {:#010x} but file has {:#010x}", f.expected, f.found);
    }
    std::string operator()(const Gap& f) const {
      return fmt::format("flash gap: no data mapped between {:#010x} and {:#010x} ({} bytes)", f.start, f.end,
                         f.end - f.start);
    }
    std::string operator()(const MultiFamily& f) const {
      return fmt::format("multi-family UF2: {}", family_list_text(f.families));
    }
    std::string operator()(const MarkerNumBlocksQuirk& f) const {
      return fmt::format(
          "block {}: marker family {:#010x} declares num_blocks={} but marker group has {} block(s) "
          "(picotool "
          "quirk \u2014 inherits core family count)",
          f.block, f.marker_family, f.declared, f.group_size);
    }
  };
  return std::visit(Visitor{}, detail);
}

std::vector<Uf2Finding> validate_uf2(const Uf2File& file, const Uf2ValidateOptions& options) {
  std::vector<Uf2Finding> out;
  if (file.blocks.empty()) {
    out.push_back({Uf2Finding::NoBlocks{}});
    return out;
  }
  Grouping grouping = group_blocks(file.blocks);
  bool quirks_silenced = false;
  check_families(file, grouping, out, quirks_silenced);
  check_blocks(file, grouping, options, quirks_silenced, out);
  check_ranges(file, options, out);
  if (options.expected_family) check_expected_family(grouping, *options.expected_family, out);
  return out;
}

// Only a strictly greater count replaces the best, so among equal counts the first family to
// appear wins.
std::optional<std::uint32_t> primary_family(const Uf2File& file) {
  // Count per core family in order of first appearance; the first of equal counts wins.
  std::vector<FamilyCount> counts;
  std::unordered_map<std::uint32_t, std::size_t> index;
  std::optional<std::uint32_t> last_family;
  std::size_t last_slot = 0;
  for (const auto& block : file.blocks) {
    if (!block.carries_family() || is_marker_family(block.family_id)) continue;
    // The comparison against the empty optional fails on the first block, which forces the first
    // lookup.
    if (block.family_id != last_family) {
      auto [it, inserted] = index.try_emplace(block.family_id, counts.size());
      if (inserted) counts.push_back({block.family_id, 0});
      last_family = block.family_id;
      last_slot = it->second;
    }
    ++counts[last_slot].blocks;
  }
  if (counts.empty()) return std::nullopt;
  const FamilyCount* best = &counts.front();
  for (const auto& c : counts)
    if (c.blocks > best->blocks) best = &c;
  return best->family;
}

}  // namespace quarvel::uf2
