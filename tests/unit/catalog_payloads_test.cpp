/*
 * Checks how sidecar catalog requests decode from JSON into payload records, with exact error
 * texts. Each record accepts a keyed object or a positional array. The tests pin which fields are
 * required, how long arrays may be, and which error wins when several fields are wrong. Merge
 * entries are tagged by a kind, which is read before anything else. file_stem, which turns a ROM
 * path into the stem that mapper inference reads, is checked last.
 */
#include "sidecar/handlers/catalog_payloads.h"
#include "sidecar/handlers/catalog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarvel::handlers {
namespace {

using catalog::Mapper;
using catalog::MsxGen;
using nlohmann::json;

// Turns a result into "ok" or its error text, so success and failure rows compare as plain
// strings.
template <class T>
std::string error_of(const ipc::Decoded<T>& decoded) {
  return decoded ? std::string("ok") : decoded.error();
}

// Cases and expected texts are parallel arrays matched by position.
TEST(CatalogPayloads, TopLevelRecords) {
  struct Case {
    std::string label;
    std::string error;
  };
  const Case cases[] = {
      {"romPath object", error_of(decode_rom_path_payload(json{{"romPath", "a"}}))},
      {"romPath array", error_of(decode_rom_path_payload(json::array({"a"})))},
      {"romPath missing", error_of(decode_rom_path_payload(json::object()))},
      {"romPath empty array", error_of(decode_rom_path_payload(json::array()))},
      {"merge without source",
       error_of(decode_catalog_merge_payload(json{{"entries", json::array()}, {"outputPath", "o"}}))},
      {"merge array with null source",
       error_of(decode_catalog_merge_payload(json::array({nullptr, json::array(), "o"})))},
      {"merge array short", error_of(decode_catalog_merge_payload(json::array({json::array(), "o"})))},
      {"merge without entries", error_of(decode_catalog_merge_payload(json{{"outputPath", "o"}}))},
      {"resave without entries",
       error_of(decode_catalog_resave_payload(json{{"sourceCatalogPath", "s"}, {"outputPath", "o"}}))},
      {"resave entries 5", error_of(decode_catalog_resave_payload(
                               json{{"entries", 5}, {"outputPath", "o"}, {"sourceCatalogPath", "s"}}))},
      {"write empty catalog array",
       error_of(decode_catalog_write_payload(json::array({json::array({json::array()}), "o"})))},
      {"write catalog 5", error_of(decode_catalog_write_payload(json::array({5, "o"})))},
      {"write catalog without entries",
       error_of(decode_catalog_write_payload(json{{"catalog", json::object()}, {"outputPath", "o"}}))},
      {"packWire short", error_of(decode_catalog_pack_wire_payload(json::array({"a"})))},
  };
  // The merge rows show that the positional order is source, entries, output path. In the
  // two-element array the entries array lands in the source slot, which wants a string. A null
  // source is accepted.
  const std::string expected[] = {
      "ok",
      "ok",
      "missing field `romPath`",
      "invalid length 0, expected struct Payload with 1 element",
      "ok",
      "ok",
      "invalid type: sequence, expected a string",
      "missing field `entries`",
      "missing field `entries`",
      "invalid type: integer `5`, expected a sequence",
      "ok",
      "invalid type: integer `5`, expected struct CatalogPayload",
      "missing field `entries`",
      "invalid length 1, expected struct Payload with 2 elements",
  };
  // Unequal lengths would pair texts with the wrong cases, so this stops the test first.
  ASSERT_EQ(std::size(cases), std::size(expected));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].error, expected[i]) << cases[i].label;
}

TEST(CatalogPayloads, EntryRecords) {
  // Only name, sourceRomPath and mapper are given. Generation and confidence come back absent and
  // both flags come back false.
  auto minimal = decode_entry_payload(json{{"name", "A"}, {"sourceRomPath", "a"}, {"mapper", "Konami4"}});
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->mapper, Mapper::Konami4);
  EXPECT_EQ(minimal->msx_gen, std::nullopt);
  EXPECT_FALSE(minimal->flags.homebrew || minimal->flags.bios);
  EXPECT_EQ(minimal->mapper_confidence, std::nullopt);
  auto bios = decode_entry_payload(json{{"name", "A"},
                                        {"sourceRomPath", "a"},
                                        {"mapper", "Konami4"},
                                        {"flags", {{"bios", true}}},
                                        {"msxGen", "Unknown"}});
  EXPECT_TRUE(bios->flags.bios);
  EXPECT_FALSE(bios->flags.homebrew);
  EXPECT_EQ(bios->msx_gen, MsxGen::Unknown);
  // A three-element array fills the first three of the six positional slots.
  auto array = decode_entry_payload(json::array({"A", "a", "Konami4"}));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->source_rom_path, "a");

  // The mapper-and-name row fails on the mapper, not the name. nlohmann::json keeps object keys
  // sorted, so "mapper" is read first and its error is the one reported. A mapper map holding an
  // empty object is refused here, but accepted inside merge entries.
  const std::pair<json, std::string> cases[] = {
      {json::array({"A", "a"}), "invalid length 2, expected struct EntryPayload with 6 elements"},
      {json::array({"A", "a", "Konami4", nullptr, json::array(), nullptr, 1}),
       "invalid length 7, expected fewer elements in array"},
      {json{{"sourceRomPath", "a"}}, "missing field `name`"},
      {json{{"name", 5}}, "invalid type: integer `5`, expected a string"},
      {json{{"mapper", "X"}, {"name", 5}},
       "unknown variant `X`, expected one of `Generic8`, `Generic16`, `Konami5`, "
       "`Konami4`, `Ascii8`, `Ascii16`, `GameMaster2`, `FmPac`, `Ascii16Ex`, "
       "`RType`, `NextorRam`, `Disk`, `Plain0000`, `Plain4000`, `Plain8000`, "
       "`Neo16`, `Neo8`, `KonamiUltimate`"},
      {json{{"flags", nullptr}}, "invalid type: null, expected struct FlagsPayload"},
      {json{{"flags", {{"bios", 1}}}}, "invalid type: integer `1`, expected a boolean"},
      {json{{"flags", json::array({true, false, true})}},
       "invalid length 3, expected fewer elements in array"},
      {json{{"mapper", {{"Konami4", json::object()}}}}, "invalid type: map, expected unit"},
  };
  for (const auto& [value, error] : cases)
    EXPECT_EQ(error_of(decode_entry_payload(value)), error) << value.dump();

  // The index must fit an unsigned size. A negative integer is a bad value, and a fraction is a
  // bad type.
  EXPECT_EQ(error_of(decode_resave_entry_payload(json{{"index", -1}, {"name", "A"}, {"mapper", "Ascii8"}})),
            "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(error_of(decode_resave_entry_payload(json{{"index", 1.5}, {"name", "A"}, {"mapper", "Ascii8"}})),
            "invalid type: floating point `1.5`, expected usize");
}

// The kind is taken first: the object key "kind" or the first array element. The remaining fields
// then decode as the New or Existing variant.
TEST(CatalogPayloads, MergeEntriesReadTheKindFirst) {
  auto fresh = decode_merge_entry_payload(
      json{{"kind", "new"}, {"sourceRomPath", "a"}, {"name", "A"}, {"mapper", "Konami4"}, {"index", 9}});
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(std::get<EntryPayload>(*fresh).source_rom_path, "a");
  // The fields after "existing" are index, name, mapper.
  auto existing = decode_merge_entry_payload(json::array({"existing", 2, "A", "Ascii8"}));
  ASSERT_TRUE(existing.has_value());
  EXPECT_EQ(std::get<ResaveEntryPayload>(*existing).index, 2u);
  // Inside merge entries, a mapper map holding an empty object is accepted.
  auto seq = decode_merge_entry_payload(json::array({"new", "a", "A", {{"Konami4", json::object()}}}));
  ASSERT_TRUE(seq.has_value());
  EXPECT_EQ(std::get<EntryPayload>(*seq).name, "A");
  EXPECT_EQ(std::get<EntryPayload>(*seq).mapper, Mapper::Konami4);

  // "index" sorts before "kind", yet the unknown-kind error wins, so the tag is read before other
  // keys. Array length errors count only the fields after the kind: ["new"] reports 0. Arrays and
  // nested flags that run too long get "elements in sequence" texts here, unlike the plain entry
  // decoder.
  const std::pair<json, std::string> cases[] = {
      {json{{"name", "A"}}, "missing field `kind`"},
      {json{{"kind", "New"}}, "unknown variant `New`, expected `existing` or `new`"},
      {json{{"kind", 1}}, "invalid type: integer `1`, expected variant identifier"},
      {json{{"index", "x"}, {"kind", "old"}}, "unknown variant `old`, expected `existing` or `new`"},
      {5, "invalid type: integer `5`, expected internally tagged enum MergeEntryPayload"},
      {json{{"kind", "existing"}, {"name", "A"}, {"mapper", "Ascii8"}}, "missing field `index`"},
      {json{{"kind", "new"}, {"index", 0}, {"name", "A"}, {"mapper", "Ascii8"}},
       "missing field `sourceRomPath`"},
      {json::array({"existing", 2, "A"}),
       "invalid length 2, expected struct variant MergeEntryPayload::Existing with 6 elements"},
      {json::array({"new"}),
       "invalid length 0, expected struct variant MergeEntryPayload::New with 6 elements"},
      {json::array(), "missing field `kind`"},
      {json::array({"new", "a", "A", "Konami4", nullptr, json::array(), nullptr, "x"}),
       "invalid length 7, expected 6 elements in sequence"},
      {json{{"kind", "new"},
            {"sourceRomPath", "a"},
            {"name", "A"},
            {"mapper", "Konami4"},
            {"flags", json::array({true, false, true})}},
       "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& [value, error] : cases)
    EXPECT_EQ(error_of(decode_merge_entry_payload(value)), error) << value.dump();
}

// Both '/' and '\\' separate components, and only the last extension is removed. A name starting
// with a dot keeps it. A trailing separator is ignored. A last component of "..", a bare root or
// an empty path gives no stem.
TEST(FileStem, LastComponentWithoutItsLastExtension) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"C:\\roms\\Space_konami5.rom", "Space_konami5"},
      {"games/Foo_konami4.rom", "Foo_konami4"},
      {"game.v2.rom", "game.v2"},
      {".hidden", ".hidden"},
      {"noext", "noext"},
      {"dir/sub/", "sub"},
      {"dir/..", std::nullopt},
      {"/", std::nullopt},
      {"C:\\", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(file_stem(path), stem) << path;
}

}  // namespace
}  // namespace quarvel::handlers
