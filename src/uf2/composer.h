// Placing a ROM catalog into a firmware image as extra UF2 blocks, and proving the result: the
// composed image is encoded, parsed and checked again, and every firmware page must come back
// unchanged before the image is handed out. Works in memory only; nothing is written.
#pragma once

#include "uf2/file.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace quarvel::uf2 {

struct ComposeRules {
  std::uint32_t family_id;            // the family the firmware must have
  std::uint32_t catalog_target_addr;  // flash address of the catalog's first byte
  std::uint32_t max_catalog_size;     // bytes of flash reserved for the catalog
};

// The composed image: the firmware's marker blocks in their order, then the other firmware blocks
// and the catalog blocks sorted by address (firmware first among equal addresses), renumbered.
// Errors: IncompatibleFamily, CompositionFailed, OverCapacity, OffsetNotAligned, Overlap, in the
// order the checks run.
std::expected<Uf2File, Uf2Error> compose_uf2(const Uf2File& firmware, std::span<const std::byte> catalog,
                                             const ComposeRules& rules);

// One block per started 256 catalog bytes at target_addr + 256 * i (wrapping at 2^32); a short last
// slice is padded with 0xFF up to 256 bytes. block_no and num_blocks are left 0.
std::vector<Uf2Block> build_catalog_blocks(std::span<const std::byte> catalog, std::uint32_t flags,
                                           std::uint32_t target_addr, std::uint32_t family);

struct SplitBlocks {
  std::vector<Uf2Block> markers;
  std::vector<Uf2Block> others;
};
SplitBlocks split_marker_blocks(std::span<const Uf2Block> blocks);

// Numbers every family group 0..n-1 in list order, each block declaring its group's size; a
// marker block declares the largest non-marker group's size instead, when there is one.
void renumber_blocks(std::vector<Uf2Block>& blocks);

}  // namespace quarvel::uf2
