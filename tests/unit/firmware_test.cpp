/*
 * Tests reading the embedded firmware metadata record from a UF2 image, parsing family ID text,
 * and checking an image against optional manifest constraints. Test images come from shared
 * fixtures; image_with appends a record block to a two-block single-family image. ScopedEnv pins
 * kDisableNoMetadataVariable for each test, since it decides whether a missing record warns.
 * issue_lines flattens a report into "E code message" or "W code message" strings, so one
 * comparison checks the text, the severity and the order of every issue.
 */
#include "firmware/extract.h"
#include "firmware/validate.h"
#include "uf2_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quarvel::firmware {
namespace {

using testing_support::make_block;
using testing_support::record_block;
using testing_support::RecordSpec;
using testing_support::single_family_image;
using uf2::kFamilyRp2350ArmS;

// Sets or clears an environment variable for one test.
class ScopedEnv {
 public:
  // Saves any earlier value before overwriting it, so the destructor can restore it; a variable
  // that was unset at construction ends up unset again.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // Restores the saved value, or removes the variable when none existed before.
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }

 private:
  // _putenv_s with an empty value removes the variable, so on Windows a null value and "" both
  // leave the variable unset.
  void set(const char* value) {
#ifdef _WIN32
    _putenv_s(name_, value ? value : "");
#else
    if (value)
      ::setenv(name_, value, 1);
    else
      ::unsetenv(name_);
#endif
  }
  // Only the pointer is stored, so the caller's string must outlive this object.
  const char* name_;
  // Empty when the variable was unset at construction.
  std::optional<std::string> old_;
};

// A sound single-family image of 3 blocks whose last block is the record.
uf2::Uf2File image_with(const RecordSpec& spec) {
  // The two family blocks are renumbered to claim 3 in all, so the record appended as block 2 of 3
  // completes the count.
  uf2::Uf2File image = single_family_image(kFamilyRp2350ArmS, 2);
  for (auto& b : image.blocks) b.num_blocks = 3;
  image.blocks.push_back(record_block(spec, 2, 3));
  return image;
}

TEST(FirmwareMetadata, DecodesTheRecord) {
  // The default RecordSpec decodes to model "msx-cart-a", version "1.2.3", a catalog at 0x10200000
  // of 0x100000 bytes, and the RP2350 ARM-S family.
  auto metadata = extract_embedded_metadata(image_with({}));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(*metadata, (FirmwareMetadata{"msx-cart-a", "1.2.3", {0x10200000, 0x100000}, kFamilyRp2350ArmS}));
}

TEST(FirmwareMetadata, TextFieldsEndAtTheFirstNulOrTheFieldEnd) {
  struct Case {
    std::string model;  // bytes placed at the model field
    std::optional<std::string> decoded;
  };
  // The model field is 32 bytes. A field with no NUL is read whole, trailing spaces are kept, and
  // a leading NUL gives "". Invalid UTF-8 before the NUL makes the whole record absent, not just
  // this field.
  const Case cases[] = {
      {std::string(32, 'M'), std::string(32, 'M')},
      {"abc   ", "abc   "},
      {std::string("\0xyz", 4), ""},
      {std::string("ok\0\xff\xfe", 5), "ok"},  // bytes after the NUL do not matter
      {"bad\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    RecordSpec spec;
    spec.model = c.model;
    auto metadata = extract_embedded_metadata(image_with(spec));
    ASSERT_EQ(metadata.has_value(), c.decoded.has_value()) << c.model;
    if (metadata) {
      EXPECT_EQ(metadata->model, *c.decoded);
    }
  }
  RecordSpec bad_version;
  // The version field follows the same rule: a lone 0xC3 lead byte is incomplete UTF-8, so no
  // metadata is returned.
  bad_version.firmware_version = "\xc3";
  EXPECT_FALSE(extract_embedded_metadata(image_with(bad_version)));
}

TEST(FirmwareMetadata, AbsentForWrongMagicVersionOrAddress) {
  RecordSpec wrong_magic;
  // Only the last of the 16 magic bytes differs.
  wrong_magic.magic = std::string_view("QUARVELFWMETA\0\0X", 16);
  EXPECT_FALSE(extract_embedded_metadata(image_with(wrong_magic)));
  RecordSpec version_256;
  version_256.version = 0x0100;
  EXPECT_FALSE(extract_embedded_metadata(image_with(version_256)));

  uf2::Uf2File below = image_with({});
  // The block now starts 256 bytes below kMetadataAddress and, with 476 bytes, still spans it, but
  // the bytes found there are no longer the record.
  below.blocks.back().target_addr = kMetadataAddress - 256;
  below.blocks.back().payload_size = 476;
  EXPECT_FALSE(extract_embedded_metadata(below));
}

TEST(FirmwareMetadata, ShortPayloadReadsZerosAndTheLaterBlockWins) {
  uf2::Uf2File image = image_with({});
  // With 86 payload bytes the record still decodes; bytes past payload_size read as zeros rather
  // than failing.
  image.blocks.back().payload_size = 86;
  EXPECT_TRUE(extract_embedded_metadata(image));
  image.blocks.back().payload_size = 16;  // the version reads as 0
  EXPECT_FALSE(extract_embedded_metadata(image));

  RecordSpec second;
  second.model = "second";
  image = image_with({});
  // A second record block added after the first replaces it: the block that comes later in the
  // image wins.
  image.blocks.push_back(record_block(second));
  auto metadata = extract_embedded_metadata(image);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->model, "second");
}

TEST(FamilyIdText, AcceptsHexWithOptionalPrefixAndPlus) {
  // Accepted: an optional 0x or 0X prefix, then an optional '+', then hex digits; leading zeros
  // may run past eight digits as long as the value fits 32 bits.
  for (const char* text : {"0x1f", "0X1F", "1f", "+1f", "0x+1f", "0x0000000001f"})
    EXPECT_EQ(parse_family_id(text), 31u) << text;
  EXPECT_EQ(parse_family_id("0x0000000001"), 1u);
  EXPECT_EQ(parse_family_id("0xE48BFF59"), 0xE48BFF59u);
  EXPECT_EQ(parse_family_id("ffffffff"), 0xFFFFFFFFu);
}

TEST(FamilyIdText, RefusesEverythingElseNamingTheWholeText) {
  for (const char* text :
       {"", "0x", "+", "-", "-1", "0x-1", "+0x1", " 0x1", "0x1 ", "0x100000000", "0xg", "++1"}) {
    auto parsed = parse_family_id(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().text, text);
  }
  // The message quotes the input and escapes the quotes inside it.
  EXPECT_EQ(parse_family_id("0x1 \"q\"").error().message(), "invalid family ID format: \"0x1 \\\"q\\\"\"");
}

// Matches the default record: the model list includes "msx-cart-a" (not first), then the family,
// the catalog address and the size.
const FirmwareConstraints kMatching{{"other", "msx-cart-a"}, kFamilyRp2350ArmS, 0x10200000, 0x100000};

std::vector<std::string> issue_lines(const FirmwareValidationReport& report) {
  std::vector<std::string> out;
  for (const auto& issue : report.issues)
    out.push_back(std::string(issue.severity == IssueSeverity::Error ? "E " : "W ") + issue.code + " " +
                  issue.message);
  return out;
}

TEST(FirmwareValidation, MatchingImageHasNoIssues) {
  // Unset, so a missing record would warn; here the record is present.
  ScopedEnv env(kDisableNoMetadataVariable, nullptr);
  auto report = validate_firmware(image_with({}), kMatching);
  EXPECT_TRUE(report.issues.empty()) << testing::PrintToString(issue_lines(report));
  EXPECT_TRUE(report.metadata);
  EXPECT_TRUE(report.valid);
}

TEST(FirmwareValidation, MissingRecordWarnsUnlessTheSwitchIsExactlyOne) {
  const auto image = single_family_image(kFamilyRp2350ArmS, 2);
  const std::vector<std::string> warning = {
      "W FIRMWARE.NO_METADATA UF2 does not contain embedded firmware metadata; using manifest values only"};
  struct Case {
    const char* value;
    bool warned;
  };
  // Only the exact text "1" silences the warning; "true", "01", " 1", "" and unset all warn.
  // Either way the report stays valid.
  for (auto c : {Case{nullptr, true}, Case{"1", false}, Case{"true", true}, Case{"01", true},
                 Case{" 1", true}, Case{"", true}}) {
    ScopedEnv env(kDisableNoMetadataVariable, c.value);
    auto report = validate_firmware(image, std::nullopt);
    EXPECT_EQ(issue_lines(report), c.warned ? warning : std::vector<std::string>{})
        << (c.value ? c.value : "unset");
    EXPECT_TRUE(report.valid);
    EXPECT_FALSE(report.metadata);
  }
}

// Errors are listed first and warnings after, each group in the order its checks ran, so the
// multi-family warning comes last even though it is found first. The two inserted blocks make the
// record block number 4, so its 300-byte payload is the first error. The primary family is then
// checked against the manifest, then each embedded field; model names are compared
// case-sensitively.
TEST(FirmwareValidation, ErrorsComeFirstInTheOrderTheChecksRan) {
  ScopedEnv env(kDisableNoMetadataVariable, nullptr);
  RecordSpec spec;
  spec.model = "Msx-Cart-A";
  spec.family_id = 0xE48BFF56;
  spec.catalog_target_addr = 0x10000000;
  spec.max_catalog_size = 7;
  uf2::Uf2File image = image_with(spec);
  // Two marker blocks: a structural warning found before every error below.
  image.blocks.insert(image.blocks.begin(), make_block({0x30000100, uf2::kFamilyData, 1, 2}));
  image.blocks.insert(image.blocks.begin(), make_block({0x30000000, uf2::kFamilyData, 0, 2}));
  image.blocks.back().payload_size = 300;
  FirmwareConstraints constraints = kMatching;
  // Differs from both the image's primary family and the record's family, so two family errors
  // appear.
  constraints.family_id = 0xE48BFF5A;

  auto report = validate_firmware(image, constraints);
  EXPECT_FALSE(report.valid);
  EXPECT_EQ(
      issue_lines(report),
      (std::vector<std::string>{
          "E UF2.UNEXPECTED_PAYLOAD_SIZE block 4: payload_size is 300, expected 256",
          "E UF2.INCOMPATIBLE_FAMILY family ID mismatch: manifest expects 0xe48bff5a, UF2 primary family is "
          "0xe48bff59",
          "E FIRMWARE.METADATA_MISMATCH embedded model \"Msx-Cart-A\" is not listed in manifest "
          "compatibleModels [\"other\", \"msx-cart-a\"]",
          "E FIRMWARE.METADATA_MISMATCH familyId mismatch: manifest 0xe48bff5a, embedded 0xe48bff56",
          "E FIRMWARE.METADATA_MISMATCH catalogTargetAddr mismatch: manifest 0x10200000, embedded 0x10000000",
          "E FIRMWARE.METADATA_MISMATCH maxCatalogSize mismatch: manifest 1048576, embedded 7",
          "W UF2.MULTI_FAMILY multi-family UF2: 0xe48bff59 (3 blocks), 0xe48bff58 (2 blocks)",
      }));
}

TEST(FirmwareValidation, ConstraintsWithoutRecordCheckOnlyThePrimaryFamily) {
  ScopedEnv env(kDisableNoMetadataVariable, "1");
  // The switch is "1" and the image has no record, so only the primary family is compared; the
  // empty model list and the zero address and size raise nothing.
  FirmwareConstraints constraints{{}, 0x12345678, 0, 0};
  auto report = validate_firmware(single_family_image(kFamilyRp2350ArmS, 1), constraints);
  EXPECT_EQ(issue_lines(report),
            (std::vector<std::string>{
                "E UF2.INCOMPATIBLE_FAMILY family ID mismatch: manifest expects 0x12345678, UF2 "
                "primary family is 0xe48bff59"}));

  uf2::Uf2File no_family;
  // A block with no family leaves no primary family to compare, so no issue is raised.
  no_family.blocks.push_back(make_block({0x10000000, std::nullopt, 0, 1}));
  EXPECT_TRUE(validate_firmware(no_family, constraints).issues.empty());
}

TEST(FirmwareValidation, EmptyModelListNeverMatchesAndEmptyImageIsInvalid) {
  ScopedEnv env(kDisableNoMetadataVariable, nullptr);
  FirmwareConstraints constraints = kMatching;
  // An empty model list cannot contain the embedded model, so exactly one mismatch is reported.
  constraints.compatible_models.clear();
  auto report = validate_firmware(image_with({}), constraints);
  ASSERT_EQ(report.issues.size(), 1u);
  EXPECT_TRUE(report.issues[0].message.ends_with("compatibleModels []"));

  // A default-constructed file has no blocks: a format error that makes the report invalid, plus
  // the missing-record warning.
  auto empty = validate_firmware({}, std::nullopt);
  EXPECT_FALSE(empty.valid);
  EXPECT_EQ(issue_lines(empty),
            (std::vector<std::string>{
                "E UF2.INVALID_FORMAT UF2 file contains no blocks",
                "W FIRMWARE.NO_METADATA UF2 does not contain embedded firmware metadata; using "
                "manifest values only"}));
}

}  // namespace
}  // namespace quarvel::firmware
