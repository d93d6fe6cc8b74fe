/*
 * Checks the catalog's wire image through its build, parse and size helpers, and then the
 * validator's findings and their JSON form. The image is a 16-byte magic, then for each entry a
 * 96-byte header followed by its ROM padded to a multiple of 16, and finally a 96-byte all-zero
 * header that ends the list. Small helpers make entries with a patterned ROM, build an image that
 * must succeed, and turn a parse into its error text so that expected messages compare as plain
 * strings.
 */
#include "catalog/validate.h"
#include "catalog/wire.h"
#include "ipc/payload_decoder.h"
#include "support/sha256.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarvel::catalog {
namespace {

RomEntry entry(std::string name, std::size_t rom_size, Mapper mapper = Mapper::Konami4,
               MsxGen gen = MsxGen::Msx2) {
  RomEntry e;
  e.name = std::move(name);
  e.mapper = mapper;
  e.msx_gen = gen;
  e.rom.resize(rom_size);
  // ROM byte i is (i*7+1) mod 256, so data can be told apart from zero padding where the tests
  // look; byte 16, for example, is 113.
  for (std::size_t i = 0; i < rom_size; ++i) e.rom[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return e;
}

// A failed build is recorded through EXPECT rather than aborting, and an empty vector comes back
// so the calling test keeps running.
std::vector<std::uint8_t> built(const std::vector<RomEntry>& entries) {
  auto image = build_wire_image(entries);
  EXPECT_TRUE(image.has_value()) << image.error().display();
  return image.value_or(std::vector<std::uint8_t>{});
}

std::string parse_error(std::span<const std::uint8_t> data) {
  auto parsed = parse_wire_image(data);
  // Success collapses into the word "parsed", so a case that should fail but parses shows up as a
  // readable mismatch.
  return parsed ? std::string("parsed") : parsed.error().display();
}

TEST(WireImage, LayoutOfOneEntry) {
  auto image = built({entry("Game", 17, Mapper::Ascii8, MsxGen::Unknown)});
  // One 17-byte ROM pads to 32, so 16 magic + 96 header + 32 data + 96 terminator = 240 bytes;
  // packed_wire_size must agree even with the default mapper and generation, so neither of them
  // affects the size.
  ASSERT_EQ(image.size(), 16u + 96 + 32 + 96);
  EXPECT_EQ(packed_wire_size(std::vector{entry("Game", 17)}), image.size());
  EXPECT_EQ(std::string(image.begin(), image.begin() + 16), std::string("QUARVEL_ROM_CAT\0", 16));
  // Header offsets used below: the name at 0, the padded size at 80, the mapper at 84 and the
  // generation at 86, where Unknown is written as 255.
  EXPECT_EQ(std::string(image.begin() + 16, image.begin() + 20), "Game");
  EXPECT_EQ(image[16 + 80], 32);  // padded size, little-endian
  EXPECT_EQ(image[16 + 84], static_cast<int>(Mapper::Ascii8));
  EXPECT_EQ(image[16 + 86], 255);
  // ROM data begins at 112, right after the magic and the first header.
  EXPECT_NE(image[112 + 16], 0);  // the 17th ROM byte
  EXPECT_EQ(image[112 + 17], 0);  // then padding
  // The last 96 bytes are the all-zero header that ends the list.
  for (std::size_t i = image.size() - 96; i < image.size(); ++i) ASSERT_EQ(image[i], 0);
}

TEST(WireImage, RoundTripPadsRomsAndHashesThePaddedBytes) {
  std::vector<RomEntry> entries = {entry("A", 32), entry("B", 17, Mapper::Neo8, MsxGen::TurboR),
                                   entry("C", 0)};
  auto parsed = parse_wire_image(built(entries));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[0].rom, entries[0].rom);
  // B's 17 bytes come back as 32: the parser returns the padded data, and the hash check below is
  // taken over those 32 bytes.
  EXPECT_EQ((*parsed)[1].rom.size(), 32u);
  EXPECT_EQ((*parsed)[1].mapper, Mapper::Neo8);
  EXPECT_EQ((*parsed)[1].msx_gen, MsxGen::TurboR);
  EXPECT_EQ(hex_lower((*parsed)[1].sha256), sha256_hex(std::as_bytes(std::span((*parsed)[1].rom))));
  // A zero-length ROM pads to zero and comes back empty.
  EXPECT_TRUE((*parsed)[2].rom.empty());
  // The flags, the source path and the mapper confidence are not carried on the wire and come back
  // unset.
  EXPECT_FALSE((*parsed)[0].homebrew || (*parsed)[0].bios || (*parsed)[0].source_path ||
               (*parsed)[0].mapper_confidence);

  auto empty = built({});
  // An empty catalog is only the magic plus the terminator: 16 + 96 = 112.
  EXPECT_EQ(empty.size(), 112u);
  EXPECT_TRUE(parse_wire_image(empty).value().empty());
}

TEST(WireImage, NamesAreCutAtACharacterBoundary) {
  std::string long_name(70, 'n');
  std::string exact(63, 'e');
  // 62 ASCII bytes then a 2-byte character: cutting at 63 bytes would split it.
  std::string split = std::string(62, 's') + "\xC3\xA9" + "tail";
  // Names are capped at 63 bytes on write: 70 'n' become 63, exactly 63 is kept, and the split
  // case drops the whole two-byte character, leaving 62, because keeping it would need 64.
  auto parsed = parse_wire_image(built({entry(long_name, 16), entry(exact, 16), entry(split, 16)})).value();
  EXPECT_EQ(parsed[0].name, std::string(63, 'n'));
  EXPECT_EQ(parsed[1].name, exact);
  EXPECT_EQ(parsed[2].name, std::string(62, 's'));
  EXPECT_EQ(wire_name(split), std::string(62, 's'));
}

TEST(WireImage, ReadsA64ByteNameWithoutZeroAndIgnoresBytesAfterTheTerminator) {
  auto image = built({entry("x", 16)});
  // All 64 name bytes become 'z' so no NUL remains; the parser still takes the full 64-byte name,
  // and the byte appended after the terminator is ignored.
  std::fill(image.begin() + 16, image.begin() + 16 + 64, 'z');
  image.push_back(0xAB);
  auto parsed = parse_wire_image(image).value();
  EXPECT_EQ(parsed[0].name, std::string(64, 'z'));
}

TEST(WireImage, ParseFaults) {
  auto good = built({entry("A", 16), entry("B", 16)});
  auto with = [&](std::size_t at, std::uint8_t value) {
    auto copy = good;
    copy[at] = value;
    return copy;
  };
  // Offset of the second entry's header: 16 magic + 96 first header + 16 padded bytes of the first
  // ROM = 128.
  const std::size_t second = 16 + 96 + 16;
  // Sixteen bytes that differ from the magic, so parsing stops at the magic check and the error
  // echoes them in decimal.
  std::vector<std::uint8_t> sealed_like = {0xE5, 0x3B, 0x26, 0x43, 0x05, 0xFD, 0x77, 0xC2,
                                           2,    0,    0,    0,    1,    2,    3,    4};
  struct Case {
    std::string label;
    std::vector<std::uint8_t> data;
    std::string error;
  };
  // Dropping the last 96 bytes removes the terminator, and the error names the offset where it
  // should start. Writing 1 at header byte 82 raises the little-endian size by 65536, far past the
  // data. An 0xFF first name byte is not UTF-8, and that message carries no entry index.
  const Case cases[] = {
      {"short", std::vector<std::uint8_t>(15), "invalid wire format: data too short to contain magic header"},
      {"16th magic byte", with(15, 1),
       "invalid wire format: wrong magic: [81, 85, 65, 82, 86, 69, 76, 95, 82, 79, 77, 95, 67, 65, 84, 1]"},
      {"sealed file", sealed_like,
       "invalid wire format: wrong magic: [229, 59, 38, 67, 5, 253, 119, 194, 2, 0, 0, 0, 1, 2, 3, 4]"},
      {"no terminator", std::vector<std::uint8_t>(good.begin(), good.end() - 96),
       fmt::format("invalid wire format: truncated entry record at offset {}", good.size() - 96)},
      {"mapper 18", with(second + 84, 18), "entry 1: invalid mapper ID 18"},
      {"generation 4", with(second + 86, 4), "entry 1: invalid MSX gen ID 4"},
      {"size past the end", with(second + 82, 1), "entry 1: truncated ROM data"},
      {"name not UTF-8", with(16, 0xFF), "entry name is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_error(c.data), c.error);
  }
  // 255 in the generation byte is no fault: it parses as Unknown, the value the builder writes for
  // it.
  EXPECT_EQ(parse_wire_image(with(second + 86, 255)).value()[1].msx_gen, MsxGen::Unknown);
}

TEST(WireImage, RefusesAnEntryWhoseHeaderWouldEndTheList) {
  // Empty name (or only NUL bytes), empty ROM, Generic8, Msx1: an all-zero header.
  for (std::string name : {std::string(), std::string("\0\0", 2)}) {
    // Such an entry's header would be all zero, the same as the terminator, so parsing would stop
    // there and "lost" would vanish. The builder refuses at index 1 with EntryEndsList, and
    // check_wire_entries gives the same refusal without building.
    std::vector<RomEntry> entries = {entry("first", 16), entry(name, 0, Mapper::Generic8, MsxGen::Msx1),
                                     entry("lost", 16)};
    auto image = build_wire_image(entries);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().kind, CatalogErrorKind::EntryEndsList);
    EXPECT_EQ(image.error().index, 1u);
    EXPECT_FALSE(check_wire_entries(entries).has_value());
  }
  // Any one of the four differing is enough.
  EXPECT_TRUE(check_wire_entries(std::vector{entry("", 0, Mapper::Generic8, MsxGen::Msx2)}).has_value());
  EXPECT_TRUE(check_wire_entries(std::vector{entry("", 0, Mapper::Generic16, MsxGen::Msx1)}).has_value());
  EXPECT_TRUE(check_wire_entries(std::vector{entry("", 1, Mapper::Generic8, MsxGen::Msx1)}).has_value());
}

// padded_rom_size rounds up to a multiple of 16 and keeps the result modulo 2^32: 2^32 - 15 rounds
// to 2^32 and wraps to 0, and 2^32 + 3 gives 16.
TEST(WireImage, PaddedSizeWrapsIn32Bits) {
  EXPECT_EQ(padded_rom_size(0), 0u);
  EXPECT_EQ(padded_rom_size(17), 32u);
  EXPECT_EQ(padded_rom_size(4294967281ull), 0u);
  EXPECT_EQ(padded_rom_size(4294967296ull + 3), 16u);
}

// ---- Validation -------------------------------------------------------------------------------

std::vector<std::string> described(const std::optional<std::vector<CatalogIssue>>& issues) {
  // Each issue is rendered as index|code|E or W|message, with - for catalog-wide issues; no issues
  // gives an empty list.
  std::vector<std::string> out;
  if (!issues) return out;
  for (const auto& i : *issues)
    out.push_back(fmt::format("{}|{}|{}|{}", i.index ? std::to_string(*i.index) : "-", i.code,
                              i.severity == IssueSeverity::Error ? "E" : "W", i.message));
  return out;
}

TEST(ValidateCatalog, Findings) {
  // 63 bytes is the longest allowed name; an empty catalog packs to 112 bytes, which equals the
  // limit and is not over it.
  EXPECT_EQ(validate_catalog(std::vector{entry(std::string(63, 'a'), 8192)}, 4194304), std::nullopt);
  EXPECT_EQ(validate_catalog({}, 112), std::nullopt);

  // 32 two-byte characters are 64 bytes.
  std::string wide;
  for (int i = 0; i < 32; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(described(validate_catalog(std::vector{entry(wide, 49152)}, 4194304)),
            std::vector<std::string>{"0|CATALOG.INVALID_NAME|E|entry name is 64 bytes, maximum is 63"});

  // Names compare case-insensitively, and each later duplicate is reported against the first
  // match. Issues come in entry order, with the capacity error last. Sizes 393216 and 8192 raise
  // no warning while 0 does. Each empty name is an error, and the second empty name is also a
  // duplicate.
  std::vector<RomEntry> dupes = {entry("Game", 393216), entry("GAME", 0), entry("game", 8192),
                                 entry("", 8192), entry("", 8192)};
  EXPECT_EQ(
      described(validate_catalog(dupes, 1)),
      (std::vector<std::string>{
          "1|CATALOG.DUPLICATE_ENTRY|W|entry \"GAME\" (index 1) has the same name as entry at index 0",
          "1|CATALOG.NONSTANDARD_ROM_SIZE|W|ROM size 0 bytes is not a standard MSX ROM size; homebrew/"
          "non-standard ROMs are allowed but may behave unexpectedly",
          "2|CATALOG.DUPLICATE_ENTRY|W|entry \"game\" (index 2) has the same name as entry at index 0",
          "3|CATALOG.INVALID_NAME|E|entry name is empty",
          "4|CATALOG.INVALID_NAME|E|entry name is empty",
          "4|CATALOG.DUPLICATE_ENTRY|W|entry \"\" (index 4) has the same name as entry at index 3",
          fmt::format("-|CATALOG.OVER_CAPACITY|E|catalog packed size {} bytes exceeds firmware limit 1 bytes",
                      packed_wire_size(dupes)),
      }));

  // Non-ASCII case folding counts too.
  EXPECT_EQ(
      described(validate_catalog(
                    std::vector{entry("\xC3\x89T\xC3\x89", 8192), entry("\xC3\xA9t\xC3\xA9", 8192)}, 4194304))
          .size(),
      1u);
}

TEST(ValidateCatalog, CapacityEdges) {
  // 4194304 ROM bytes + 208 bytes of magic, header and terminator = 4194512.
  EXPECT_EQ(described(validate_catalog(std::vector{entry("big", 4194304)}, 4194304)),
            std::vector<std::string>{"-|CATALOG.OVER_CAPACITY|E|catalog packed size 4194512 bytes exceeds "
                                     "firmware limit 4194304 bytes"});
  // 4194096 is a multiple of 16 and, with the 208 fixed bytes, exactly fills the limit, so the
  // size warning is the only finding.
  auto fits = validate_catalog(std::vector{entry("fits", 4194096)}, 4194304);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 1u);  // only the size warning
  EXPECT_EQ((*fits)[0].code, "CATALOG.NONSTANDARD_ROM_SIZE");
  // One more byte pads to 4194112, and 4194112 + 208 = 4194320 exceeds the limit; the capacity
  // error comes last.
  auto over = validate_catalog(std::vector{entry("over", 4194097)}, 4194304);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->back().code, "CATALOG.OVER_CAPACITY");

  auto issues = validate_catalog(std::vector{entry("", 1)}, 4194304);
  // In JSON the index is dropped, keys come out sorted, and the severity is spelled out as error
  // or warning.
  EXPECT_EQ(
      catalog_issues_to_json(*issues).dump(),
      R"([{"code":"CATALOG.INVALID_NAME","message":"entry name is empty","severity":"error"},)"
      R"({"code":"CATALOG.NONSTANDARD_ROM_SIZE","message":"ROM size 1 bytes is not a standard MSX ROM size; )"
      R"(homebrew/non-standard ROMs are allowed but may behave unexpectedly","severity":"warning"}])");
}

}  // namespace
}  // namespace quarvel::catalog
