/*
 * Checks a JSON reader that either builds a Value tree from text or fails with a message that ends
 * in a line and a byte column. parse builds the whole tree at once, while a Reader can instead
 * skim a value, recording only its byte range and marking it deferred, then build the
 * nlohmann::json for it later with json_at. The tests require both paths to fail with the same
 * text and to build the same tree. A decoder can also drive the Reader step by step, entering
 * containers and taking keys and elements, so that type faults are reported where they are met.
 * Other groups pin the nesting limit, number kinds, string escapes, UTF-8 checks, member order,
 * byte offsets, and the conversion to and release of nlohmann::json trees.
 */
#include "support/json_reader.h"
#include "support/utf8.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

namespace quarvel::json {
namespace {

// One malformed text and the exact display() text its failure must give.
struct SyntaxCase {
  std::string text;
  std::string error;  // display text
};

// Shared by the parse test and the skim test, so each case in the table runs through both paths.
class JsonReaderSyntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(JsonReaderSyntax, FailsWithTextAndPosition) {
  auto v = parse(GetParam().text);
  ASSERT_FALSE(v.has_value()) << GetParam().text;
  // The column counts bytes consumed: for "[1,]" the reader has taken four bytes when it meets the
  // `]` after a comma, so it reports column 4. For "" nothing was consumed, giving column 0.
  EXPECT_EQ(v.error().display(), GetParam().error) << GetParam().text;
}

// Skimming checks exactly what reading does: the same failure at the same place.
TEST_P(JsonReaderSyntax, SkimFailsTheSameWay) {
  Reader r(GetParam().text);
  Value v;
  auto skimmed = r.skim(v);
  // A skim that succeeds must still be followed by end(), because trailing text such as "1 2" is
  // only caught there; without this call those cases would pass the skim.
  if (skimmed) skimmed = r.end();
  ASSERT_FALSE(skimmed.has_value()) << GetParam().text;
  EXPECT_EQ(skimmed.error().display(), GetParam().error) << GetParam().text;
}

// Columns count the bytes of the line consumed when the reader stopped; a byte that was only
// looked at and refused counts too.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonReaderSyntax,
    ::testing::Values(
        SyntaxCase{"?", "expected value at line 1 column 1"},
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"  ", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"{\"a\":1} x", "trailing characters at line 1 column 9"},
        SyntaxCase{"1 2", "trailing characters at line 1 column 3"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"[", "EOF while parsing a list at line 1 column 1"},
        SyntaxCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        SyntaxCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        // An identifier stops at the first wrong byte, counting it; at the end, nothing more.
        SyntaxCase{"nul", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"nux", "expected ident at line 1 column 3"},
        SyntaxCase{"[tru]", "expected ident at line 1 column 5"},
        // Numbers.
        SyntaxCase{"01", "invalid number at line 1 column 2"},
        SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"-a", "invalid number at line 1 column 2"},
        SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1.x", "invalid number at line 1 column 3"},
        SyntaxCase{"[1.]", "invalid number at line 1 column 4"},
        SyntaxCase{"1e", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1e+", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"1ex", "invalid number at line 1 column 3"},
        SyntaxCase{"1e400", "number out of range at line 1 column 5"},
        SyntaxCase{"[-1.5e309]", "number out of range at line 1 column 9"},
        // An exponent beyond 32 bits is refused at the digit that overflows it.
        SyntaxCase{"1e99999999999", "number out of range at line 1 column 12"},
        // Strings.
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"\"a\tb\"",
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        SyntaxCase{"\"\\", "EOF while parsing a string at line 1 column 2"},
        // Four hex digits are taken as a block: too few is the end of the text, a bad one fails
        // after the block.
        SyntaxCase{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        SyntaxCase{"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        SyntaxCase{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        SyntaxCase{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
        // A string that is not UTF-8 is refused once its closing quote is read.
        SyntaxCase{"[\"a\xff\", 1]", "invalid unicode code point at line 1 column 5"},
        SyntaxCase{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        // Lines count line feeds; a raw line feed inside a string is refused after it, on the new
        // line at column 0.
        SyntaxCase{"[1,\n 2,\n ?]", "expected value at line 3 column 2"},
        SyntaxCase{"[\"a\nb\"]",
                   "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"}));

TEST(JsonReaderDepth, AllowsOneHundredTwentySevenLevels) {
  // 127 opening brackets followed by 127 closing ones, which is exactly at the limit.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());
  std::string objects;
  // Each prefix opens one object level; 126 of them plus the innermost array make 127 levels.
  for (int i = 0; i < 126; ++i) objects += "{\"a\":";
  objects += "[1]" + std::string(126, '}');
  EXPECT_TRUE(parse(objects).has_value());
}

TEST(JsonReaderDepth, RefusesTheOneHundredTwentyEighthWithItsBracketCounted) {
  // The 128th `[` is refused, and column 128 shows that bracket itself was counted.
  std::string bad = std::string(128, '[') + std::string(128, ']');
  auto v = parse(bad);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().display(), "recursion limit exceeded at line 1 column 128");

  std::string mixed;
  // Each "{\"k\": " prefix is 6 bytes, so 127 of them take 762 bytes. The next `{` is level 128 at
  // column 763, which is refused before the missing closers matter.
  for (int i = 0; i < 127; ++i) mixed += "{\"k\": ";
  mixed += "{}";
  v = parse(mixed);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().display(), "recursion limit exceeded at line 1 column " + std::to_string(127 * 6 + 1));
}

TEST(JsonReaderDepth, LevelsAreRestoredAfterEachContainer) {
  // Many siblings at depth 127 must not add up.
  std::string deep = std::string(126, '[') + "[],[],[]" + std::string(126, ']');
  // Three empty arrays sit side by side at level 127; each one is entered and left in turn, so
  // they pass only if leaving gives the level back.
  EXPECT_TRUE(parse(deep).has_value());
}

// Only the field that matches kind is checked; the others stay at their defaults.
struct NumberCase {
  std::string text;
  Kind kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  // Needed because -0.0 and 0.0 compare equal, so the value check alone cannot tell them apart.
  bool negative_sign = false;
};

class JsonReaderNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(JsonReaderNumbers, KeepTheirKind) {
  const auto& c = GetParam();
  auto v = parse(c.text);
  ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().display();
  ASSERT_EQ(v->kind, c.kind) << c.text;
  switch (c.kind) {
    case Kind::Unsigned: EXPECT_EQ(v->unsigned_value, c.u); break;
    case Kind::Negative: EXPECT_EQ(v->negative_value, c.i); break;
    case Kind::Float:
      // Exact equality on doubles holds because each expected value is written as the same decimal
      // literal the text holds.
      EXPECT_EQ(v->float_value, c.f) << c.text;
      EXPECT_EQ(std::signbit(v->float_value), c.negative_sign) << c.text;
      break;
    // A table entry with any other kind is a mistake in the table itself.
    default: FAIL();
  }
}

// Integers that fit 64 bits keep an integer kind, and non-negative ones are Unsigned. A fraction,
// an exponent or "-0" makes a Float, as do integers just past either end: 18446744073709551616 is
// one above the unsigned maximum, and -9223372036854775809 is one below INT64_MIN.
INSTANTIATE_TEST_SUITE_P(
    Kinds, JsonReaderNumbers,
    ::testing::Values(NumberCase{"5", Kind::Unsigned, 5}, NumberCase{"0", Kind::Unsigned, 0},
                      NumberCase{"18446744073709551615", Kind::Unsigned, 18446744073709551615ull},
                      NumberCase{"-5", Kind::Negative, 0, -5},
                      NumberCase{"-9223372036854775808", Kind::Negative, 0, INT64_MIN},
                      NumberCase{"5.0", Kind::Float, 0, 0, 5.0}, NumberCase{"1e2", Kind::Float, 0, 0, 100.0},
                      NumberCase{"5E-1", Kind::Float, 0, 0, 0.5}, NumberCase{"0.1", Kind::Float, 0, 0, 0.1},
                      NumberCase{"-0", Kind::Float, 0, 0, -0.0, true},
                      NumberCase{"-0.0", Kind::Float, 0, 0, -0.0, true},
                      NumberCase{"18446744073709551616", Kind::Float, 0, 0, 18446744073709551616.0},
                      NumberCase{"-9223372036854775809", Kind::Float, 0, 0, -9223372036854775809.0, true},
                      NumberCase{"1.7976931348623157e308", Kind::Float, 0, 0, 1.7976931348623157e308},
                      NumberCase{"4.9e-324", Kind::Float, 0, 0, 4.9e-324},
                      // Below the smallest double, and exponents beyond 32 bits going down, are 0.
                      NumberCase{"1e-400", Kind::Float, 0, 0, 0.0},
                      NumberCase{"-1e-99999999999", Kind::Float, 0, 0, -0.0, true},
                      NumberCase{"0e99999999999", Kind::Float, 0, 0, 0.0}));

TEST(JsonReaderStrings, DecodeEscapesAndKeepUtf8) {
  auto v = parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\u20AC", "\uD83D\uDE00", "é€😀", ""])");
  ASSERT_TRUE(v.has_value()) << v.error().display();
  ASSERT_EQ(v->array.size(), 5u);
  EXPECT_EQ(v->array[0].string, "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(v->array[1].string, "\xc3\xa9\xe2\x82\xac");
  // The surrogate pair is joined into one four-byte UTF-8 sequence, not two encoded halves.
  EXPECT_EQ(v->array[2].string, "\xf0\x9f\x98\x80");
  EXPECT_EQ(v->array[3].string, "é€😀");
  EXPECT_EQ(v->array[4].string, "");
}

TEST(JsonReaderTree, KeepsMembersInTextOrderWithRepeatsAndOffsets) {
  // The spaces around the object check that offsets leave them out.
  const std::string text = R"( {"b": [1, "x"], "a": null, "b" : true} )";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value()) << v.error().display();
  ASSERT_EQ(v->kind, Kind::Object);
  EXPECT_EQ(v->begin, 1u);
  // end is one past the last byte, so substr(begin, end - begin) gives exactly the value's text.
  EXPECT_EQ(v->end, text.size() - 1);
  ASSERT_EQ(v->object.size(), 3u);
  EXPECT_EQ(v->object[0].key, "b");
  EXPECT_EQ(v->object[1].key, "a");
  // A repeated key stays as a second member, in text order; nothing is merged while reading.
  EXPECT_EQ(v->object[2].key, "b");
  const auto& third = v->object[2];
  // The key's range includes its quotes.
  EXPECT_EQ(text.substr(third.key_begin, third.key_end - third.key_begin), "\"b\"");
  EXPECT_EQ(text.substr(third.value.begin, third.value.end - third.value.begin), "true");
  const auto& arr = v->object[0].value;
  EXPECT_EQ(text.substr(arr.begin, arr.end - arr.begin), "[1, \"x\"]");
  EXPECT_EQ(text.substr(arr.array[1].begin, arr.array[1].end - arr.array[1].begin), "\"x\"");
}

TEST(JsonReaderToJson, LastRepeatedKeyWinsAndKindsMap) {
  auto v = parse(R"({"k": 1, "n": {"x": [5, -5, 5.0, -0], "x": "last"}, "k": 2})");
  ASSERT_TRUE(v.has_value()) << v.error().display();
  auto j = to_json(*v);
  // At both levels the last "x" and "k" win, and dump lists the keys in sorted order.
  EXPECT_EQ(j.dump(), R"({"k":2,"n":{"x":"last"}})");

  auto nums = parse("[5, -5, 5.0, -0]");
  ASSERT_TRUE(nums.has_value());
  // Elements of a braced list are evaluated in order, so the copying conversion reads the tree
  // before the moving one takes it; both must map the kinds alike.
  for (auto out : {to_json(*nums), to_json(std::move(*nums))}) {
    EXPECT_TRUE(out[0].is_number_unsigned());
    // -5 is a signed integer and must not be reported as unsigned.
    EXPECT_TRUE(out[1].is_number_integer() && !out[1].is_number_unsigned());
    EXPECT_EQ(out[1].get<std::int64_t>(), -5);
    EXPECT_TRUE(out[2].is_number_float());
    // "-0" maps to a float, so its sign survives, as the next check shows.
    EXPECT_TRUE(out[3].is_number_float());
    EXPECT_TRUE(std::signbit(out[3].get<double>()));
  }
}

TEST(JsonReaderSkim, BuildsLaterTheTreeThatReadingBuilds) {
  std::string long_array = "[";
  // i % 7 - 3 runs from -3 to 3, so the 1000 elements mix Negative and Unsigned kinds.
  for (int i = 0; i < 1000; ++i) long_array += std::to_string(i % 7 - 3) + ",";
  long_array += R"([1,2,3,4,5,6,7,8,9], {"a": [0,0,0,0,0,0,0,0,0,0]}, -0, 1e300])";
  const std::string texts[] = {
      R"({"k": 1, "n": {"x": [5, -5, 5.0, -0], "x": "last"}, "k": 2})",
      R"([[], {}, [[[]]], "a\"\u00e9\ud83d\ude00", null, true, false, 18446744073709551616])",
      long_array,
      R"( [ 1 , [ 2 , 3 , 4 , 5 , 6 , 7 , 8 , 9 ] , { } ] )",
  };
  for (const auto& text : texts) {
    auto tree = parse(text);
    ASSERT_TRUE(tree.has_value()) << text << ": " << tree.error().display();
    Reader r(text);
    Value skimmed;
    ASSERT_TRUE(r.skim(skimmed).has_value()) << text;
    // A skimmed container keeps no children; only its byte range is filled in.
    EXPECT_TRUE(skimmed.deferred);
    EXPECT_TRUE(skimmed.array.empty() && skimmed.object.empty());
    EXPECT_EQ(skimmed.end, tree->end);
    // json_at reads the text again from the recorded begin offset and builds the tree there.
    auto built = r.json_at(skimmed.begin);
    ASSERT_TRUE(built.has_value()) << text;
    EXPECT_EQ(built->dump(), to_json(*tree).dump()) << text;
    EXPECT_EQ(r.offset(), skimmed.end);  // json_at leaves the reader where it was
  }
}

TEST(JsonReaderSkim, ArraysAreBuiltAtTheirExactSize) {
  // 5000 ones plus the final 2 give the 5001 elements expected below.
  std::string text = "[[";
  for (int i = 0; i < 5000; ++i) text += "1,";
  text += "2],[3,4]]";
  Reader r(text);
  Value v;
  ASSERT_TRUE(r.skim(v).has_value());
  auto built = r.json_at(v.begin);
  ASSERT_TRUE(built.has_value());
  const auto& inner = (*built)[0].get_ref<const nlohmann::json::array_t&>();
  EXPECT_EQ(inner.size(), 5001u);
  EXPECT_EQ(inner.capacity(), inner.size());  // no growth slack: the request's peak stays bounded
}

TEST(JsonRelease, EmptiesEveryContainerFromTheLeavesUp) {
  auto tree = nlohmann::json::parse(R"({"a": [1, [2, {"b": [3]}]], "c": {"d": {}}, "e": 5})");
  release(tree);
  // The emptied root keeps its kind; only its contents are gone.
  EXPECT_TRUE(tree.is_object());
  EXPECT_TRUE(tree.empty());
  nlohmann::json list = {1, {2, 3}, "x"};
  release(list);
  EXPECT_TRUE(list.is_array() && list.empty());
  nlohmann::json scalar = 7;
  release(scalar);
  // A scalar has nothing to release and keeps its value.
  EXPECT_EQ(scalar, 7);
}

TEST(JsonReaderDescribe, WordsEachKind) {
  auto v = parse(R"([null, true, false, 7, -7, 1.0, -0, 1e16, "a\"b", [], {}])");
  ASSERT_TRUE(v.has_value());
  std::vector<std::string> got;
  for (const auto& item : v->array) got.push_back(describe(item));
  // Integers are shown as written, floats always with a fraction or exponent ("-0" becomes `-0.0`,
  // 1e16 becomes `1e+16`), strings quoted with escapes, and containers only by kind.
  EXPECT_EQ(got,
            (std::vector<std::string>{"null", "boolean `true`", "boolean `false`", "integer `7`",
                                      "integer `-7`", "floating point `1.0`", "floating point `-0.0`",
                                      "floating point `1e+16`", "string \"a\\\"b\"", "sequence", "map"}));
}

TEST(JsonReaderPosition, CountsLinesAndColumnsInBytes) {
  std::string text = "ab\ncé\n\nx";
  EXPECT_EQ(position_of(text, 0).line, 1u);
  EXPECT_EQ(position_of(text, 2).column, 2u);
  auto p = position_of(text, 6);  // after "cé" (3 bytes) on line 2
  EXPECT_EQ(p.line, 2u);
  EXPECT_EQ(p.column, 3u);
  p = position_of(text, 100);
  EXPECT_EQ(p.line, 4u);
  EXPECT_EQ(p.column, 1u);
}

// A decoder driving the reader reports a bad field where it is met, even when the text breaks
// further on; kinds that are containers are placed before their opening bracket.
TEST(JsonReaderStreaming, ReportsFieldFaultsBeforeLaterSyntaxFaults) {
  // The text breaks after the first member, but the type fault on "name" must come first.
  Reader r(R"({"name": 5, ]])");
  ASSERT_EQ(r.peek(), '{');
  ASSERT_TRUE(r.enter().has_value());
  r.eat();
  bool first = true;
  std::string key;
  auto more = r.next_key(first, key);
  ASSERT_TRUE(more.has_value() && *more);
  EXPECT_EQ(key, "name");
  // The offset of the key's opening quote: byte 0 is `{` and byte 1 is the quote.
  EXPECT_EQ(r.key_begin(), 1u);
  ASSERT_TRUE(r.colon().has_value());
  std::string text;
  auto s = r.string(text, "a string");
  ASSERT_FALSE(s.has_value());
  // Column 10 is the `5`: the byte was looked at and refused, so it is counted.
  EXPECT_EQ(s.error().display(), "invalid type: integer `5`, expected a string at line 1 column 10");

  Reader arr(R"(  [1] )");
  // Two leading spaces put the `[` at byte 2; a container is placed before its bracket, so the
  // column is 2.
  EXPECT_EQ(arr.invalid_type("a string").display(),
            "invalid type: sequence, expected a string at line 1 column 2");
  Reader broken(R"(tru)");
  // When the value itself is malformed, the syntax fault is reported instead of the type fault.
  EXPECT_EQ(broken.invalid_type("a string").display(), "EOF while parsing a value at line 1 column 3");
}

TEST(JsonReaderStreaming, EndOfContainerAfterAnEarlyStop) {
  // A decoder that stops before the closing brace has the reader look for it, which consumes it
  // and the white space before it.
  Reader r(R"({"a": 1 } x)");
  r.peek();
  ASSERT_TRUE(r.enter().has_value());
  r.eat();
  bool first = true;
  std::string key;
  ASSERT_TRUE(*r.next_key(first, key));
  ASSERT_TRUE(r.colon().has_value());
  ASSERT_TRUE(r.value().has_value());
  // A false result means the object has no more members.
  ASSERT_FALSE(*r.next_key(first, key));
  ASSERT_TRUE(r.end_object().has_value());
  r.leave();
  // Column 9 is just past the closing brace, which end_object consumed.
  EXPECT_EQ(r.error("missing field `b`").display(), "missing field `b` at line 1 column 9");
  auto end = r.end();
  ASSERT_FALSE(end.has_value());
  // The x is the eleventh byte.
  EXPECT_EQ(end.error().display(), "trailing characters at line 1 column 11");

  Reader seq("[1, x");
  seq.peek();
  ASSERT_TRUE(seq.enter().has_value());
  seq.eat();
  bool f = true;
  ASSERT_TRUE(*seq.next_element(f));
  ASSERT_TRUE(seq.value().has_value());
  // end_array meets ", x" instead of `]` and reports the x, the fifth byte.
  auto e = seq.end_array();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().display(), "trailing characters at line 1 column 5");
}

TEST(JsonReaderUtf8, ValidatesStrictly) {
  // The valid case mixes one-, two-, three- and four-byte sequences.
  EXPECT_TRUE(is_valid_utf8("plain é € 😀"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\x80"));
}

}  // namespace
}  // namespace quarvel::json
