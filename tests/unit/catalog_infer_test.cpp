/*
 * Checks how ROM kinds are named, parsed and inferred. The parsers turn a JSON value into a Mapper
 * or an MSX generation, with exact error texts. The Kinds test pins the numeric ids, the tokens
 * and the JSON spellings. The file-name rules pick a mapper or generation from a stem.
 * infer_mapper then applies its rules in order to an image, using images built with the Rom
 * helper. The write-address scan and the fallback table it feeds are checked on their own.
 */
#include "catalog/infer.h"
#include "catalog/kinds.h"
#include "ipc/payload_decoder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::catalog {
namespace {

using nlohmann::json;
using enum MapperConfidence;

// Lists the 18 mapper names in the order the unknown-variant error quotes them. Each name's
// position equals its id as checked in Kinds: Konami5 2, Konami4 3, KonamiUltimate 17.
constexpr std::string_view kMapperList =
    "one of `Generic8`, `Generic16`, `Konami5`, `Konami4`, `Ascii8`, `Ascii16`, `GameMaster2`, `FmPac`, "
    "`Ascii16Ex`, `RType`, `NextorRam`, `Disk`, `Plain0000`, `Plain4000`, `Plain8000`, `Neo16`, `Neo8`, "
    "`KonamiUltimate`";

// A name matches only in its exact spelling. The map form needs exactly one key, and that key's
// value must be null, which the errors call unit.
TEST(MapperFromValue, AcceptsTheNamesAndTheOneEntryMap) {
  // A case with a mapper expects success. A case without one expects failure, and its error text
  // must match character for character.
  struct Case {
    json value;
    std::optional<Mapper> mapper;
    std::string error;
  };
  // The lower-case, upper-case and leading-space rows show that no case folding or trimming
  // happens. A non-null value under a valid key fails with "expected unit" rather than being
  // ignored.
  const Case cases[] = {
      {"Konami4", Mapper::Konami4, ""},
      {"KonamiUltimate", Mapper::KonamiUltimate, ""},
      {json{{"Ascii16Ex", nullptr}}, Mapper::Ascii16Ex, ""},
      {"konami4", std::nullopt, fmt::format("unknown variant `konami4`, expected {}", kMapperList)},
      {"KONAMI4", std::nullopt, fmt::format("unknown variant `KONAMI4`, expected {}", kMapperList)},
      {" Konami4", std::nullopt, fmt::format("unknown variant ` Konami4`, expected {}", kMapperList)},
      {json{{"Ascii16Ex", 1}}, std::nullopt, "invalid type: integer `1`, expected unit"},
      {json{{"Ascii16Ex", json::object()}}, std::nullopt, "invalid type: map, expected unit"},
      {json::object(), std::nullopt, "invalid value: map, expected map with a single key"},
      {json{{"Ascii8", nullptr}, {"Ascii16", nullptr}}, std::nullopt,
       "invalid value: map, expected map with a single key"},
      {nullptr, std::nullopt, "invalid type: null, expected string or map"},
      {3, std::nullopt, "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : cases) {
    // The JSON dump labels any failure with the input that caused it.
    SCOPED_TRACE(c.value.dump());
    auto read = mapper_from_value(c.value);
    if (c.mapper) {
      // Prints the decoder's own message if a case meant to succeed fails.
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *c.mapper);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // Inside merge entries the map form's value may also be an empty map.
  auto lenient = merge_mapper_from_value(json{{"Konami4", json::object()}});
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(*lenient, Mapper::Konami4);
}

// The result is an error or an optional generation. JSON null succeeds with an absent generation,
// which is distinct from the Unknown variant. Unknown's enum value is 255, unlike its index 4
// checked below. Matching is case-sensitive, so "MSX2" fails.
TEST(MsxGenFromValue, NullIsAbsentAndUnknownIsByte255) {
  EXPECT_EQ(msx_gen_from_value(nullptr).value(), std::nullopt);
  EXPECT_EQ(msx_gen_from_value("Unknown").value(), MsxGen::Unknown);
  EXPECT_EQ(static_cast<int>(*msx_gen_from_value("Unknown").value()), 255);
  EXPECT_EQ(msx_gen_from_value("Msx2Plus").value(), MsxGen::Msx2Plus);
  EXPECT_EQ(msx_gen_from_value("MSX2").error(),
            "unknown variant `MSX2`, expected one of `Msx1`, `Msx2`, `Msx2Plus`, `TurboR`, `Unknown`");
}

// Three encodings are pinned here: the enum value (mapper id, generation byte), a dense generation
// index, and name strings. mapper_from_id accepts 0 to 17. Generation bytes accept 255 but not 4.
// Indexes accept 4 but not 5.
TEST(Kinds, NamesIdsAndIndexes) {
  EXPECT_EQ(static_cast<int>(Mapper::Konami5), 2);
  EXPECT_EQ(static_cast<int>(Mapper::Konami4), 3);
  EXPECT_EQ(mapper_name(Mapper::NextorRam), "NextorRam");
  // Tokens are indexed by mapper id and are the lower-case, underscored spelling the file-name
  // rules look for.
  EXPECT_EQ(kMapperTokens[static_cast<int>(Mapper::NextorRam)], "nextor_ram");
  EXPECT_EQ(msx_gen_name(MsxGen::Unknown), "Unknown");
  EXPECT_EQ(confidence_name(MapperConfidence::Unknown), "Unknown");
  // The display name is capitalized and the JSON spelling is lower-case, for the same variant.
  EXPECT_EQ(confidence_json(MapperConfidence::Unknown), "unknown");
  EXPECT_EQ(detection_source_json(DetectionSource::KnownRomSha), "knownRomSha");
  EXPECT_EQ(mapper_from_id(17), Mapper::KonamiUltimate);
  EXPECT_EQ(mapper_from_id(18), std::nullopt);
  EXPECT_EQ(msx_gen_from_byte(255), MsxGen::Unknown);
  EXPECT_EQ(msx_gen_from_byte(4), std::nullopt);
  EXPECT_EQ(msx_gen_index(MsxGen::Unknown), 4);
  EXPECT_EQ(msx_gen_from_index(4), MsxGen::Unknown);
  EXPECT_EQ(msx_gen_from_index(5), std::nullopt);
}

// The rows show that case is ignored. The token must lie after the first underscore. Text just
// before it does not matter ("superdisk", "my_game-konami4"). A token followed by a letter fails,
// and no later occurrence is tried ("konami4x_konami4"). A following '.', '_' or the end is
// accepted. The longer "ascii16ex" wins over "ascii16".
TEST(FileNameTokens, OnlyTheFirstOccurrenceAfterTheFirstUnderscoreCounts) {
  const std::pair<std::string_view, std::optional<Mapper>> mappers[] = {
      {"Game_Konami4", Mapper::Konami4},
      {"konami4_game", std::nullopt},
      {"nextor_ram", std::nullopt},
      {"game_nextor_ram", Mapper::NextorRam},
      {"game_konami4x", std::nullopt},
      {"game_konami4x_konami4", std::nullopt},
      {"game_konami5.v2", Mapper::Konami5},
      {"my_game-konami4", Mapper::Konami4},
      {"x_superdisk", Mapper::Disk},
      {"game_ascii16ex", Mapper::Ascii16Ex},
      {"game_ascii16", Mapper::Ascii16},
      {"game_\u212Aonami4", Mapper::Konami4},  // KELVIN SIGN lower-cases to "k"
      {"game", std::nullopt},
  };
  for (const auto& [stem, mapper] : mappers) {
    SCOPED_TRACE(stem);
    EXPECT_EQ(mapper_from_file_name(stem), mapper);
  }
  // "msx2+" is its own token, so "msx2plus" fails: the letter after "msx2" rejects it.
  const std::pair<std::string_view, std::optional<MsxGen>> gens[] = {
      {"game_msx2+", MsxGen::Msx2Plus},   {"game_msx2", MsxGen::Msx2}, {"game_msx2plus", std::nullopt},
      {"game_turbor_fm", MsxGen::TurboR}, {"msx1_game", std::nullopt}, {"Game_MSX1.v1", MsxGen::Msx1},
  };
  for (const auto& [stem, gen] : gens) {
    SCOPED_TRACE(stem);
    EXPECT_EQ(msx_gen_from_file_name(stem), gen);
  }
}

// ---- Image fixtures ---------------------------------------------------------------------------

struct Rom {
  // The image being built. Every helper writes in place and returns *this so calls chain.
  std::vector<std::uint8_t> bytes;

  // Zero-filled by default, so an image with no helpers has no header, tag or write opcodes.
  explicit Rom(std::size_t size, std::uint8_t fill = 0) : bytes(size, fill) {}
  // Writes "AB" followed by INIT and STATEMENT as little-endian words. For example, init 0x4010
  // stores 0x10 then 0x40. The caller must leave six bytes of room at `at`.
  Rom& ab(std::size_t at, std::uint16_t init, std::uint16_t statement = 0) {
    bytes[at] = 'A';
    bytes[at + 1] = 'B';
    bytes[at + 2] = init & 0xFF;
    bytes[at + 3] = init >> 8;
    bytes[at + 4] = statement & 0xFF;
    bytes[at + 5] = statement >> 8;
    return *this;
  }
  // Copies the text without a terminator. The caller keeps at + size within the image.
  Rom& text(std::size_t at, std::string_view s) {
    std::memcpy(bytes.data() + at, s.data(), s.size());
    return *this;
  }
  Rom& raw(std::size_t at, std::initializer_list<std::uint8_t> values) {
    std::copy(values.begin(), values.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return *this;
  }
  // "LD (address),A" at `at`.
  Rom& write_to(std::size_t at, std::uint16_t address) {
    // For example, address 0x6000 becomes the bytes 0x32, 0x00, 0x60.
    return raw(at,
               {0x32, static_cast<std::uint8_t>(address & 0xFF), static_cast<std::uint8_t>(address >> 8)});
  }
  // Lays the writes out as back-to-back three-byte instructions. The default start, 0x100, is past
  // the first 16 bytes that the scan skips.
  Rom& writes(std::initializer_list<std::uint16_t> addresses, std::size_t from = 0x100) {
    for (auto a : addresses) {
      write_to(from, a);
      from += 3;
    }
    return *this;
  }
};

// Builds the expected result for any rule that decides from the image's content rather than its
// name or tag.
MapperInference content(Mapper m, MapperConfidence c) {
  return {m, DetectionSource::ContentHeuristic, c};
}
// A default inference, which is what infer_mapper returns when no rule decides.
const MapperInference kUnknown{};

// Case order follows rule order. The file name beats even the length test. Fewer than 24 bytes
// decide nothing. A tag at offset 16 decides at High. A boot sector is checked before the rule
// that wants a multiple of 8 KiB. Header rules come before write statistics. Konami4 statistics
// give Medium on 32 KiB and High on the larger 48 KiB and 128 KiB images.
TEST(InferMapper, RulesInOrder) {
  struct Case {
    std::string label;
    Rom rom;
    std::optional<std::string_view> stem;
    MapperInference expected;
  };
  // Fills the scan's 64-address limit with 0x4100 to 0x413F first. The decisive Konami4 writes at
  // 0x400 are then never collected, so the image stays unknown.
  Rom many_writes(131072);
  for (std::uint16_t k = 0; k < 64; ++k)
    many_writes.write_to(0x100 + 3 * k, static_cast<std::uint16_t>(0x4100 + k));
  many_writes.writes({0x6000, 0x8000, 0xA000}, 0x400);

  // In the scan edge rows, an opcode at offset 15 lies in the skipped header area. An opcode at
  // L-2 lacks its second operand byte. Addresses 0xC000 and 0x3FFF fall outside the 0x4000 to
  // 0xBFFF window.
  const Case cases[] = {
      {"file name wins before any length test",
       Rom(0),
       "Game_Konami4",
       {Mapper::Konami4, DetectionSource::FilenameSuffix, High}},
      {"23 bytes", Rom(23), std::nullopt, kUnknown},
      {"tag in 24 bytes",
       Rom(24).text(16, "ROM_KON4"),
       std::nullopt,
       {Mapper::Konami4, DetectionSource::HeaderSignature, High}},
      {"tags are not downgraded",
       Rom(32768).text(16, "ROM_AS16"),
       std::nullopt,
       {Mapper::Ascii16, DetectionSource::HeaderSignature, High}},
      {"ROM_64P1 is no tag", Rom(24).text(16, "ROM_64P1"), std::nullopt, kUnknown},
      {"boot sector before the 8 KiB multiple rule", Rom(9000).raw(0, {0xEB, 0xFE, 0x90}), std::nullopt,
       content(Mapper::Disk, High)},
      {"boot sector YS", Rom(8192).raw(0, {0xEB, 0x59, 0x53}), std::nullopt, content(Mapper::Disk, High)},
      {"9000 bytes", Rom(9000), std::nullopt, kUnknown},
      {"16 KiB with INIT at 0x4010", Rom(16384).ab(0, 0x4010), std::nullopt,
       content(Mapper::Plain4000, High)},
      {"16 KiB with INIT and STATEMENT 0", Rom(16384).ab(0, 0), std::nullopt, kUnknown},
      {"32 KiB, second header at 0x8010", Rom(32768).ab(0, 0).ab(0x4000, 0x8010), std::nullopt,
       content(Mapper::Plain4000, High)},
      {"32 KiB, second header at 0x4010", Rom(32768).ab(0, 0).ab(0x4000, 0x4010), std::nullopt,
       content(Mapper::Plain0000, High)},
      {"64 KiB with a header only at 0x4000", Rom(65536).ab(0x4000, 0x4010), std::nullopt,
       content(Mapper::Plain0000, High)},
      {"48 KiB with a header only at 0: statistics", Rom(49152).ab(0, 0).writes({0x6000, 0x8000, 0xA000}),
       std::nullopt, content(Mapper::Konami4, High)},
      {"32 KiB Konami4 writes are downgraded", Rom(32768).writes({0x6000, 0x8000, 0xA000}), std::nullopt,
       content(Mapper::Konami4, Medium)},
      {"128 KiB Konami4 writes", Rom(131072).writes({0x6000, 0x8000, 0xA000}), std::nullopt,
       content(Mapper::Konami4, High)},
      {"Konami5", Rom(131072).writes({0x7000, 0x9000, 0xB000}), std::nullopt, content(Mapper::Konami5, High)},
      {"Ascii8", Rom(131072).writes({0x6000, 0x6800, 0x7000, 0x7800}), std::nullopt,
       content(Mapper::Ascii8, High)},
      {"Ascii16 with 0x77FF", Rom(65536).writes({0x6000, 0x77FF}), std::nullopt,
       content(Mapper::Ascii16, High)},
      {"Ascii8 medium", Rom(131072).writes({0x6800, 0x7800}), std::nullopt, content(Mapper::Ascii8, Medium)},
      {"Konami4 medium", Rom(131072).writes({0x8000, 0xA000}), std::nullopt,
       content(Mapper::Konami4, Medium)},
      {"Konami5 medium", Rom(131072).writes({0x9000, 0xB000}), std::nullopt,
       content(Mapper::Konami5, Medium)},
      {"Ascii16 low", Rom(131072).writes({0x7000}), std::nullopt, content(Mapper::Ascii16, Low)},
      {"only 0x77FF: fallback row", Rom(131072).writes({0x77FF}), std::nullopt,
       content(Mapper::Ascii16, Low)},
      {"fallback row of four", Rom(131072).writes({0x67F8, 0x6FF8, 0x77F8, 0x7FF8}), std::nullopt,
       content(Mapper::Ascii8, Medium)},
      {"KonamiUltimate needs more than 1 MiB", Rom(1048576 + 8192).writes({0x7FFE, 0x7FFF}), std::nullopt,
       content(Mapper::KonamiUltimate, High)},
      {"no writes at all", Rom(131072), std::nullopt, kUnknown},
      {"opcode at offset 15 is not counted", Rom(131072).write_to(15, 0x6000).write_to(0x200, 0x7000),
       std::nullopt, content(Mapper::Ascii16, Low)},
      {"opcode at L-2 is not counted", Rom(24576).write_to(0x200, 0x8000).raw(24574, {0x32, 0x00}),
       std::nullopt, kUnknown},
      {"addresses outside the window", Rom(131072).writes({0xC000, 0x3FFF}), std::nullopt, kUnknown},
      {"64 other addresses first", many_writes, std::nullopt, kUnknown},
      {"8 KiB without a header", Rom(8192), std::nullopt, kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(infer_mapper(c.rom.bytes, c.stem), c.expected);
  }
}

TEST(InferMapper, ExactlyOneMebibyteIsNotKonamiUltimate) {
  // The same writes decide KonamiUltimate only above 1 MiB; at 1 MiB no other rule holds.
  Rom rom(1048576);
  rom.writes({0x7FFE, 0x7FFF});
  // The same two writes give KonamiUltimate at 1 MiB plus 8 KiB in RulesInOrder, so the size test
  // is a strict greater-than.
  EXPECT_EQ(infer_mapper(rom.bytes, std::nullopt), kUnknown);
}

// The scan reads eight positions at once; it must find exactly what a byte-by-byte reading finds,
// in the same order, at every alignment and near both ends of the image.
TEST(WriteAddresses, SameAsAPlainScan) {
  // A reference scan. It starts at offset 16 and stops while fewer than two operand bytes remain
  // or once 64 addresses are held. It keeps little-endian operands from 0x4000 to 0xBFFF, so the
  // bytes 0x32, 0x00, 0x60 add 0x6000.
  auto plain = [](const std::vector<std::uint8_t>& rom) {
    WriteAddressSet set;
    for (std::size_t i = 16; i + 2 < rom.size() && set.size() < 64; ++i) {
      auto a = static_cast<std::uint16_t>(rom[i + 1] | (rom[i + 2] << 8));
      if (rom[i] == 0x32 && a >= 0x4000 && a <= 0xBFFF) set.insert(a);
    }
    return set;
  };
  // A fixed-seed generator keeps every run's images the same, so a failing length and round can be
  // reproduced.
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<std::uint8_t>(seed >> 16);
  };
  // The lengths sit around the start offset 16 and multiples of eight. Length 18 has no full
  // instruction, since 16 + 2 < 18 is false. Length 19 has exactly one.
  for (std::size_t length : {0, 18, 19, 20, 24, 25, 31, 33, 100, 4099}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(fmt::format("length {} round {}", length, round));
      // Dense opcodes and operand high bytes around both window edges.
      std::vector<std::uint8_t> rom(length);
      for (auto& b : rom) {
        // Three eighths of the bytes are 0x32, so opcodes overlap each other's operands. 0x3F/0x40
        // and 0xBF/0xC0 as high bytes test both sides of the window edges.
        const std::uint8_t pick = next() % 8;
        b = pick < 3 ? 0x32 : pick < 4 ? 0x3F : pick < 5 ? 0x40 : pick < 6 ? 0xBF : pick < 7 ? 0xC0 : next();
      }
      EXPECT_EQ(collect_write_addresses(rom), plain(rom));
    }
  }
}

// An empty set matches no row. Adding 0x6801 to the 0x6001/0x7001/0x7002 set turns an Ascii16
// result into Ascii8 at Medium, which shows an earlier row winning. 0x687F with 0x707F only
// reaches Low.
TEST(MatchFallbackRules, FirstHoldingRowDecides) {
  EXPECT_EQ(match_fallback_rules({}), std::nullopt);
  auto row6 = match_fallback_rules({0x6001, 0x7001, 0x6801, 0x7002});
  ASSERT_TRUE(row6);
  EXPECT_EQ(row6->mapper, Mapper::Ascii8);
  EXPECT_EQ(row6->confidence, Medium);
  auto row10 = match_fallback_rules({0x6001, 0x7001, 0x7002});
  ASSERT_TRUE(row10);
  EXPECT_EQ(row10->mapper, Mapper::Ascii16);
  auto row11 = match_fallback_rules({0x687F, 0x707F});
  ASSERT_TRUE(row11);
  EXPECT_EQ(row11->confidence, Low);
}

}  // namespace
}  // namespace quarvel::catalog
