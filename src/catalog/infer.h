// Which memory mapper an MSX ROM image needs, and which MSX generation its file name names.
// Pure functions: no state, no I/O, no logging; every input gets an answer.
#pragma once

#include "catalog/kinds.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

namespace quarvel::catalog {

// The stem is the file name without its last extension ("Foo_konami4" for "Foo_konami4.rom").
MapperInference infer_mapper(std::span<const std::uint8_t> rom, std::optional<std::string_view> file_stem);

// The first mapper token found after the stem's first "_", followed by the end, "." or "_".
std::optional<Mapper> mapper_from_file_name(std::string_view file_stem);
// The same search over "msx1", "msx2+", "msx2" and "turbor".
std::optional<MsxGen> msx_gen_from_file_name(std::string_view file_stem);

struct MapperGuess {
  Mapper mapper;
  MapperConfidence confidence;
};

// The distinct addresses written by "LD (nn),A" in the banked window, the first 64 found.
using WriteAddressSet = std::unordered_set<std::uint16_t>;

// The first 64 distinct addresses in 0x4000..0xBFFF that "LD (nn),A" opcodes name, at offsets 16
// to L - 3, every byte taken as a possible opcode (operand bytes included).
WriteAddressSet collect_write_addresses(std::span<const std::uint8_t> rom);

// Rarer bank-switch address patterns, tried after the main rules.
std::optional<MapperGuess> match_fallback_rules(const WriteAddressSet& writes);

}  // namespace quarvel::catalog
