/*
 * Infers a ROM's mapper by trying, in order, a token in the file stem, an 8-byte tag in the
 * header, fixed bytes and ROM sizes, and finally the set of addresses written by 0x32 opcodes.
 * collect_write_addresses scans eight positions per step with candidate_bits and stops at 64
 * distinct addresses. decide_from_writes tests that set against ordered rules and then the
 * fallback table. Each answer carries its source and confidence, and content_result lowers High
 * for banked mappers on small ROMs. An empty inference means no rule matched. The generation
 * reader shares the token search.
 */
#include "catalog/infer.h"

#include "support/little_endian.h"
#include "support/unicode_case.h"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <initializer_list>

namespace quarvel::catalog {

namespace {

// The token search shared by the mapper and generation readers: only text from the first "_"
// on is searched, only each token's first occurrence counts, and it must be followed by the end,
// "." or "_".
template <class T, std::size_t N>
std::optional<T> find_token(std::string_view file_stem,
                            const std::array<std::pair<std::string_view, T>, N>& tokens) {
  // The stem is lowercased first, so tokens match in any case. The underscore stays in `rest`, so
  // a token may follow it directly: "Game_MSX2+" gives "_msx2+", "msx1" is absent, and "msx2+"
  // ends the text, giving Msx2Plus.
  std::string lowered = to_lower_unicode(file_stem);
  std::size_t underscore = lowered.find('_');
  if (underscore == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(lowered).substr(underscore);
  // Tokens are tried in table order, not text order: in "a_msx2_msx1" Msx1 wins because it is
  // listed first. In "a_msx1x" only the first "msx1" is looked at, and it is rejected.
  for (const auto& [token, value] : tokens) {
    std::size_t at = rest.find(token);
    if (at == std::string_view::npos) continue;
    std::size_t end = at + token.size();
    if (end == rest.size() || rest[end] == '.' || rest[end] == '_') return value;
  }
  return std::nullopt;
}

constexpr std::array<std::pair<std::string_view, MsxGen>, 4> kGenTokens = {{
    {"msx1", MsxGen::Msx1},
    {"msx2+", MsxGen::Msx2Plus},
    {"msx2", MsxGen::Msx2},
    {"turbor", MsxGen::TurboR},
}};

// Mapper tokens in id order.
constexpr auto kMapperTokenTable = [] {
  // Pairs token i with Mapper id i, so kMapperTokens must list kMapperCount tokens in id order.
  // When a stem holds several mapper tokens, the lowest id wins.
  std::array<std::pair<std::string_view, Mapper>, kMapperCount> out{};
  for (std::size_t i = 0; i < kMapperCount; ++i) out[i] = {kMapperTokens[i], static_cast<Mapper>(i)};
  return out;
}();

struct HeaderTag {
  std::string_view tag;
  Mapper mapper;
};

// Compared exactly, case included, with the 8 bytes at offset 16.
constexpr std::array<HeaderTag, 17> kHeaderTags = {{
    {"ASCII16X", Mapper::Ascii16Ex},
    {"ROM_16P0", Mapper::Plain0000},
    {"ROM_32P0", Mapper::Plain0000},
    {"ROM_48P0", Mapper::Plain0000},
    {"ROM_64P0", Mapper::Plain0000},
    {"ROM_16P1", Mapper::Plain4000},
    {"ROM_32P1", Mapper::Plain4000},
    {"ROM_48P1", Mapper::Plain4000},
    {"ROM_16P2", Mapper::Plain8000},
    {"ROM_32P2", Mapper::Plain8000},
    {"ROM_48P2", Mapper::Plain8000},
    {"ROM_AS16", Mapper::Ascii16},
    {"ROM_ASC8", Mapper::Ascii8},
    {"ROM_KON4", Mapper::Konami4},
    {"ROM_KON5", Mapper::Konami5},
    {"ROM_NE16", Mapper::Neo16},
    {"ROM_NEO8", Mapper::Neo8},
}};

struct FallbackRow {
  std::array<std::uint16_t, 4> addresses;
  std::uint8_t count;
  Mapper mapper;
};

// Read in this order by match_fallback_rules. Only the first `count` addresses of a row are
// checked; the unused slots are zero.
constexpr std::array<FallbackRow, 18> kFallbackRows = {{
    {{0x67F8, 0x6FF8, 0x77F8, 0x7FF8}, 4, Mapper::Ascii8},
    {{0x6400, 0x6A00, 0x7400, 0x7A00}, 4, Mapper::Ascii8},
    {{0x687F, 0x707F, 0x782F, 0x6400}, 4, Mapper::Ascii8},
    {{0x7001, 0x7002, 0x6850, 0x7805}, 4, Mapper::Ascii8},
    {{0x6432, 0x6C10, 0x6B5F}, 3, Mapper::Ascii8},
    {{0x6001, 0x7001, 0x6801}, 3, Mapper::Ascii8},
    {{0x6841, 0x7041, 0x7841}, 3, Mapper::Ascii8},
    {{0x6001, 0x7001, 0x6850}, 3, Mapper::Ascii8},
    {{0x6FF8, 0x7FF8, 0x77F8}, 3, Mapper::Ascii8},
    {{0x6001, 0x7001, 0x7002}, 3, Mapper::Ascii16},
    {{0x687F, 0x707F}, 2, Mapper::Ascii8},
    {{0x67CD}, 1, Mapper::Ascii8},
    {{0x6FFF}, 1, Mapper::Ascii8},
    {{0x735E}, 1, Mapper::Ascii8},
    {{0x7FF6}, 1, Mapper::Ascii16},
    {{0x77FF}, 1, Mapper::Ascii16},
    {{0x77F8}, 1, Mapper::Ascii16},
    {{0x67FF}, 1, Mapper::Ascii16},
}};

// Once this many distinct addresses are held, scanning stops, and later writes are never seen.
constexpr std::size_t kMaxWriteAddresses = 64;

bool has_ab(std::span<const std::uint8_t> rom, std::size_t at) {
  // False when the pair would run past the end, so callers need no length check.
  return at + 1 < rom.size() && rom[at] == 0x41 && rom[at + 1] == 0x42;
}

MapperInference answer(Mapper mapper, DetectionSource source, MapperConfidence confidence) {
  return {mapper, source, confidence};
}

// Banked mappers on a ROM that fits the unbanked 32 KiB window are less certain.
MapperInference content_result(Mapper mapper, MapperConfidence confidence, std::size_t length) {
  auto id = static_cast<std::uint8_t>(mapper);
  // Ids of the Mapper enum. For these, High becomes Medium when the ROM is at most 32768 bytes;
  // Medium and Low pass through.
  bool banked = (id >= 2 && id <= 8) || (id >= 15 && id <= 17);
  if (confidence == MapperConfidence::High && banked && length <= 32768)
    confidence = MapperConfidence::Medium;
  return answer(mapper, DetectionSource::ContentHeuristic, confidence);
}

// Eight positions at a time (bytes of a little-endian word): the high bit of byte k is set when
// position k holds the opcode and its operand's high byte lies in the window 0x40..0xBF (whose
// top two bits differ). Exact per byte, no carries between bytes, no branches, so dense and sparse
// opcodes cost the same pass.
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
constexpr std::uint64_t kLowBits = 0x7F7F7F7F7F7F7F7Full;

std::uint64_t load_word(const std::uint8_t* p) {
  return load_le<std::uint64_t>(p);
}

std::uint64_t candidate_bits(const std::uint8_t* at) {
  // The XOR turns each 0x32 byte into zero. In the next line, adding 0x7F to the low seven bits
  // sets bit 7 for any byte with a nonzero low part, and ORing x sets it for a byte whose top bit
  // is set. So after negation, only zero bytes keep bit 7. The sum is at most 0xFE, so nothing
  // carries into the next byte.
  const std::uint64_t x = load_word(at) ^ 0x3232323232323232ull;  // zero bytes where the opcode is
  const std::uint64_t opcode = ~(((x & kLowBits) + kLowBits) | x | kLowBits);
  // The word starting two bytes on, so its byte k is the operand high byte of the candidate at
  // position k; it reads up to at + 9.
  const std::uint64_t high = load_word(at + 2);
  // Shifting left by one lines bit 6 up with bit 7 of the same byte, and the neighbour's bit 7
  // lands in bit 0, which is masked off. So 0x60 is kept (0 and 1 differ), while 0xC0 and 0x3F are
  // dropped.
  const std::uint64_t window = (high ^ (high << 1)) & kHighBits;
  return opcode & window;
}

bool has_all(const WriteAddressSet& set, std::initializer_list<std::uint16_t> addresses) {
  return std::all_of(addresses.begin(), addresses.end(), [&](std::uint16_t a) { return set.contains(a); });
}

MapperInference decide_from_writes(std::span<const std::uint8_t> rom) {
  const std::size_t length = rom.size();
  // The rules below are tried in order and the first match wins: High rules, then Medium pairs,
  // then the Low single addresses, then the fallback table.
  WriteAddressSet set = collect_write_addresses(rom);
  auto has = [&](std::uint16_t a) { return set.contains(a); };
  using enum MapperConfidence;
  // KonamiUltimate is considered only above 1 MiB.
  if (length > 1048576 && has_all(set, {0x7FFE, 0x7FFF}))
    return content_result(Mapper::KonamiUltimate, High, length);
  if (has_all(set, {0x6000, 0x8000, 0xA000})) return content_result(Mapper::Konami4, High, length);
  if (has_all(set, {0x7000, 0x9000, 0xB000})) return content_result(Mapper::Konami5, High, length);
  if (has_all(set, {0x6000, 0x6800, 0x7000, 0x7800})) return content_result(Mapper::Ascii8, High, length);
  if (has(0x6000) && (has(0x7000) || has(0x77FF))) return content_result(Mapper::Ascii16, High, length);
  if (has_all(set, {0x6800, 0x7800})) return content_result(Mapper::Ascii8, Medium, length);
  if (has_all(set, {0x8000, 0xA000})) return content_result(Mapper::Konami4, Medium, length);
  if (has_all(set, {0x9000, 0xB000})) return content_result(Mapper::Konami5, Medium, length);
  if (has(0x6000) || has(0x7000)) return content_result(Mapper::Ascii16, Low, length);
  if (auto guess = match_fallback_rules(set)) return content_result(guess->mapper, guess->confidence, length);
  // No rule matched: an empty inference, like the early returns of infer_mapper.
  return {};
}

// The second cartridge header, at the start of the second 16 KiB page.
MapperInference second_header(std::span<const std::uint8_t> rom) {
  // A header at 0x4000 decides between the two plain mappers by bytes 0x4003 and 0x4005; without
  // one, the write analysis decides.
  if (has_ab(rom, 0x4000)) {
    bool high = rom[0x4003] >= 0x80 || rom[0x4005] >= 0x80;
    return content_result(high ? Mapper::Plain4000 : Mapper::Plain0000, MapperConfidence::High, rom.size());
  }
  return decide_from_writes(rom);
}

}  // namespace

WriteAddressSet collect_write_addresses(std::span<const std::uint8_t> rom) {
  WriteAddressSet set;
  set.reserve(kMaxWriteAddresses);
  // Scanning starts at position 16 and needs two operand bytes, so 19 bytes is the smallest ROM
  // that can yield anything; positions 0 to 15 are never examined.
  if (rom.size() < 19) return set;
  const std::uint8_t* base = rom.data();
  const std::size_t end = rom.size() - 2;  // an opcode needs its two operand bytes
  // Addresses already held, so a write repeated many times costs a bit test, not a hash lookup.
  std::bitset<0x8000> held;
  auto take = [&](std::size_t i) {
    auto address = load_le<std::uint16_t>(base + i + 1);
    // Both loops accept only high bytes 0x40 to 0xBF, so address − 0x4000 lies in 0 to 0x7FFF and
    // fits the bitset.
    if (held.test(address - 0x4000u)) return false;
    held.set(address - 0x4000u);
    set.insert(address);
    return set.size() == kMaxWriteAddresses;
  };
  // Every byte is a candidate opcode, operands included.
  std::size_t i = 16;
  // Eight positions per step while all eight and their operands are inside the ROM. The tail loop
  // handles the rest with the same test: for 30 bytes, end is 28, the word step covers 16 to 23,
  // and the tail covers 24 to 27.
  for (; i + 8 <= end; i += 8) {
    // bits &= bits − 1 clears the lowest set bit. countr_zero / 8 is the byte index, and the load
    // is little-endian, so positions are taken in ascending order.
    for (std::uint64_t bits = candidate_bits(base + i); bits != 0; bits &= bits - 1)
      if (take(i + static_cast<std::size_t>(std::countr_zero(bits)) / 8)) return set;
  }
  for (; i < end; ++i)
    if (base[i] == 0x32 && static_cast<std::uint8_t>(base[i + 2] - 0x40) < 0x80 && take(i)) return set;
  return set;
}

std::optional<Mapper> mapper_from_file_name(std::string_view file_stem) {
  return find_token(file_stem, kMapperTokenTable);
}

std::optional<MsxGen> msx_gen_from_file_name(std::string_view file_stem) {
  return find_token(file_stem, kGenTokens);
}

// The first row whose first `count` addresses are all in the set wins; three or more addresses
// give Medium, fewer give Low.
std::optional<MapperGuess> match_fallback_rules(const WriteAddressSet& writes) {
  for (const auto& row : kFallbackRows) {
    bool all = std::all_of(row.addresses.begin(), row.addresses.begin() + row.count,
                           [&](std::uint16_t a) { return writes.contains(a); });
    if (all)
      return MapperGuess{row.mapper, row.count >= 3 ? MapperConfidence::Medium : MapperConfidence::Low};
  }
  return std::nullopt;
}

MapperInference infer_mapper(std::span<const std::uint8_t> rom, std::optional<std::string_view> file_stem) {
  using enum MapperConfidence;
  // A file-name token decides before any content check, even for an empty ROM.
  if (file_stem) {
    if (auto mapper = mapper_from_file_name(*file_stem))
      return answer(*mapper, DetectionSource::FilenameSuffix, High);
  }
  const std::size_t length = rom.size();
  if (length < 24) return {};
  // The tag covers bytes 16 to 23, hence the length check above.
  std::string_view tag(reinterpret_cast<const char*>(rom.data()) + 16, 8);
  for (const auto& [text, mapper] : kHeaderTags)
    if (tag == text) return answer(mapper, DetectionSource::HeaderSignature, High);
  if (length < 8192) return {};
  // Checked on any length of at least 8192 bytes, before the multiple-of-8192 rule.
  if (rom[0] == 0xEB && ((rom[1] == 0x59 && rom[2] == 0x53) || (rom[1] == 0xFE && rom[2] == 0x90)))
    return content_result(Mapper::Disk, High, length);
  if (length % 8192 != 0) return {};

  const bool ab0 = has_ab(rom, 0);
  if ((length == 8192 || length == 16384 || length == 32768) && ab0) {
    // rom[3] or rom[5] above 0x3F gives Plain4000. Otherwise only 32 KiB looks for a second
    // header; 8 KiB and 16 KiB give an empty inference.
    if (rom[3] > 0x3F || rom[5] > 0x3F) return content_result(Mapper::Plain4000, High, length);
    if (length == 32768) return second_header(rom);
    return {};
  }
  // 32 KiB gets here only without the header at 0, so the ab0 branch below serves only 48 KiB and
  // 64 KiB.
  if (length == 32768 || length == 49152 || length == 65536) {
    if (ab0) return second_header(rom);
    if (has_ab(rom, 0x4000)) return content_result(Mapper::Plain0000, High, length);
    return decide_from_writes(rom);
  }
  // 8 KiB and 16 KiB without the header at 0 stop here empty. 24576 bytes and every larger
  // multiple, such as 40960, go to the write analysis.
  if (length < 24576) return {};
  return decide_from_writes(rom);
}

}  // namespace quarvel::catalog
