/*
 * Tests how manifest documents are read, checked and written back. decode_index reads an index in
 * object or array form and reports each fault with its line and column. validate_index checks an
 * index once it has been decoded. list_entries reads a sub-manifest as the kind the caller names
 * and turns each entry into a list entry. to_json writes decoded values back out. The helpers
 * below build well-formed documents with nlohmann::json, and each case changes one member of them;
 * the tests are tables looped over, where an empty expected text means the case must decode or
 * pass.
 */
#include "manifest/documents.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace quarvel::manifest {
namespace {

using nlohmann::json;

// Sixty-four lowercase hex characters: the one length validate_index accepts, since 63 and 65 fail
// below. It is used wherever a well-formed digest is needed.
const std::string kDigest(64, 'a');

// A manifest reference in object form with all four members: kind, channel, url and sha256.
json ref_json(std::string kind = "firmware", std::string channel = "stable") {
  return {{"kind", kind}, {"channel", channel}, {"url", "fw/stable.json"}, {"sha256", kDigest}};
}

// A firmware entry with every required member. ListEntries shows that publishedAt and
// minLumbrelVersion are read but not carried to the list entry, although removing
// minLumbrelVersion fails the decode.
json firmware_entry_json() {
  return {{"id", "fw-1"},
          {"version", "1.2.0"},
          {"publishedAt", "2024-05-01"},
          {"url", "https://x/fw.uf2"},
          {"sha256", kDigest},
          {"sizeBytes", 1024},
          {"familyId", "0xe48bff56"},
          {"compatibleModels", {"m1"}},
          {"minLumbrelVersion", "0.9.0"},
          {"composition", {{"catalogTargetAddr", "0x10100000"}, {"maxCatalogSize", 65536}}}};
}

// A catalog entry with only the members the cases need. The optional ones are listed in
// ListEntries' catalog_extras.
json catalog_entry_json() {
  return {{"id", "cat-1"},   {"url", "https://x/c.cat"}, {"sha256", kDigest},
          {"sizeBytes", 10}, {"title", "Games"},         {"compatibleFirmware", ">=1.0"}};
}

// Wraps entries in the sub-manifest envelope. kind here is only what the document declares:
// list_entries reads the entries as the kind passed to it.
json sub_manifest(const char* kind, json entries) {
  return {{"schemaVersion", 1},
          {"kind", kind},
          {"channel", "stable"},
          {"updatedAt", "2024-05-01"},
          {"entries", std::move(entries)}};
}

// Collapses a result to its error text, or to "<decoded>" on success. This lets starts_with checks
// run on every case without reading error() from a result that holds a value.
std::string error_of(std::expected<std::vector<ManifestListEntry>, DecodeError> r) {
  return r ? std::string("<decoded>") : r.error();
}

// The first three cases decode: the object form, the array form with fields in the order
// schemaVersion, updatedAt, manifests and with whitespace and a newline around it, and an object
// with an unknown key whose nested value is skipped. Schema errors point at the last character of
// the offending token. For example, in {"schemaVersion":1.0,...} the value 1.0 spans columns 18 to
// 20, so the error reports column 20.
TEST(IndexDecoding, AcceptsBothFormsAndReportsFaultsWithTheirPlace) {
  struct Case {
    std::string body;
    std::string expected;  // "" when it decodes
  };
  // A missing field is reported at the closing brace: the SchemaVersion body is 49 characters
  // long. 4294967296 is one past the u32 maximum. With a null schemaVersion followed by a
  // duplicate, the null is reported, so the first fault met wins. An empty body gives column 0.
  const std::vector<Case> cases = {
      {R"({"schemaVersion":1,"updatedAt":"","manifests":[]})", ""},
      {R"( [1, "t", []] )"
       "\n",
       ""},
      {R"({"schemaVersion":1,"updatedAt":"","manifests":[],"extra":{"deep":[1,{"x":null}]}})", ""},
      {R"({"schemaVersion":1.0,"updatedAt":"","manifests":[]})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
      {R"({"schemaVersion":-1,"updatedAt":"","manifests":[]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"schemaVersion":4294967296,"updatedAt":"","manifests":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {R"({"schemaVersion":"1","updatedAt":"","manifests":[]})",
       "invalid type: string \"1\", expected u32 at line 1 column 20"},
      {R"({"SchemaVersion":1,"updatedAt":"","manifests":[]})",
       "missing field `schemaVersion` at line 1 column 49"},
      {R"({"schemaVersion":1})", "missing field `updatedAt` at line 1 column 19"},
      {R"({"schemaVersion":1,"schemaVersion":1})", "duplicate field `schemaVersion` at line 1 column 34"},
      {R"({"schemaVersion":null,"schemaVersion":1})", "invalid type: null, expected u32 at line 1 column 21"},
      {"null", "invalid type: null, expected struct IndexManifest at line 1 column 4"},
      {"[1,\"t\"]", "invalid length 2, expected struct IndexManifest with 3 elements at line 1 column 7"},
      {"[1,\"t\",[],4]", "trailing characters at line 1 column 11"},
      {R"({"schemaVersion":1,"updatedAt":"","manifests":[],})", "trailing comma at line 1 column 50"},
      {R"({"schemaVersion":1,"updatedAt":"","manifests":[]} {})", "trailing characters at line 1 column 51"},
      {R"({"schemaVersion":1,"updatedAt":"","manifests":{}})",
       "invalid type: map, expected a sequence at line 1 column 46"},
      {"{\"schemaVersion\":1,\n\"updatedAt\":\"\",\n\"manifests\":[5]}",
       "invalid type: integer `5`, expected struct ManifestRef at line 3 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // ASSERT_FALSE ends the test before error() would be read from a decoded value. The text
  // streamed into EXPECT_TRUE is only evaluated when the expectation fails, and then an error is
  // present.
  for (const auto& c : cases) {
    auto decoded = decode_index(c.body);
    if (c.expected.empty()) {
      EXPECT_TRUE(decoded.has_value()) << c.body << ": " << decoded.error();
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.body;
      EXPECT_EQ(decoded.error(), c.expected) << c.body;
    }
  }
}

// A kind is accepted as a lowercase string or as a one-key object whose value is null. Matching is
// case-sensitive. A null, a number or a two-key object as kind gives only "expected value", and a
// non-null value inside the object gives "expected unit". A reference in array form needs exactly
// four elements.
TEST(IndexDecoding, ReferenceKindsAndForms) {
  auto index_with = [](const std::string& ref) {
    return R"({"schemaVersion":1,"updatedAt":"u","manifests":[)" + ref + "]}";
  };
  // The digest is quoted so it can be spliced into the raw JSON text of each reference.
  const std::string digest = "\"" + kDigest + "\"";
  struct Case {
    std::string ref;
    std::string expected;  // error without position, "" for success
    // Checked only for the cases that decode.
    ManifestKind kind = ManifestKind::Firmware;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"catalog","channel":"beta","url":"u","sha256":)" + digest + "}", "", ManifestKind::Catalog},
      {R"({"kind":{"sdpack":null},"channel":"c","url":"u","sha256":)" + digest + "}", "",
       ManifestKind::SdPack},
      {R"(["firmware","c","u",)" + digest + "]", "", ManifestKind::Firmware},
      {R"({"kind":"Firmware","channel":"c","url":"u","sha256":"x"})",
       "unknown variant `Firmware`, expected one of `firmware`, `catalog`, `sdpack`"},
      {R"({"kind":null,"channel":"c","url":"u","sha256":"x"})", "expected value"},
      {R"({"kind":7,"channel":"c","url":"u","sha256":"x"})", "expected value"},
      {R"({"kind":{"sdpack":1},"channel":"c","url":"u","sha256":"x"})",
       "invalid type: integer `1`, expected unit"},
      {R"({"kind":{"sdpack":null,"x":1},"channel":"c","url":"u","sha256":"x"})", "expected value"},
      {R"({"kind":{"7":null},"channel":"c","url":"u","sha256":"x"})",
       "unknown variant `7`, expected one of `firmware`, `catalog`, `sdpack`"},
      {R"(["firmware","c","u"])", "invalid length 3, expected struct ManifestRef with 4 elements"},
      {R"(["firmware","c","u","d","e"])", "trailing characters"},
      {R"({"channel":"c","url":"u","sha256":"x"})", "missing field `kind`"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_index(index_with(c.ref));
    if (c.expected.empty()) {
      ASSERT_TRUE(decoded.has_value()) << c.ref << ": " << decoded.error();
      ASSERT_EQ(decoded->manifests.size(), 1u);
      EXPECT_EQ(decoded->manifests[0].kind, c.kind) << c.ref;
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.ref;
      // The column varies with the length of each spliced reference, so only the message and the
      // position prefix that follows it are compared.
      EXPECT_TRUE(decoded.error().starts_with(c.expected + " at line 1 column ")) << decoded.error();
    }
  }
}

// The version is checked before any digest, because the version-2 case carries a valid digest. A
// digest must be exactly 64 hex characters, and either case is accepted. The first bad digest in
// order is reported, so "short", which comes after it, never is. two_byte fails the hex test even
// though its byte count is 64.
TEST(ValidateIndex, SchemaVersionThenTheFirstMalformedDigest) {
  auto index = [](std::vector<std::string> digests, std::uint32_t version = 1) {
    // IndexManifest fields in order: schemaVersion, updatedAt, manifests. Each digest goes into a
    // catalog reference, and validation ignores the other reference members.
    IndexManifest out{version, "", {}};
    for (auto& d : digests) out.manifests.push_back({ManifestKind::Catalog, "c", "u", d});
    return out;
  };
  const std::string upper(64, 'F');
  std::string two_byte = std::string(62, 'a') + "\xc3\xa9";  // 64 bytes, 63 characters
  struct Case {
    IndexManifest index;
    std::string expected;  // "" when it passes
  };
  const std::vector<Case> cases = {
      {index({}), ""},
      {index({kDigest, upper}), ""},
      {index({kDigest}, 2), "unsupported schemaVersion 2"},
      {index({std::string(63, 'a')}), "invalid sha256 format: " + std::string(63, 'a')},
      {index({std::string(65, 'a')}), "invalid sha256 format: " + std::string(65, 'a')},
      {index({kDigest, std::string(63, 'a') + "g", "short"}),
       "invalid sha256 format: " + std::string(63, 'a') + "g"},
      {index({two_byte}), "invalid sha256 format: " + two_byte},
  };
  for (const auto& c : cases) {
    // The URL is not inspected: it is only copied into the error, as the url check below shows.
    auto checked = validate_index(c.index, "http://h/index.json");
    if (c.expected.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.expected;
      EXPECT_EQ(checked.error().message, c.expected);
      EXPECT_EQ(checked.error().url, "http://h/index.json");
    }
  }
  // The digest keeps its case.
  auto decoded =
      decode_index(json{{"schemaVersion", 1}, {"updatedAt", ""}, {"manifests", {ref_json()}}}.dump());
  ASSERT_TRUE(decoded.has_value());
  // The decoded index is written back through to_json, and the digest comes out exactly as it went
  // in.
  EXPECT_EQ(to_json(*decoded)["manifests"][0]["sha256"], kDigest);
}

// Each case changes one member with merge_patch. The edges it shows: sizeBytes takes the u64
// maximum, romCount is a u32, and sortOrder is an i32 that takes -5 but not 2147483648, one past
// its maximum. Unknown members of a pack entry are skipped. A schemaVersion of 7 in a sub-manifest
// decodes, and duplicate keys fail even when the first value is null.
TEST(SubManifestDecoding, EntryRulesAndFaults) {
  auto firmware = [](json changes) {
    json entry = firmware_entry_json();
    // In merge_patch a null value deletes the key and objects merge recursively. So
    // {"composition":{"maxCatalogSize":null}} removes only that nested member and keeps
    // catalogTargetAddr.
    entry.merge_patch(changes);
    return sub_manifest("firmware", json::array({entry})).dump();
  };
  auto catalog = [](json changes) {
    json entry = catalog_entry_json();
    entry.merge_patch(changes);
    return sub_manifest("catalog", json::array({entry})).dump();
  };
  struct Case {
    std::string body;
    ManifestKind kind;
    std::string expected;  // error without position, "" for success
  };
  // For catalog entries in array form, rows of five or six elements are refused, and a
  // seven-element row whose sixth element is null decodes.
  const std::vector<Case> cases = {
      {firmware(json::object()), ManifestKind::Firmware, ""},
      {firmware({{"minLumbrelVersion", nullptr}}), ManifestKind::Firmware,
       "missing field `minLumbrelVersion`"},
      {firmware({{"sizeBytes", 18446744073709551615ull}}), ManifestKind::Firmware, ""},
      {firmware({{"sizeBytes", "1024"}}), ManifestKind::Firmware,
       "invalid type: string \"1024\", expected u64"},
      {firmware({{"composition", json::array({"0x1"})}}), ManifestKind::Firmware,
       "invalid length 1, expected struct FirmwareComposition with 2 elements"},
      {firmware({{"composition", {{"maxCatalogSize", nullptr}}}}), ManifestKind::Firmware,
       "missing field `maxCatalogSize`"},
      {catalog({{"compatibleModels", nullptr}}), ManifestKind::Catalog, ""},  // merge_patch removes it
      {catalog({{"compatibleFirmware", {"a"}}}), ManifestKind::Catalog,
       "invalid type: sequence, expected a string"},
      {catalog({{"romCount", 4294967296ull}}), ManifestKind::Catalog,
       "invalid value: integer `4294967296`, expected u32"},
      {catalog({{"sortOrder", -5}}), ManifestKind::Catalog, ""},
      {catalog({{"sortOrder", 2147483648ull}}), ManifestKind::Catalog,
       "invalid value: integer `2147483648`, expected i32"},
      {catalog({{"isNew", 1}}), ManifestKind::Catalog, "invalid type: integer `1`, expected a boolean"},
      {sub_manifest("sdpack", json::array({{{"id", "p"},
                                            {"url", "u"},
                                            {"sha256", "s"},
                                            {"sizeBytes", 1},
                                            {"title", "t"},
                                            {"other", {1, 2}}}}))
           .dump(),
       ManifestKind::SdPack, ""},
      // A sub-manifest is read as the kind that was asked for, whatever it declares.
      {sub_manifest("sdpack", json::array({catalog_entry_json()})).dump(), ManifestKind::Catalog, ""},
      {sub_manifest("catalog", json::array({catalog_entry_json()})).dump(), ManifestKind::SdPack, ""},
      {R"({"schemaVersion":7,"kind":"catalog","channel":"x","updatedAt":"","entries":[]})",
       ManifestKind::Catalog, ""},
      {R"({"schemaVersion":1,"kind":"catalog","channel":"x","updatedAt":"","entries":[["i","u","s",1,"t"]]})",
       ManifestKind::Catalog, "invalid length 6, expected struct CatalogEntry with 13 elements"},
      {R"({"schemaVersion":1,"kind":"catalog","channel":"x","updatedAt":"","entries":[["i","u","s",1,"t",null]]})",
       ManifestKind::Catalog, "invalid length 6, expected struct CatalogEntry with 13 elements"},
      {R"({"schemaVersion":1,"kind":"catalog","channel":"x","updatedAt":"","entries":[["i","u","s",1,"t",null,"f"]]})",
       ManifestKind::Catalog, ""},
      {R"({"schemaVersion":1,"kind":"sdpack","channel":"x","updatedAt":"","entries":[{"id":"i","url":"u","sha256":"s","sizeBytes":1,"title":"t","description":null,"description":"d"}]})",
       ManifestKind::SdPack, "duplicate field `description`"},
      {R"({"schemaVersion":1,"kind":"catalog","channel":"x","updatedAt":"","entries":[],"entries":[]})",
       ManifestKind::Catalog, "duplicate field `entries`"},
  };
  for (const auto& c : cases) {
    // The kind comes from the case, not from the document, which is how the mismatched-kind cases
    // decode.
    auto decoded = list_entries(c.body, c.kind);
    if (c.expected.empty()) {
      EXPECT_TRUE(decoded.has_value()) << c.body << ": " << decoded.error();
    } else {
      // error_of is needed because a case expected to fail may still decode, and error() must not
      // be read then.
      EXPECT_TRUE(error_of(decoded).starts_with(c.expected + " at line 1 column ")) << c.body << "\n"
                                                                                    << error_of(decoded);
    }
  }
  // Null is not an empty list.
  json entry = catalog_entry_json();
  // Assigning through operator[] keeps the key with a null value, whereas merge_patch would delete
  // it and the entry would decode.
  entry["compatibleModels"] = nullptr;
  EXPECT_TRUE(
      error_of(list_entries(sub_manifest("catalog", json::array({entry})).dump(), ManifestKind::Catalog))
          .starts_with("invalid type: null, expected a sequence"));
}

// A firmware list entry drops publishedAt and minLumbrelVersion and gets yanked false when none is
// given; changelog and deprecated appear only when given. Catalog optional members are carried as
// given, even an empty description and false flags. A pack entry keeps isNew but not
// compatibleModels.
TEST(ListEntries, CarryWhatEachKindGives) {
  json plain_fw = firmware_entry_json();
  json marked_fw = firmware_entry_json();
  marked_fw["changelog"] = "fixes";
  marked_fw["deprecated"] = true;
  marked_fw["yanked"] = true;
  // The two-element brace list becomes a JSON array of the two entries.
  auto fw = list_entries(sub_manifest("firmware", {plain_fw, marked_fw}).dump(), ManifestKind::Firmware);
  ASSERT_TRUE(fw.has_value()) << fw.error();
  EXPECT_EQ(to_json((*fw)[0]),
            (json{{"id", "fw-1"},
                  {"version", "1.2.0"},
                  {"url", "https://x/fw.uf2"},
                  {"sha256", kDigest},
                  {"sizeBytes", 1024},
                  {"yanked", false},
                  {"familyId", "0xe48bff56"},
                  {"compatibleModels", {"m1"}},
                  {"composition", {{"catalogTargetAddr", "0x10100000"}, {"maxCatalogSize", 65536}}}}));
  EXPECT_EQ(to_json((*fw)[1])["changelog"], "fixes");
  EXPECT_EQ(to_json((*fw)[1])["deprecated"], true);
  EXPECT_EQ(to_json((*fw)[1])["yanked"], true);

  // The optional members of a catalog entry: given in the manifest, carried to its list entry.
  const json catalog_extras = {{"description", ""},     {"compatibleModels", {"m2"}}, {"romCount", 3},
                               {"isRecommended", true}, {"isFeatured", false},        {"isNew", false},
                               {"sortOrder", -1}};
  json full_cat = catalog_entry_json();
  // update adds or overwrites top-level keys and never deletes any.
  full_cat.update(catalog_extras);
  auto cat =
      list_entries(sub_manifest("catalog", {catalog_entry_json(), full_cat}).dump(), ManifestKind::Catalog);
  ASSERT_TRUE(cat.has_value()) << cat.error();
  EXPECT_EQ(to_json((*cat)[0]), (json{{"id", "cat-1"},
                                      {"url", "https://x/c.cat"},
                                      {"sha256", kDigest},
                                      {"sizeBytes", 10},
                                      {"yanked", false},
                                      {"title", "Games"},
                                      {"compatibleFirmware", ">=1.0"}}));
  json expected_full = to_json((*cat)[0]);
  // The expected entry is the bare entry plus the extras, so the full entry may differ from it
  // only in those members.
  expected_full.update(catalog_extras);
  EXPECT_EQ(to_json((*cat)[1]), expected_full);

  auto packs = list_entries(sub_manifest("sdpack", json::array({{{"id", "p"},
                                                                 {"url", "u"},
                                                                 {"sha256", "s"},
                                                                 {"sizeBytes", 1},
                                                                 {"title", "t"},
                                                                 {"isNew", true},
                                                                 {"compatibleModels", {"ignored"}}}}))
                                .dump(),
                            ManifestKind::SdPack);
  ASSERT_TRUE(packs.has_value()) << packs.error();
  // compatibleModels was given to the pack entry but does not appear in its list entry.
  EXPECT_EQ(to_json((*packs)[0]), (json{{"id", "p"},
                                        {"url", "u"},
                                        {"sha256", "s"},
                                        {"sizeBytes", 1},
                                        {"yanked", false},
                                        {"title", "t"},
                                        {"isNew", true}}));
}

// to_json rebuilds the document from the decoded fields, so the unknown keys x and y are gone.
// dump lists keys alphabetically because nlohmann::json's default object type is an ordered map.
TEST(IndexJson, IsWrittenAnewWithoutUnknownKeys) {
  auto decoded = decode_index(
      R"({"schemaVersion":1,"updatedAt":"t","x":1,"manifests":[{"kind":"sdpack","channel":"c","url":"u","sha256":"s","y":2}]})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(
      to_json(*decoded).dump(),
      R"({"manifests":[{"channel":"c","kind":"sdpack","sha256":"s","url":"u"}],"schemaVersion":1,"updatedAt":"t"})");
}

}  // namespace
}  // namespace quarvel::manifest
