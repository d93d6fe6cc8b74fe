/*
 * Tests the JSON payload decoder: the scalar readers, the enumeration reader, and records built
 * from required and defaulted fields, checking both the exact error text of each fault and the
 * values decoded. The local records nest record_reader, list_from_value and enum_reader, so the
 * nested cases show that a fault deep inside a payload comes back in its own reader's words. Each
 * parameterized suite turns a case into a function that returns "" on success or the error text,
 * so one string comparison covers acceptance and rejection alike. A record accepts either a JSON
 * object keyed by field name or an array in declaration order. The second namespace runs the same
 * checks on the system and log payload decoders.
 */
#include "ipc/payload_decoder.h"
#include "ipc/session_state.h"
#include "sidecar/handlers/logs_payloads.h"
#include "sidecar/handlers/system_payloads.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::ipc {
namespace {

using nlohmann::json;

// "" for success, else the error text.
template <class T>
std::string error_of(const Decoded<T>& decoded) {
  // Decoded converts to true only when it holds a value, so error() is read only for a failed
  // decode.
  return decoded ? std::string() : decoded.error();
}

// ---- Records shaped like the ones the methods use ---------------------------------------------

enum class Fs { Fat16, Fat32 };
// Wire names are matched exactly and case-sensitively, so "FAT32" is an unknown variant. With only
// two names, the unknown-variant text reads "expected `fat16` or `fat32`".
constexpr auto kFsNames = enumeration<Fs>({{"fat16", Fs::Fat16}, {"fat32", Fs::Fat32}});
// Same names, but in the single-key map form the value may also be an empty map instead of null. A
// non-empty map is still rejected, as the test at the end of the enumeration section shows.
constexpr auto kFsNamesLenient = kFsNames.with_unit(UnitForm::NullOrEmptyMap);

// Three names, so an unknown-variant error lists them as "one of `a`, `b`, `c`" instead of "`a` or
// `b`".
enum class Gen { Msx1, Msx2, TurboR };
constexpr auto kGenNames =
    enumeration<Gen>({{"Msx1", Gen::Msx1}, {"Msx2", Gen::Msx2}, {"TurboR", Gen::TurboR}});

// Element type of the nested partition list inside Plan.
struct Partition {
  Fs fs = Fs::Fat16;
  std::uint32_t cluster_bytes = 0;
  std::optional<std::string> label;
};
// The record name given here is the one quoted in this record's own errors, for example "expected
// struct SdPartitionSpec with 3 elements". Because label is defaulted and read by
// option_string_from_value, an absent label and a null label both give nullopt.
constexpr auto kPartitionRecord =
    record<Partition>("struct SdPartitionSpec", required_field<&Partition::fs, enum_reader<kFsNames>>("fs"),
                      required_field<&Partition::cluster_bytes, u32_from_value>("clusterBytes"),
                      defaulted_field<&Partition::label, option_string_from_value>("label"));

struct Plan {
  std::vector<Partition> partitions;
  bool mbr = false;
};
// Each element of partitions is decoded as a full Partition record, in map or array form. The
// first failing element's error is returned unchanged.
constexpr auto kPlanRecord = record<Plan>(
    "struct SdPlan",
    required_field<&Plan::partitions, list_from_value<record_reader<kPartitionRecord>>>("partitions"),
    required_field<&Plan::mbr, bool_from_value>("mbr"));

// Defaulted field in front of a required one.
struct Prepare {
  // In array form, the position of each field follows declaration order: diskId 0, plan 1, dryRun
  // 2, expectedIdentityHash 3.
  std::string disk_id;
  Plan plan;
  bool dry_run = false;
  std::string expected_identity_hash;
};
// Because the defaulted dryRun sits before a required field, an array must still supply all four
// elements. Leaving out dryRun would shift expectedIdentityHash into its slot.
constexpr auto kPrepareRecord = record<Prepare>(
    "struct Payload", required_field<&Prepare::disk_id, string_from_value>("diskId"),
    required_field<&Prepare::plan, record_reader<kPlanRecord>>("plan"),
    defaulted_field<&Prepare::dry_run, bool_from_value>("dryRun"),
    required_field<&Prepare::expected_identity_hash, string_from_value>("expectedIdentityHash"));

struct CopyContent {
  std::string disk_id;
  std::string source_path;
  std::uint32_t partition_index = 0;
  bool dry_run = false;
  std::string expected_identity_hash;
};
// Used for the object-form ordering cases. Present keys are visited in sorted key order, and the
// first bad value stops decoding. Missing required fields are reported only after that, in
// declaration order.
constexpr auto kCopyContentRecord = record<CopyContent>(
    "struct Payload", required_field<&CopyContent::disk_id, string_from_value>("diskId"),
    required_field<&CopyContent::source_path, string_from_value>("sourcePath"),
    required_field<&CopyContent::partition_index, u32_from_value>("partitionIndex"),
    defaulted_field<&CopyContent::dry_run, bool_from_value>("dryRun"),
    required_field<&CopyContent::expected_identity_hash, string_from_value>("expectedIdentityHash"));

struct OneText {
  std::string disk_id;
};
// The smallest record: one required string, so any array longer than one element is surplus.
constexpr auto kOneTextRecord =
    record<OneText>("struct Payload", required_field<&OneText::disk_id, string_from_value>("diskId"));

struct AllDefaulted {
  bool removable_only = false;
  std::optional<Gen> gen;
  std::uint64_t limit = 0;
};
// Supplies the value of limit when the field is absent. Without it, limit would keep the member's
// zero.
std::uint64_t default_limit() {
  return 500;
}
// Every field is defaulted, so {} and [] both decode. An array of up to three elements fills a
// prefix of the fields, and a fourth element is surplus. gen uses optional_from_value, so null
// gives nullopt.
constexpr auto kAllDefaultedRecord = record<AllDefaulted>(
    "struct Payload", defaulted_field<&AllDefaulted::removable_only, bool_from_value>("removableOnly"),
    defaulted_field<&AllDefaulted::gen, optional_from_value<enum_reader<kGenNames>>>("gen"),
    defaulted_field<&AllDefaulted::limit, u64_from_value, default_limit>("limit"));

// The entries of a tagged list, whose surplus elements are counted against the field count.
struct Flags {
  bool homebrew = false;
  bool bios = false;
};
// Two defaulted booleans. On its own, surplus elements give the "fewer elements in array" text.
constexpr auto kFlagsRecord =
    record<Flags>("struct FlagsPayload", defaulted_field<&Flags::homebrew, bool_from_value>("homebrew"),
                  defaulted_field<&Flags::bios, bool_from_value>("bios"));
// This variant reports surplus against the field count ("expected 2 elements in sequence"). It
// fits records whose fields follow a tag inside a longer sequence.
constexpr auto kFlagsInSequenceRecord = kFlagsRecord.with_surplus(SurplusText::ElementsInSequence);

// ---- Scalar readers -------------------------------------------------------------------------

using ReaderFn = std::function<std::string(const json&)>;
// Wraps a reader of any value type into one function type, so cases for different readers fit in a
// single parameter list.
template <auto Reader>
ReaderFn reader() {
  return [](const json& v) { return error_of(Reader(v)); };
}

struct ScalarCase {
  const char* name;
  ReaderFn read;
  json value;
  std::string error;  // "" = accepted
};

// Empty fixture; each case carries its own reader, value and expected text.
class ScalarReaderTest : public testing::TestWithParam<ScalarCase> {};

// Compares the reader's error string with the expected one, where "" means the value must be
// accepted.
TEST_P(ScalarReaderTest, AcceptsOrNamesTheFault) {
  const auto& c = GetParam();
  EXPECT_EQ(c.read(c.value), c.error);
}

// The largest value nlohmann::json stores as an unsigned integer.
const json kU64Max = std::numeric_limits<std::uint64_t>::max();
const json kAboveU64 = json::parse("18446744073709551616");  // read back as floating point

// The integer readers keep two kinds of fault apart. A value of the right kind but out of range is
// an "invalid value", such as 4294967296 or -1 for u32. Any floating-point value is an "invalid
// type", even a whole one like 7e0 or -0.0. A list stops at its first bad element, so in [1, 2,
// -3, true] the boolean is never reached. The lambda turns each case's name into the test name, so
// every name must be unique and usable as a gtest identifier.
INSTANTIATE_TEST_SUITE_P(
    Readers, ScalarReaderTest,
    testing::Values(
        ScalarCase{"string_empty", reader<string_from_value>(), "", ""},
        ScalarCase{"string_int", reader<string_from_value>(), 5,
                   "invalid type: integer `5`, expected a string"},
        ScalarCase{"string_null", reader<string_from_value>(), nullptr,
                   "invalid type: null, expected a string"},
        ScalarCase{"optstring_null", reader<option_string_from_value>(), nullptr, ""},
        ScalarCase{"optstring_bool", reader<option_string_from_value>(), true,
                   "invalid type: boolean `true`, expected a string"},
        ScalarCase{"bool_null", reader<bool_from_value>(), nullptr, "invalid type: null, expected a boolean"},
        ScalarCase{"bool_int", reader<bool_from_value>(), 1, "invalid type: integer `1`, expected a boolean"},
        ScalarCase{"u32_max", reader<u32_from_value>(), 4294967295u, ""},
        ScalarCase{"u32_over", reader<u32_from_value>(), 4294967296u,
                   "invalid value: integer `4294967296`, expected u32"},
        ScalarCase{"u32_negative", reader<u32_from_value>(), -1, "invalid value: integer `-1`, expected u32"},
        ScalarCase{"u32_whole_float", reader<u32_from_value>(), json::parse("7e0"),
                   "invalid type: floating point `7.0`, expected u32"},
        ScalarCase{"u32_negative_zero", reader<u32_from_value>(), -0.0,
                   "invalid type: floating point `-0.0`, expected u32"},
        ScalarCase{"u32_string", reader<u32_from_value>(), "1", "invalid type: string \"1\", expected u32"},
        ScalarCase{"u64_max", reader<u64_from_value>(), kU64Max, ""},
        ScalarCase{"u64_above", reader<u64_from_value>(), kAboveU64,
                   "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        ScalarCase{"u64_negative", reader<u64_from_value>(), -5, "invalid value: integer `-5`, expected u64"},
        ScalarCase{"usize_negative", reader<usize_from_value>(), -1,
                   "invalid value: integer `-1`, expected usize"},
        ScalarCase{"usize_float", reader<usize_from_value>(), 1.0,
                   "invalid type: floating point `1.0`, expected usize"},
        ScalarCase{"i64_max", reader<i64_from_value>(), std::numeric_limits<std::int64_t>::max(), ""},
        ScalarCase{"i64_min", reader<i64_from_value>(), std::numeric_limits<std::int64_t>::min(), ""},
        ScalarCase{"i64_over", reader<i64_from_value>(), 9223372036854775808u,
                   "invalid value: integer `9223372036854775808`, expected i64"},
        ScalarCase{"i64_fraction", reader<i64_from_value>(), 1.5,
                   "invalid type: floating point `1.5`, expected i64"},
        ScalarCase{"list_not_array", reader<list_from_value<u32_from_value>>(), json::object(),
                   "invalid type: map, expected a sequence"},
        ScalarCase{"list_bad_element", reader<list_from_value<u32_from_value>>(),
                   json::parse("[1, 2, -3, true]"), "invalid value: integer `-3`, expected u32"}),
    [](const auto& p) { return std::string(p.param.name); });

// Checks the values decoded on success, which the parameterized suite does not look at.
TEST(ScalarReaderValues, ReturnTheNumbersGiven) {
  EXPECT_EQ(u32_from_value(json(7)).value(), 7u);  // a signed, non-negative json int counts as unsigned
  EXPECT_EQ(u64_from_value(kU64Max).value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(i64_from_value(json(std::numeric_limits<std::int64_t>::min())).value(),
            std::numeric_limits<std::int64_t>::min());
  // An unsigned json integer within range is accepted by the signed reader.
  EXPECT_EQ(i64_from_value(json(42u)).value(), 42);
  // The decoded string holds the raw quote character, not an escaped form.
  EXPECT_EQ(string_from_value(json("a\"b")).value(), "a\"b");
  EXPECT_EQ(list_from_value<u32_from_value>(json::parse("[3, 1, 2]")).value(),
            (std::vector<std::uint32_t>{3, 1, 2}));
  // An empty array decodes to an empty vector, not an error.
  EXPECT_EQ(list_from_value<u32_from_value>(json::array()).value(), std::vector<std::uint32_t>{});
}

// ---- Enumerations ---------------------------------------------------------------------------

struct EnumCase {
  // value is JSON text, parsed in the test body.
  const char* name;
  const char* value;
  std::string error;
};

class EnumReaderTest : public testing::TestWithParam<EnumCase> {};

// Every accepted case names fat32, so a successful read must give Fs::Fat32.
TEST_P(EnumReaderTest, ReadsByNameOrSingleKeyMap) {
  const auto& c = GetParam();
  auto read = enum_from_value(json::parse(c.value), kFsNames);
  EXPECT_EQ(error_of(read), c.error);
  if (read) {
    EXPECT_EQ(*read, Fs::Fat32);
  }
}

// Two forms are accepted: a bare name string, or a map with exactly one key whose value is null.
// Any other JSON kind fails with "expected string or map". A map with zero or two keys fails on
// its key count before any name is looked up.
INSTANTIATE_TEST_SUITE_P(
    FsType, EnumReaderTest,
    testing::Values(
        EnumCase{"string", R"("fat32")", ""}, EnumCase{"unit_map", R"({"fat32": null})", ""},
        EnumCase{"empty_map", "{}", "invalid value: map, expected map with a single key"},
        EnumCase{"two_keys", R"({"fat16": null, "fat32": null})",
                 "invalid value: map, expected map with a single key"},
        EnumCase{"non_unit", R"({"fat32": 1})", "invalid type: integer `1`, expected unit"},
        EnumCase{"map_as_unit", R"({"fat32": {}})", "invalid type: map, expected unit"},
        // The name is judged before the value.
        EnumCase{"unknown_key", R"({"fat12": 1})", "unknown variant `fat12`, expected `fat16` or `fat32`"},
        EnumCase{"case_matters", R"("FAT32")", "unknown variant `FAT32`, expected `fat16` or `fat32`"},
        EnumCase{"number", "32", "invalid type: integer `32`, expected string or map"},
        EnumCase{"null", "null", "invalid type: null, expected string or map"},
        EnumCase{"array", R"(["fat32"])", "invalid type: sequence, expected string or map"}),
    [](const auto& p) { return std::string(p.param.name); });

// Covers the three-name error wording, the map form for a second enumeration, and the lenient unit
// form.
TEST(EnumReader, ListsNamesAndHonoursUnitForm) {
  EXPECT_EQ(error_of(enum_from_value(json("msx2"), kGenNames)),
            "unknown variant `msx2`, expected one of `Msx1`, `Msx2`, `TurboR`");
  EXPECT_EQ(enum_from_value(json::parse(R"({"TurboR": null})"), kGenNames).value(), Gen::TurboR);
  EXPECT_EQ(enum_from_value(json::parse(R"({"fat16": {}})"), kFsNamesLenient).value(), Fs::Fat16);
  // The lenient form accepts only an empty map as the unit value.
  EXPECT_EQ(error_of(enum_from_value(json::parse(R"({"fat16": {"x": null}})"), kFsNamesLenient)),
            "invalid type: map, expected unit");
}

// ---- Records --------------------------------------------------------------------------------

struct RecordCase {
  // decode returns "" or the error text; payload is JSON text.
  const char* name;
  std::function<std::string(const json&)> decode;
  const char* payload;
  std::string error;
};

// The spec is taken as a reference template argument, so it must have static storage, as the
// namespace-scope constexpr records do.
template <const auto& Spec>
std::function<std::string(const json&)> decoder() {
  return [](const json& v) { return error_of(decode_record(v, Spec)); };
}

class RecordDecodeTest : public testing::TestWithParam<RecordCase> {};

// Streams the payload so a failing case shows its input.
TEST_P(RecordDecodeTest, FindsTheFirstFault) {
  const auto& c = GetParam();
  EXPECT_EQ(c.decode(json::parse(c.payload)), c.error) << c.payload;
}

// In array form, the element errors come first, so [5, "b"] reports the 5 and not the surplus.
// When required elements are missing, the length quoted is the position of the first required
// field not supplied, not the array's size. For example, ["d", [[], true]] has two elements, skips
// the defaulted dryRun at position 2, and reports 3 for expectedIdentityHash. Likewise ["d", "s",
// 1] reports 4. A surplus is reported with the real element count. In object form, a null for a
// defaulted field is decoded and fails; it is not treated as absent.
INSTANTIATE_TEST_SUITE_P(
    Forms, RecordDecodeTest,
    testing::Values(
        RecordCase{"null_payload", decoder<kOneTextRecord>(), "null",
                   "invalid type: null, expected struct Payload"},
        RecordCase{"number_payload", decoder<kOneTextRecord>(), "5",
                   "invalid type: integer `5`, expected struct Payload"},
        RecordCase{"string_payload", decoder<kOneTextRecord>(), R"("x")",
                   "invalid type: string \"x\", expected struct Payload"},
        // Keys compare case-sensitively; an entry naming no field is never examined.
        RecordCase{"key_case", decoder<kOneTextRecord>(), R"({"DiskId": "x"})", "missing field `diskId`"},
        RecordCase{"unknown_key_ignored", decoder<kOneTextRecord>(),
                   R"({"diskId": "a", "extra": [1, {"x": null}], "zzz": 5})", ""},
        // The bad value whose key sorts first wins, and only then a missing field is reported.
        RecordCase{"first_bad_by_key_order", decoder<kCopyContentRecord>(), R"({"dryRun": 2, "diskId": 1})",
                   "invalid type: integer `1`, expected a string"},
        RecordCase{"later_key_bad", decoder<kCopyContentRecord>(), R"({"diskId": "d", "dryRun": 2})",
                   "invalid type: integer `2`, expected a boolean"},
        RecordCase{"missing_in_declaration_order", decoder<kCopyContentRecord>(),
                   R"({"diskId": "d", "dryRun": false})", "missing field `sourcePath`"},
        RecordCase{"bad_value_before_missing", decoder<kCopyContentRecord>(),
                   R"({"partitionIndex": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        RecordCase{
            "defaulted_null_is_a_failure", decoder<kCopyContentRecord>(),
            R"({"diskId": "d", "sourcePath": "s", "partitionIndex": 0, "dryRun": null, "expectedIdentityHash": "h"})",
            "invalid type: null, expected a boolean"},
        // Array form.
        RecordCase{"array_surplus", decoder<kOneTextRecord>(), R"(["a", "b"])",
                   "invalid length 2, expected fewer elements in array"},
        RecordCase{"array_first_bad_even_if_long", decoder<kOneTextRecord>(), R"([5, "b"])",
                   "invalid type: integer `5`, expected a string"},
        RecordCase{"array_empty_one_field", decoder<kOneTextRecord>(), "[]",
                   "invalid length 0, expected struct Payload with 1 element"},
        RecordCase{"array_required_behind_defaulted", decoder<kPrepareRecord>(), R"(["d", [[], true]])",
                   "invalid length 3, expected struct Payload with 4 elements"},
        RecordCase{"array_short_before_defaulted", decoder<kPrepareRecord>(), R"(["d"])",
                   "invalid length 1, expected struct Payload with 4 elements"},
        RecordCase{"array_short_copy_content", decoder<kCopyContentRecord>(), R"(["d", "s", 1])",
                   "invalid length 4, expected struct Payload with 5 elements"},
        RecordCase{"array_all_defaulted_empty", decoder<kAllDefaultedRecord>(), "[]", ""},
        RecordCase{"object_all_defaulted_empty", decoder<kAllDefaultedRecord>(), "{}", ""},
        RecordCase{"array_all_defaulted_surplus", decoder<kAllDefaultedRecord>(), "[false, null, 1, 2]",
                   "invalid length 4, expected fewer elements in array"},
        // Nested records and lists speak with their own names and give their own texts.
        RecordCase{"nested_missing", decoder<kPrepareRecord>(),
                   R"({"diskId": "d", "plan": {"partitions": []}, "expectedIdentityHash": "h"})",
                   "missing field `mbr`"},
        RecordCase{"nested_wrong_type", decoder<kPrepareRecord>(), R"({"diskId": "d", "plan": 5})",
                   "invalid type: integer `5`, expected struct SdPlan"},
        RecordCase{
            "list_element_fault", decoder<kPlanRecord>(),
            R"({"mbr": true, "partitions": [{"fs": "fat32", "clusterBytes": 4096}, {"fs": "fat12", "clusterBytes": 1}]})",
            "unknown variant `fat12`, expected `fat16` or `fat32`"},
        RecordCase{"list_element_short_array", decoder<kPlanRecord>(), R"([[["fat32"]], true])",
                   "invalid length 1, expected struct SdPartitionSpec with 3 elements"},
        RecordCase{"nested_float_cluster", decoder<kPlanRecord>(), R"([[["fat32", 4096.0]], true])",
                   "invalid type: floating point `4096.0`, expected u32"},
        RecordCase{"surplus_in_sequence", decoder<kFlagsInSequenceRecord>(), "[true, false, true]",
                   "invalid length 3, expected 2 elements in sequence"},
        RecordCase{"surplus_in_array", decoder<kFlagsRecord>(), "[true, false, true]",
                   "invalid length 3, expected fewer elements in array"}),
    [](const auto& p) { return std::string(p.param.name); });

// Mixes the forms at every level. The outer map holds one partition as a map and one as an array.
// The outer array holds a partition as a map with its keys out of order. The fs field appears both
// as a unit map and as a bare string.
TEST(RecordDecode, BothFormsFillTheSameRecord) {
  auto from_map = decode_record(json::parse(R"({"diskId": "d", "dryRun": true, "expectedIdentityHash": "h",
                      "plan": {"mbr": true, "partitions": [{"fs": {"fat16": null}, "clusterBytes": 512, "label": "L"},
                                                           ["fat32", 4096, null]]}})"),
                                kPrepareRecord);
  auto from_seq = decode_record(
      json::parse(
          R"(["d", [[["fat16", 512, "L"], {"clusterBytes": 4096, "fs": "fat32"}], true], true, "h"])"),
      kPrepareRecord);
  // The same expectations run against both results.
  for (const auto* decoded : {&from_map, &from_seq}) {
    ASSERT_TRUE(decoded->has_value()) << decoded->error();
    const Prepare& p = **decoded;
    EXPECT_EQ(p.disk_id, "d");
    EXPECT_TRUE(p.dry_run);
    EXPECT_EQ(p.expected_identity_hash, "h");
    EXPECT_TRUE(p.plan.mbr);
    ASSERT_EQ(p.plan.partitions.size(), 2u);
    EXPECT_EQ(p.plan.partitions[0].fs, Fs::Fat16);
    EXPECT_EQ(p.plan.partitions[0].cluster_bytes, 512u);
    EXPECT_EQ(p.plan.partitions[0].label, "L");
    EXPECT_EQ(p.plan.partitions[1].fs, Fs::Fat32);
    EXPECT_EQ(p.plan.partitions[1].cluster_bytes, 4096u);
    // A null label in array form and an absent label in map form both give nullopt.
    EXPECT_EQ(p.plan.partitions[1].label, std::nullopt);
  }
}

// "[false]" supplies only removableOnly, so gen and limit still take their defaults.
TEST(RecordDecode, DefaultsApplyInBothForms) {
  for (const char* payload : {"{}", "[]", "[false]"}) {
    auto d = decode_record(json::parse(payload), kAllDefaultedRecord);
    ASSERT_TRUE(d) << d.error();
    EXPECT_FALSE(d->removable_only);
    EXPECT_EQ(d->gen, std::nullopt);
    EXPECT_EQ(d->limit, 500u) << payload;  // the named default, not the member's zero
  }
  // Values that are given replace every default, including the named one for limit.
  auto given = decode_record(json::parse(R"({"gen": "Msx2", "limit": 3, "removableOnly": true})"),
                             kAllDefaultedRecord);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->gen, Gen::Msx2);
  EXPECT_EQ(given->limit, 3u);
  EXPECT_TRUE(given->removable_only);
}

// Decodes fields from a span of elements directly, here the elements that follow a leading tag.
TEST(RecordDecode, SequenceAfterATagCountsFromTheTag) {
  auto elements = json::parse(R"(["tag", true])");
  const auto& arr = elements.get_ref<const json::array_t&>();
  // The span starts after the tag, so true lands in the first field, homebrew.
  std::span<const json> rest(arr.data() + 1, arr.size() - 1);
  auto flags = decode_fields_from_seq(rest, kFlagsInSequenceRecord);
  ASSERT_TRUE(flags);
  EXPECT_TRUE(flags->homebrew);
  // bios is missing from the span and takes its default.
  EXPECT_FALSE(flags->bios);
}

}  // namespace
}  // namespace quarvel::ipc

// ---- The system and log records -------------------------------------------------------------

namespace quarvel::handlers {
namespace {

using ipc::error_of;
using nlohmann::json;

// Same shape as RecordCase, for the handler decoders.
struct PayloadCase {
  const char* name;
  std::function<std::string(const json&)> decode;
  const char* payload;
  std::string error;
};

// Adapts any handler decoder to the common "" or error-text form.
template <auto Decoder>
std::function<std::string(const json&)> via() {
  return [](const json& v) { return error_of(Decoder(v)); };
}

class SystemPayloadTest : public testing::TestWithParam<PayloadCase> {};

// Prints the payload when the error text differs.
TEST_P(SystemPayloadTest, DecodesOrNamesTheFault) {
  const auto& c = GetParam();
  EXPECT_EQ(c.decode(json::parse(c.payload)), c.error) << c.payload;
}

// The handler records differ in what they demand. Handshake, cancel and copy have required fields,
// and extra keys in an object are ignored. Session fields may both be absent in object form, yet
// the array form needs both elements, which may be null. Every tail-logs field is defaulted, and
// more than four elements is surplus. The record names in the errors vary: Payload, SessionState,
// TailLogsPayload, ExportLogsPayload.
INSTANTIATE_TEST_SUITE_P(
    Records, SystemPayloadTest,
    testing::Values(
        PayloadCase{"handshake_empty", via<decode_system_handshake_payload>(), "{}",
                    "missing field `clientApiVersion`"},
        PayloadCase{"handshake_extra_key", via<decode_system_handshake_payload>(),
                    R"({"clientApiVersion": "0.1.0", "client": 1})", ""},
        PayloadCase{"handshake_null", via<decode_system_handshake_payload>(), "null",
                    "invalid type: null, expected struct Payload"},
        PayloadCase{"cancel_array", via<decode_system_cancel_payload>(), R"(["dl-1"])", ""},
        PayloadCase{"cancel_empty_array", via<decode_system_cancel_payload>(), "[]",
                    "invalid length 0, expected struct Payload with 1 element"},
        PayloadCase{"copy_one_element", via<decode_system_copy_file_payload>(), R"(["a"])",
                    "invalid length 1, expected struct Payload with 2 elements"},
        PayloadCase{"copy_neither_path", via<decode_system_copy_file_payload>(), "{}",
                    "missing field `sourcePath`"},
        PayloadCase{"session_empty_object", via<ipc::decode_system_set_session_payload>(), "{}", ""},
        PayloadCase{"session_nulls", via<ipc::decode_system_set_session_payload>(), "[null, null]", ""},
        PayloadCase{"session_empty_array", via<ipc::decode_system_set_session_payload>(), "[]",
                    "invalid length 0, expected struct SessionState with 2 elements"},
        PayloadCase{"session_fraction", via<ipc::decode_system_set_session_payload>(),
                    R"({"expiresAt": 1.5})", "invalid type: floating point `1.5`, expected i64"},
        PayloadCase{"session_above_i64", via<ipc::decode_system_set_session_payload>(),
                    R"({"expiresAt": 9223372036854775808})",
                    "invalid value: integer `9223372036854775808`, expected i64"},
        PayloadCase{"session_text_expiry", via<ipc::decode_system_set_session_payload>(),
                    R"({"expiresAt": "1"})", "invalid type: string \"1\", expected i64"},
        PayloadCase{"session_null", via<ipc::decode_system_set_session_payload>(), "null",
                    "invalid type: null, expected struct SessionState"},
        PayloadCase{"tail_empty_object", via<decode_system_tail_logs_payload>(), "{}", ""},
        PayloadCase{"tail_empty_array", via<decode_system_tail_logs_payload>(), "[]", ""},
        PayloadCase{"tail_five", via<decode_system_tail_logs_payload>(), "[null, null, null, null, null]",
                    "invalid length 5, expected fewer elements in array"},
        PayloadCase{"tail_negative_limit", via<decode_system_tail_logs_payload>(), R"({"limit": -1})",
                    "invalid value: integer `-1`, expected usize"},
        PayloadCase{"tail_null", via<decode_system_tail_logs_payload>(), "null",
                    "invalid type: null, expected struct TailLogsPayload"},
        PayloadCase{"export_empty", via<decode_system_export_logs_zip_payload>(), "{}",
                    "missing field `days`"},
        PayloadCase{"export_over_u32", via<decode_system_export_logs_zip_payload>(),
                    R"({"days": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        PayloadCase{"export_negative", via<decode_system_export_logs_zip_payload>(), R"({"days": -1})",
                    "invalid value: integer `-1`, expected u32"},
        PayloadCase{"export_float", via<decode_system_export_logs_zip_payload>(), R"({"days": 2.0})",
                    "invalid type: floating point `2.0`, expected u32"},
        PayloadCase{"export_null", via<decode_system_export_logs_zip_payload>(), "null",
                    "invalid type: null, expected struct ExportLogsPayload"}),
    [](const auto& p) { return std::string(p.param.name); });

// Checks where array positions land: copy takes source then destination, and tail takes day,
// level, since, then limit. A negative expiry decodes, since it is read as i64. A null limit is
// kept as nullopt rather than failing.
TEST(SystemPayloadValues, FieldsLandWhereTheyBelong) {
  auto copy = decode_system_copy_file_payload(json::parse(R"(["src", "dst"])"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->source_path, "src");
  EXPECT_EQ(copy->dest_path, "dst");

  auto session =
      ipc::decode_system_set_session_payload(json::parse(R"({"accessToken": "t", "expiresAt": -5})"));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->access_token, "t");
  EXPECT_EQ(session->expires_at, -5);

  auto tail = decode_system_tail_logs_payload(json::parse(R"(["2024-01-02", null, "s", 7])"));
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->day, "2024-01-02");
  EXPECT_EQ(tail->level, std::nullopt);
  EXPECT_EQ(tail->since, "s");
  EXPECT_EQ(tail->limit, 7u);
  auto tail_null_limit = decode_system_tail_logs_payload(json::parse(R"({"limit": null})"));
  ASSERT_TRUE(tail_null_limit);
  EXPECT_EQ(tail_null_limit->limit, std::nullopt);

  auto exported = decode_system_export_logs_zip_payload(json::parse("[12]"));
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->days, 12u);
}

}  // namespace
}  // namespace quarvel::handlers
