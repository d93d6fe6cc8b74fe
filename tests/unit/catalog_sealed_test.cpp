/*
 * Checks the sealed catalog file from key derivation to disk. Entries encode into a body, which is
 * sealed with a key and a fresh salt and nonce. It opens only with the same key and only
 * byte-for-byte unchanged. Header checks (magic, version, key id) run before authentication, and
 * body decoding errors come after it. The incremental builder must write the same bytes as a save.
 * A failed save leaves the target file untouched. The hex key setting and the per-install key file
 * are checked last.
 */
#include "catalog/catalog_key.h"
#include "catalog/sealed.h"
#include "support/sha256.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quarvel::catalog {
namespace {

namespace fs = std::filesystem;

// Reads two hex digits at a time. A trailing odd digit is dropped, and an empty string gives an
// empty vector.
std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Fills the key with seed, seed+1 and so on, so test_key(2) differs from the default and serves as
// a wrong key.
CatalogKey test_key(std::uint8_t seed = 1) {
  CatalogKey::Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return CatalogKey(bytes);
}

// Each test gets its own folder. dir_ is declared after folder_, so it is initialized from a
// folder that already exists.
class SealedCatalogFile : public ::testing::Test {
 protected:
  testing_support::TempFolder folder_{"sealed"};
  const fs::path dir_ = folder_.path();
};

std::vector<std::uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Truncates first, so a shorter write leaves no old bytes behind.
void write_all(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The first entry sets every field, including an empty-vs-present ROM and a path. The second has
// an empty name and leaves the ROM, path and confidence unset, so both sides of each optional are
// saved.
std::vector<RomEntry> sample_entries() {
  RomEntry a;
  a.name = "Space";
  a.mapper = Mapper::Konami5;
  a.msx_gen = MsxGen::Unknown;
  a.homebrew = true;
  a.rom = {1, 2, 3, 4, 5};
  a.sha256.fill(0xAA);  // kept as stored even though it is not the ROM's digest
  a.source_path = fs::path("roms/space.rom");
  a.mapper_confidence = "medium";
  RomEntry b;
  b.name = "";
  b.mapper = Mapper::Generic16;
  b.msx_gen = MsxGen::Msx1;
  b.bios = true;
  return {a, b};
}

// Compares field by field, so a failure names the field and SCOPED_TRACE names the entry.
void expect_same(const std::vector<RomEntry>& got, const std::vector<RomEntry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].mapper, want[i].mapper);
    EXPECT_EQ(got[i].msx_gen, want[i].msx_gen);
    EXPECT_EQ(got[i].homebrew, want[i].homebrew);
    EXPECT_EQ(got[i].bios, want[i].bios);
    EXPECT_EQ(got[i].sha256, want[i].sha256);
    EXPECT_EQ(got[i].rom, want[i].rom);
    EXPECT_EQ(got[i].source_path, want[i].source_path);
    EXPECT_EQ(got[i].mapper_confidence, want[i].mapper_confidence);
  }
}

// RFC 5869, appendix A, the three SHA-256 cases.
TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    std::string ikm, salt, info, okm;
  };
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f30313"
       "233343536"
       "3738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f90919"
       "293949596"
       "9798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e"
       "2e3e4e5e6"
       "e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da327"
       "5600c2f09"
       "b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // The output buffer is sized to the expected length, so the derivation must fill exactly that
  // many bytes. hex_lower output is compared with the lower-case vector text.
  for (const auto& c : cases) {
    auto okm_expected = unhex(c.okm);
    std::vector<std::uint8_t> okm(okm_expected.size());
    hkdf_sha256(unhex(c.salt), unhex(c.ikm), unhex(c.info), okm);
    EXPECT_EQ(hex_lower(okm), c.okm);
  }
}

TEST_F(SealedCatalogFile, SaveAndLoadKeepEveryField) {
  const auto path = dir_ / "a.qcat";
  auto entries = sample_entries();
  ASSERT_TRUE(save_catalog_file(entries, path, test_key()).has_value());
  auto loaded = load_catalog_file(path, test_key());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  expect_same(*loaded, entries);

  // A fresh salt and nonce every time: two saves differ, both open.
  const auto again = dir_ / "b.qcat";
  ASSERT_TRUE(save_catalog_file(entries, again, test_key()).has_value());
  EXPECT_NE(read_all(path), read_all(again));
  expect_same(load_catalog_file(again, test_key()).value(), entries);

  // Unknown generation is stored as index 4.
  auto body = encode_catalog_body(std::vector{entries[0]});
  EXPECT_EQ(body[0], 1);              // count
  EXPECT_EQ(body[1 + 1 + 5 + 1], 4);  // after the name: mapper 2, then generation index 4
  EXPECT_EQ(body[1 + 1 + 5], 2);
}

TEST_F(SealedCatalogFile, EmptyCatalogIs69Bytes) {
  const auto path = dir_ / "empty.qcat";
  ASSERT_TRUE(save_catalog_file({}, path, test_key()).has_value());
  // An empty catalog still has its fixed header, a body holding only the count, and the
  // authentication data.
  EXPECT_EQ(fs::file_size(path), 69u);
  EXPECT_TRUE(load_catalog_file(path, test_key()).value().empty());
}

// A catalog built while its ROMs are read has the bytes a save of the same entries writes, and
// its description leaves the ROMs in the opened file.
TEST_F(SealedCatalogFile, BuiltFromReadRomsIsTheSameFileAndOpensAsAView) {
  auto entries = sample_entries();
  // Adds one 200-byte and one 20000-byte ROM so ROM lengths of more than one byte are covered.
  for (std::size_t size : {std::size_t{200}, std::size_t{20000}}) {  // two- and three-byte lengths
    RomEntry more;
    more.name = "size " + std::to_string(size);
    more.mapper = Mapper::Ascii16;
    more.msx_gen = MsxGen::Msx2;
    for (std::size_t i = 0; i < size; ++i) more.rom.push_back(static_cast<std::uint8_t>(i * 13));
    entries.push_back(more);
  }
  // Stores the real digests. The builder below gets no digest, yet its file matches the save byte
  // for byte, so it computes the digest from the bytes its reader appends.
  for (auto& entry : entries) {
    Sha256 hash;
    hash.update(std::as_bytes(std::span(entry.rom)));
    entry.sha256 = hash.finish();
  }
  // A fixed salt and nonce make two seals of the same body identical, which the byte comparison
  // below relies on.
  auto fixed_random = [](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i + 3);
    return {};
  };
  ASSERT_TRUE(save_catalog_file(entries, dir_ / "saved.qcat", test_key(), fixed_random));

  CatalogFileBuilder builder(entries.size(), 10);  // a small guess: the buffer grows
  for (const auto& entry : entries) {
    RomEntryView fields{entry.name, entry.mapper, entry.msx_gen,     entry.homebrew,         entry.bios,
                        {},         {},           entry.source_path, entry.mapper_confidence};
    // The reader appends the ROM to the builder's buffer and returns an error text to abort the
    // entry.
    auto added = builder.add(fields, [&](std::vector<std::uint8_t>& out) -> std::expected<void, std::string> {
      out.insert(out.end(), entry.rom.begin(), entry.rom.end());
      return {};
    });
    ASSERT_TRUE(added) << added.error();
  }
  ASSERT_EQ(builder.entries().size(), entries.size());
  // Index 3 is the 20000-byte ROM, which is read back from the builder's buffer.
  EXPECT_TRUE(std::ranges::equal(builder.entries()[3].rom, entries[3].rom));
  ASSERT_TRUE(builder.save(dir_ / "built.qcat", test_key(), fixed_random));
  EXPECT_EQ(read_all(dir_ / "built.qcat"), read_all(dir_ / "saved.qcat"));

  // The view's ROM spans point into view->file, so that buffer must outlive the entries read from
  // it.
  auto view = load_catalog_view(dir_ / "built.qcat", test_key());
  ASSERT_TRUE(view) << view.error().display();
  ASSERT_EQ(view->entries.size(), entries.size());
  const auto* file_begin = view->file.data();
  const auto* file_end = file_begin + view->file.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& got = view->entries[i];
    EXPECT_EQ(got.name, entries[i].name);
    EXPECT_EQ(got.mapper, entries[i].mapper);
    EXPECT_EQ(got.msx_gen, entries[i].msx_gen);
    EXPECT_EQ(got.sha256, entries[i].sha256);
    EXPECT_EQ(got.source_path, entries[i].source_path);
    EXPECT_EQ(got.mapper_confidence, entries[i].mapper_confidence);
    EXPECT_TRUE(std::ranges::equal(got.rom, entries[i].rom));
    // Empty ROMs are skipped because an empty span's pointer need not lie inside the file.
    if (!got.rom.empty()) {
      EXPECT_TRUE(got.rom.data() >= file_begin && got.rom.data() + got.rom.size() <= file_end);
    }
  }

  // A ROM that cannot be read fails the build with the reader's text.
  CatalogFileBuilder failing(1, 0);
  auto refused = failing.add({}, [](std::vector<std::uint8_t>&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("gone"));
  });
  // The builder passes the reader's text through unchanged.
  EXPECT_EQ(refused.error(), "gone");
}

TEST_F(SealedCatalogFile, EveryChangedByteIsRefused) {
  const auto path = dir_ / "a.qcat";
  ASSERT_TRUE(save_catalog_file(sample_entries(), path, test_key()).has_value());
  const auto good = read_all(path);
  // Flips the low bit of each byte in turn. Bytes 0 to 7 are the magic and bytes 8 to 9 the
  // version. Byte 10 is the key id, stored as 0, so the flip asks for id 1. Every later byte is
  // covered by authentication and gives the same generic message.
  for (std::size_t i = 0; i < good.size(); ++i) {
    auto bad = good;
    bad[i] ^= 0x01;
    auto opened = open_sealed_catalog(bad, test_key());
    ASSERT_FALSE(opened.has_value()) << i;
    if (i < 8) {
      EXPECT_EQ(opened.error().kind, CatalogErrorKind::BadMagic) << i;
    } else if (i < 10) {
      EXPECT_EQ(opened.error().kind, CatalogErrorKind::UnsupportedVersion) << i;
    } else if (i == 10) {
      EXPECT_EQ(opened.error().display(), "catalog was sealed with an unknown key (id 1)");
    } else {
      EXPECT_EQ(opened.error().display(), "catalog is invalid or was modified outside Quarvel Lumbrel") << i;
    }
  }
  // The wrong key, and a cut-off file.
  EXPECT_EQ(open_sealed_catalog(good, test_key(2)).error().kind, CatalogErrorKind::AuthFailed);
  EXPECT_EQ(open_sealed_catalog(std::span(good).first(good.size() - 1), test_key()).error().kind,
            CatalogErrorKind::AuthFailed);
}

TEST_F(SealedCatalogFile, HeaderChecksComeFirst) {
  ASSERT_TRUE(save_catalog_file({}, dir_ / "e.qcat", test_key()).has_value());
  auto file = read_all(dir_ / "e.qcat");
  ASSERT_EQ(file.size(), 69u);
  auto opened_error = [&](std::vector<std::uint8_t> bytes) {
    return open_sealed_catalog(bytes, test_key()).error().display();
  };

  // 67 bytes is too short even to read the header and counts as bad magic. At 68 bytes the header
  // is read and authentication fails.
  EXPECT_EQ(opened_error(std::vector(file.begin(), file.begin() + 67)),
            "not an Quarvel catalog file (bad magic)");
  EXPECT_EQ(opened_error(std::vector(file.begin(), file.begin() + 68)),
            "catalog is invalid or was modified outside Quarvel Lumbrel");
  auto v1 = file;
  v1[8] = 1;
  EXPECT_EQ(opened_error(v1), "unsupported catalog format version: 1");
  auto key7 = file;
  key7[10] = 7;
  EXPECT_EQ(opened_error(key7), "catalog was sealed with an unknown key (id 7)");
  // Key ids are checked before any derivation, so id 3 fails without reading the 16 salt bytes at
  // offset 12.
  EXPECT_EQ(derive_catalog_key(test_key(), 3, std::span(file).subspan<12, 16>()).error().display(),
            "catalog was sealed with an unknown key (id 3)");

  auto missing = load_catalog_file(dir_ / "missing.qcat", test_key());
  // The text of error 2 is the platform's own ("No such file or directory", "File not found").
  EXPECT_TRUE(missing.error().display().starts_with("IO error: ") &&
              missing.error().display().ends_with("(os error 2)"))
      << missing.error().display();
}

// Bodies sealed with a good key that do not decode.
TEST_F(SealedCatalogFile, BodyFaults) {
  // A body of one entry named "x" and then the given bytes: the name goes in front of them, as
  // appending to a fresh three-byte vector made g++ 12 warn of an out-of-bounds copy at -O3.
  auto entry_prefix = [](std::vector<std::uint8_t> after_name) {
    after_name.insert(after_name.begin(), {1, 1, 'x'});
    return after_name;
  };
  // Stands in for the 32-byte digest that follows the name, mapper, generation and two flag bytes.
  std::vector<std::uint8_t> digest(32, 0);
  auto with_digest = [&](std::vector<std::uint8_t> head, std::vector<std::uint8_t> tail) {
    head.insert(head.end(), digest.begin(), digest.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    std::string label;
    std::vector<std::uint8_t> body;
    std::string error;
  };
  // entry_prefix adds count 1, name length 1 and "x". Mapper 18 exceeds the highest id, 17.
  // Generation index 5 exceeds the highest index, 4. After the digest, the presence case gives ROM
  // length 0 and then an optional's presence byte of 2. The huge ROM length runs past the buffer.
  const Case cases[] = {
      {"count only", {2}, "corrupt catalog body: Hit the end of buffer, expected more data"},
      {"name longer than the body",
       {1, 0x7F, 'x'},
       "corrupt catalog body: Hit the end of buffer, expected more data"},
      {"name not UTF-8", {1, 1, 0xFF}, "corrupt catalog body: Tried to parse invalid utf-8"},
      {"mapper 18", entry_prefix({18, 0}),
       "corrupt catalog body: deserialization failed: enumeration index out of range"},
      {"generation index 5", entry_prefix({0, 5}),
       "corrupt catalog body: deserialization failed: enumeration index out of range"},
      {"mapper varint too long", entry_prefix({0x80, 0x80, 0x80, 0x80, 0x10}),
       "corrupt catalog body: variable-length integer did not terminate within its byte limit"},
      {"count varint too long",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       "corrupt catalog body: variable-length integer did not terminate within its byte limit"},
      {"flag 2", entry_prefix({0, 0, 2}), "corrupt catalog body: Found a bool that wasn't 0 or 1"},
      {"presence byte 2", with_digest(entry_prefix({0, 0, 0, 0}), {0, 2}),
       "corrupt catalog body: the presence byte of an optional value was neither 0 nor 1"},
      {"huge ROM length",
       with_digest(entry_prefix({0, 0, 0, 0}), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "corrupt catalog body: Hit the end of buffer, expected more data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Writes and reloads through the file path so the error text is the one a load reports.
    auto sealed = seal_catalog(c.body, test_key()).value();
    write_all(dir_ / "c.qcat", sealed);
    auto loaded = load_catalog_file(dir_ / "c.qcat", test_key());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().display(), c.error);
  }
  // Bytes after the last entry are ignored, and a huge count does not reserve memory up front.
  auto trailing = with_digest(entry_prefix({0, 0, 0, 0}), {0, 0, 0, 0xEE, 0xEE});
  EXPECT_EQ(decode_catalog_body(trailing).value().size(), 1u);
  std::vector<std::uint8_t> huge_count = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  EXPECT_FALSE(decode_catalog_body(huge_count).has_value());
}

TEST_F(SealedCatalogFile, FailedSavesLeaveTheTargetAlone) {
  const auto path = dir_ / "keep.qcat";
  ASSERT_TRUE(save_catalog_file(sample_entries(), path, test_key()).has_value());
  const auto before = read_all(path);

  auto failing_random = [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("entropy pool gone"));
  };
  // A failing random source stops the save before it writes anything, and its text is kept after
  // the prefix.
  auto saved = save_catalog_file({}, path, test_key(), failing_random);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().display(), "random source failed: entropy pool gone");

  std::vector<RomEntry> ends_list(1);
  ends_list[0].mapper = Mapper::Generic8;
  ends_list[0].msx_gen = MsxGen::Msx1;
  // This entry leaves the name, ROM, path and confidence at their defaults, and saving it fails
  // with EntryEndsList.
  EXPECT_EQ(save_catalog_file(ends_list, path, test_key()).error().kind, CatalogErrorKind::EntryEndsList);
  EXPECT_EQ(read_all(path), before);
  // Only the original file remains, so neither failure left a partial or temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no temporary left

  auto no_folder = save_catalog_file({}, dir_ / "missing" / "x.qcat", test_key());
  // A missing parent folder is an Io error, not a created path.
  EXPECT_EQ(no_folder.error().kind, CatalogErrorKind::Io);
}

#ifndef _WIN32
TEST_F(SealedCatalogFile, NonUnicodeSourcePathIsRepaired) {
  auto entries = sample_entries();
  // 0xFF is not valid UTF-8, so the stored path is not valid Unicode.
  entries[0].source_path = fs::path(std::string("roms/\xFF.rom"));
  ASSERT_TRUE(save_catalog_file(entries, dir_ / "p.qcat", test_key()).has_value());
  auto loaded = load_catalog_file(dir_ / "p.qcat", test_key()).value();
  // The bad byte comes back as the UTF-8 encoding of U+FFFD, the Unicode replacement character.
  EXPECT_EQ(loaded[0].source_path->native(), "roms/\xEF\xBF\xBD.rom");
}
#endif

// ---- The catalog input key --------------------------------------------------------------------

TEST(CatalogKeyHex, ParsesAndNeverEchoesTheValue) {
  std::string good(64, 'a');
  good[0] = 'F';
  // The first byte comes from 'F' and 'a', giving 0xFA, so an upper-case digit parses like a
  // lower-case one.
  auto key = parse_catalog_key_hex(good);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->bytes()[0], 0xFA);
  EXPECT_EQ(key->bytes()[31], 0xAA);
  const std::string bad_digit = std::string(63, '1') + "g";
  const std::string short_key = "0123456789abcdef";
  for (const auto& text : {bad_digit, short_key}) {
    auto parsed = parse_catalog_key_hex(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().starts_with("QUARVEL_CATALOG_KEY must be 64 hexadecimal digits"))
        << parsed.error();
    // The error text must never contain the rejected input.
    EXPECT_EQ(parsed.error().find(text), std::string::npos);
  }
}

TEST(CatalogKeyHex, AcceptsSixtyFourDigitsOfEitherCaseAndNothingElse) {
  // Sixty-four digits mixing both cases. unhex is fed the same digits in lower case for
  // comparison.
  const std::string digits = "0123456789abcdefABCDEF00ffFF7e8C0123456789abcdefABCDEF00ffFF7e8C";
  const std::vector<std::uint8_t> digit_bytes =
      unhex("0123456789abcdefabcdef00ffff7e8c0123456789abcdefabcdef00ffff7e8c");
  auto parsed = parse_catalog_key_hex(digits);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_TRUE(
      std::equal(parsed->bytes().begin(), parsed->bytes().end(), digit_bytes.begin(), digit_bytes.end()));

  const std::string bad_digit = "QUARVEL_CATALOG_KEY must be 64 hexadecimal digits";
  auto with = [&](std::size_t at, char c) {
    std::string text = digits;
    text[at] = c;
    return text;
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // A wrong length reports the character count. A wrong character at the right length gets the
  // bare message. "0x", spaces, NUL and high-bit bytes are refused, and so are '@', '`', '/', ':'
  // and '-', which sit next to the valid digit ranges in ASCII.
  const std::vector<Case> refused = {
      {"", "QUARVEL_CATALOG_KEY must be 64 hexadecimal digits (it has 0 characters)"},
      {digits.substr(1), "QUARVEL_CATALOG_KEY must be 64 hexadecimal digits (it has 63 characters)"},
      {digits + "0", "QUARVEL_CATALOG_KEY must be 64 hexadecimal digits (it has 65 characters)"},
      {" " + digits + " ", "QUARVEL_CATALOG_KEY must be 64 hexadecimal digits (it has 66 characters)"},
      {"0x" + digits.substr(2), bad_digit},
      {with(0, 'g'), bad_digit},
      {with(31, 'G'), bad_digit},
      {with(63, 'z'), bad_digit},
      {with(10, ' '), bad_digit},
      {with(62, '\n'), bad_digit},
      {with(20, '\0'), bad_digit},
      {with(40, '\xC1'), bad_digit},  // 'A' with the high bit set
      {with(41, '\xB0'), bad_digit},  // '0' with the high bit set
      {with(5, '@'), bad_digit},
      {with(6, '`'), bad_digit},
      {with(7, '/'), bad_digit},
      {with(8, ':'), bad_digit},
      {with(9, '-'), bad_digit},
  };
  for (const auto& [text, error] : refused) {
    auto result = parse_catalog_key_hex(text);
    ASSERT_FALSE(result.has_value()) << testing::PrintToString(text);
    EXPECT_EQ(result.error(), error) << testing::PrintToString(text);
  }
}

TEST_F(SealedCatalogFile, InstallationKeyIsMadeOnceAndKept) {
  // No setting is given, so the store makes a 32-byte key file, readable and writable only by its
  // owner on POSIX.
  CatalogKeyStore first(dir_, std::nullopt);
  auto made = first.key();
  ASSERT_TRUE(made.has_value()) << made.error();
  const auto file = dir_ / "catalog.key";
  ASSERT_EQ(fs::file_size(file), 32u);
#ifndef _WIN32
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  CatalogKeyStore second(dir_, std::nullopt);
  // A second store over the same folder reads the file and gets the same key.
  EXPECT_EQ(second.key().value().bytes(), made->bytes());

  // The setting wins over the file; a malformed setting is an error, not a fallback.
  CatalogKeyStore set(dir_, std::string(64, '0'));
  // With 64 digits set, the setting's key is used instead of the file's.
  EXPECT_EQ(set.key().value().bytes(), CatalogKey::Bytes{});
  CatalogKeyStore malformed(dir_, std::string("xyz"));
  EXPECT_FALSE(malformed.key().has_value());

  // A damaged key file is reported and never replaced.
  write_all(file, std::vector<std::uint8_t>(5, 1));
  // A 5-byte file is reported as damaged. The size check after this shows it is left in place
  // rather than rewritten.
  CatalogKeyStore damaged(dir_, std::nullopt);
  auto refused = damaged.key();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("is damaged"), std::string::npos);
  EXPECT_EQ(fs::file_size(file), 5u);
}

}  // namespace
}  // namespace quarvel::catalog
