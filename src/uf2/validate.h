// Structural checks of a UF2 image. validate_uf2 never fails: it answers with findings, each with
// its kind, the values it names and a display text, in a fixed order; callers decide what a
// finding means (an issue, a refusal, a line of text).
#pragma once

#include "uf2/file.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quarvel::uf2 {

struct Uf2ValidateOptions {
  std::optional<std::uint32_t> expected_family;  // the family the image must carry
  bool check_payload_size = false;               // report payload sizes other than 256
  bool report_gaps = false;                      // report unmapped space between ranges
};

struct FamilyCount {
  std::uint32_t family;
  std::uint64_t blocks;
  friend bool operator==(const FamilyCount&, const FamilyCount&) = default;
};

// Block indices are positions in the file, from 0.
struct Uf2Finding {
  struct NoBlocks {
    friend bool operator==(const NoBlocks&, const NoBlocks&) = default;
  };
  struct UnexpectedPayloadSize {
    std::uint64_t block;
    std::uint32_t payload_size;
    friend bool operator==(const UnexpectedPayloadSize&, const UnexpectedPayloadSize&) = default;
  };
  struct BlockNoMismatch {
    std::uint64_t block;
    std::uint32_t block_no;
    std::uint64_t expected;  // the block's position in its family group
    friend bool operator==(const BlockNoMismatch&, const BlockNoMismatch&) = default;
  };
  struct NumBlocksMismatch {
    std::uint64_t block;
    std::uint32_t declared;
    std::uint64_t group_size;
    friend bool operator==(const NumBlocksMismatch&, const NumBlocksMismatch&) = default;
  };
  struct Overlap {
    std::uint64_t block;
    std::uint32_t block_no;
    std::uint32_t target_addr;
    std::uint32_t previous_end;
    friend bool operator==(const Overlap&, const Overlap&) = default;
  };
  struct InconsistentFamilyId {
    std::uint64_t block;
    std::uint32_t block_no;
    std::uint32_t family;
    std::uint32_t first_family;
    friend bool operator==(const InconsistentFamilyId&, const InconsistentFamilyId&) = default;
  };
  struct IncompatibleFamily {
    std::uint32_t expected;
    std::uint32_t found;
    friend bool operator==(const IncompatibleFamily&, const IncompatibleFamily&) = default;
  };
  struct Gap {
    std::uint32_t start;
    std::uint32_t end;
    friend bool operator==(const Gap&, const Gap&) = default;
  };
  struct MultiFamily {
    std::vector<FamilyCount> families;  // by block count descending, then family ascending
    friend bool operator==(const MultiFamily&, const MultiFamily&) = default;
  };
  // A marker group declaring the core family's block count, as some image tools write it.
  struct MarkerNumBlocksQuirk {
    std::uint64_t block;
    std::uint32_t marker_family;
    std::uint32_t declared;
    std::uint64_t group_size;
    friend bool operator==(const MarkerNumBlocksQuirk&, const MarkerNumBlocksQuirk&) = default;
  };

  enum class Kind : std::uint8_t {
    NoBlocks,
    UnexpectedPayloadSize,
    BlockNoMismatch,
    NumBlocksMismatch,
    Overlap,
    InconsistentFamilyId,
    IncompatibleFamily,
    Gap,
    MultiFamily,
    MarkerNumBlocksQuirk,
  };

  std::variant<NoBlocks, UnexpectedPayloadSize, BlockNoMismatch, NumBlocksMismatch, Overlap,
               InconsistentFamilyId, IncompatibleFamily, Gap, MultiFamily, MarkerNumBlocksQuirk>
      detail;

  Kind kind() const { return static_cast<Kind>(detail.index()); }
  std::string message() const;
  friend bool operator==(const Uf2Finding&, const Uf2Finding&) = default;
};

// Findings in this order: MultiFamily, the InconsistentFamilyId findings, the per-block findings
// family group by family group, overlaps and gaps in address order, IncompatibleFamily last. A
// file without blocks gives NoBlocks alone.
//
// Overlaps compare each range with the furthest end reached by all ranges before it (in address
// order), so a range hidden behind a short neighbour is still found.
std::vector<Uf2Finding> validate_uf2(const Uf2File& file, const Uf2ValidateOptions& options);

// The core family carried by the most blocks (marker blocks and blocks without a family do not
// count); among equal counts the one seen first in the file. None when no block carries a core
// family.
std::optional<std::uint32_t> primary_family(const Uf2File& file);

}  // namespace quarvel::uf2
