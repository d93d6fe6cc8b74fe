/*
 * Tests the text protocol in platform/elevated/protocol.h: how prepare jobs and events are written
 * as one-line JSON, which input forms the readers accept, and the exact message and line/column
 * place of each refusal. Job and event tests round-trip values through the serialize, parse and
 * describe functions and compare failures as plain strings through the outcome helpers. The line
 * reader tests drive ElevatedLineReader from MemorySource, an in-memory source that can cut its
 * bytes into small chunks, end with a chosen error and record the largest read asked for. Together
 * they check that lines are trimmed, capped, UTF-8 checked, and that a failure sticks.
 */
#include "platform/elevated/protocol.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace quarvel::platform {
namespace {

// A 64-character identity hash; its content does not matter, only that it appears unchanged in
// both the job and the expected line.
const std::string kHash(64, 'a');

// The reference job that the writer, the object form and the array form must all agree on.
ElevatedPrepareJob sample_job() {
  ElevatedPrepareJob job;
  job.disk_id = R"(\\.\PhysicalDrive2)";
  job.disk_size_bytes = 134217728;
  job.expected_identity_hash = kHash;
  // The second spec has no size, so it is written as null and, in the object form, may also be
  // left out entirely.
  job.specs = {{"fat16", 33554432, 2048, "BOOT"}, {"fat32", std::nullopt, 4096, ""}};
  // Written in decimal in the expected line as 1364541778, which is the same value.
  job.volume_id_base = 0x51554152;
  job.volume_letters = {"E", "F"};
  return job;
}

// The sample job as its writer lays it out.
const std::string kSampleJobLine =
    R"({"diskId":"\\\\.\\PhysicalDrive2","diskSizeBytes":134217728,"expectedIdentityHash":")" + kHash +
    R"(","specs":[{"fs":"fat16","sizeBytes":33554432,"clusterBytes":2048,"label":"BOOT"},)"
    R"({"fs":"fat32","sizeBytes":null,"clusterBytes":4096,"label":""}],)"
    R"("volumeIdBase":1364541778,"volumeLetters":["E","F"]})";

// Turns a parse result into one string, the serialized job or "error: " plus the message, so
// EXPECT_EQ against an expected error also prints what was actually read when a case unexpectedly
// succeeds.
std::string outcome(const std::expected<ElevatedPrepareJob, std::string>& r) {
  return r ? serialize_elevated_job(*r) : "error: " + r.error();
}

// The event counterpart: success becomes its describe() log form, so the failure output shows
// which variant was read.
std::string outcome(const std::expected<ElevatedEvent, std::string>& r) {
  return r ? describe(*r) : "error: " + r.error();
}

// The writer's output is pinned byte for byte, and reading it back must give a job equal to the
// one written.
TEST(ElevatedJob, WritesKeysInDeclaredOrderAndReadsBack) {
  const auto job = sample_job();
  EXPECT_EQ(serialize_elevated_job(job), kSampleJobLine);
  auto back = parse_elevated_job(kSampleJobLine);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, job);

  ElevatedPrepareJob empty;  // no specs, nothing to lock: written and read as empty lists
  EXPECT_EQ(serialize_elevated_job(empty),
            R"({"diskId":"","diskSizeBytes":0,"expectedIdentityHash":"","specs":[],"volumeIdBase":0,)"
            R"("volumeLetters":[]})");
  // Round trip of the default job: empty strings, zeros and empty lists must read back equal.
  EXPECT_EQ(parse_elevated_job(serialize_elevated_job(empty)), empty);
}

// Both the object and the array form must yield exactly sample_job(), including the absent second
// sizeBytes reading as nullopt.
TEST(ElevatedJob, ReadsEveryAcceptedFormAsTheSameJob) {
  const std::string spec16 = R"({"fs":"fat16","sizeBytes":33554432,"clusterBytes":2048,"label":"BOOT"})";
  // In the array form the job's six fields and each spec's four fields come in declared order, and
  // the two forms may be mixed within one specs list.
  const std::vector<std::string> forms = {
      // members in another order, unknown members of any shape, white space between tokens
      " {\r\n\t\"volumeLetters\" : [ \"E\" , \"F\" ] , \"extra\": {\"deep\": [1, {\"x\": null}]},\n"
      R"( "specs": [ {"label":"BOOT","clusterBytes":2048,"sizeBytes":33554432,"fs":"fat16","more":true},)"
      R"( {"clusterBytes":4096,"fs":"fat32","label":""} ], "volumeIdBase": 1364541778,)"
      R"( "expectedIdentityHash": ")" +
          kHash + R"(", "diskSizeBytes": 134217728, "diskId": "\\\\.\\PhysicalDrive2" } )",
      // the array forms of the job and of its specs
      R"(["\\\\.\\PhysicalDrive2",134217728,")" + kHash + R"(",[)" + spec16 +
          R"(,["fat32",null,4096,""]],1364541778,["E","F"]])",
  };
  // The input text is printed on failure so that a failing form can be told apart from the other.
  for (const auto& text : forms) {
    auto job = parse_elevated_job(text);
    ASSERT_TRUE(job) << text << "\n" << job.error();
    EXPECT_EQ(*job, sample_job()) << text;
  }
}

// Each refusal carries the reader's message and a 1-based line and column; on a single line the
// column is the last character consumed, e.g. {"volumeIdBase":-1} is 16 characters up to the colon
// plus 2 for -1, giving column 18.
TEST(ElevatedJob, RefusesWithTheReaderMessageAndItsPlace) {
  std::string without_hash = kSampleJobLine;
  const std::string hash_member = R"("expectedIdentityHash":")" + kHash + R"(",)";
  // Removes the member together with its trailing comma so that the rest is still valid JSON; the
  // missing field is then reported at the closing brace, which is the last character, hence column
  // equals size().
  without_hash.erase(without_hash.find(hash_member), hash_member.size());

  struct Case {
    std::string text;
    std::string expected;
  };
  // Numbers must be integers that fit the field's type: exponents, fractions and even -0 count as
  // floating point, and a number in quotes is a string.
  const std::vector<Case> cases = {
      {without_hash,
       fmt::format("missing field `expectedIdentityHash` at line 1 column {}", without_hash.size())},
      {R"({"volumeIdBase":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
      {R"({"volumeIdBase":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {R"({"volumeIdBase":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 19"},
      {R"({"specs":[{"clusterBytes":4096.0}]})",
       "invalid type: floating point `4096.0`, expected u32 at line 1 column 32"},
      {R"({"diskSizeBytes":1e9})",
       "invalid type: floating point `1000000000.0`, expected u64 at line 1 column 20"},
      {R"({"diskSizeBytes":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 19"},
      {R"({"diskSizeBytes":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 20"},
      {R"({"diskId":"a","diskId":"b"})", "duplicate field `diskId` at line 1 column 22"},
      {R"({"diskId":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"specs":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {R"({"specs":[5]})", "invalid type: integer `5`, expected struct ElevatedSpec at line 1 column 11"},
      {R"({"specs":[{"fs":"fat16","fs":"fat16"}]})", "duplicate field `fs` at line 1 column 28"},
      {R"({"specs":[["fat16",null,4096]]})",
       "invalid length 3, expected struct ElevatedSpec with 4 elements at line 1 column 29"},
      // sizeBytes may be left out of an object, but not out of the array form
      {R"({"specs":[["fat16"]]})",
       "invalid length 1, expected struct ElevatedSpec with 4 elements at line 1 column 19"},
      {R"({"volumeLetters":["E",5]})", "invalid type: integer `5`, expected a string at line 1 column 23"},
      {R"(["d",1,"h",[],0])",
       "invalid length 5, expected struct ElevatedPrepareJob with 6 elements at line 1 column 16"},
      {R"(["d",1,"h",[],0,[],"surplus"])", "trailing characters at line 1 column 20"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\"job\"", "invalid type: string \"job\", expected struct ElevatedPrepareJob at line 1 column 5"},
      {kSampleJobLine + kSampleJobLine,
       fmt::format("trailing characters at line 1 column {}", kSampleJobLine.size() + 1)},
      {"{\n\"diskId\":\"d\",\n\"diskSizeBytes\":12.5}",
       "invalid type: floating point `12.5`, expected u64 at line 3 column 20"},
  };
  // Every case must fail; outcome() makes an unexpected success visible as the serialized job.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(parse_elevated_job(c.text)), "error: " + c.expected) << c.text;
}

// Checks the bounds of each integer field: zero at the bottom and the largest u64 or u32 at the
// top must read without loss.
TEST(ElevatedJob, ReadsSizesAtTheEdgesOfTheirRanges) {
  const std::string tail = R"(,"volumeLetters":[]})";
  // Builds one job line with the size, the optional sizeBytes member (with its comma, or empty to
  // leave it out) and the base spliced in; {{ and }} are fmt escapes for literal braces.
  auto job_with = [&](std::string_view size, std::string_view spec_size, std::string_view base) {
    return fmt::format(
        R"({{"diskId":"d","diskSizeBytes":{},"expectedIdentityHash":"h","specs":[{{"fs":"fat16",{}"clusterBytes":4294967295,"label":"L"}}],"volumeIdBase":{}{})",
        size, spec_size, base, tail);
  };
  // An explicit "sizeBytes":0 must stay as a present zero rather than collapsing to nullopt.
  auto zero = parse_elevated_job(job_with("0", R"("sizeBytes":0,)", "0"));
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ(zero->specs.at(0).size_bytes, std::optional<std::uint64_t>(0));  // 0 is a size, not "remaining"
  // The spec size is left out here, so this case also checks that an absent member reads as
  // nullopt.
  auto top = parse_elevated_job(job_with("18446744073709551615", "", "4294967295"));
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->disk_size_bytes, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(top->volume_id_base, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(top->specs.at(0).cluster_bytes, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(top->specs.at(0).size_bytes, std::nullopt);  // absent key reads as null
}

// Events use "kind" as the tag in the object form, where it may come in any position, and in the
// array form the tag comes first, followed by the variant's fields in order.
TEST(ElevatedEvent, ReadsEveryVariantInBothForms) {
  struct Case {
    std::string text;
    ElevatedEvent expected;
  };
  using E = ElevatedEvent;
  // Unknown members are ignored, even ones that share a name with another variant's field but have
  // the wrong type, as in the second done case; an integer ratio and a negative ratio are both
  // accepted.
  const std::vector<Case> cases = {
      {R"({"kind":"phase","phase":"locking"})", {E::Phase{"locking"}}},
      {R"({"phase":"any text at all","kind":"phase"})", {E::Phase{"any text at all"}}},
      {R"({"kind":"progress","ratio":1})", {E::Progress{1.0}}},
      {R"({"ratio":0.25,"other":[{}],"kind":"progress"})", {E::Progress{0.25}}},
      {R"({"kind":"progress","ratio":-3})", {E::Progress{-3.0}}},
      {R"({"kind":"done"})", {E::Done{}}},
      {R"({"kind":"done","phase":5,"code":null})", {E::Done{}}},
      {R"({"kind":"failed","code":"DISK.PREPARE_FAILED","message":"m"})",
       {E::Failed{"DISK.PREPARE_FAILED", "m"}}},
      {R"({"message":"m","code":"c","kind":"failed"})", {E::Failed{"c", "m"}}},
      {R"(["phase","formatting"])", {E::Phase{"formatting"}}},
      {R"(["progress",0.5])", {E::Progress{0.5}}},
      {R"(["done"])", {E::Done{}}},
      {R"(["failed","c","m"])", {E::Failed{"c", "m"}}},
      {" \t{ \"kind\" : \"done\" }\r\n ", {E::Done{}}},
  };
  // Each text must parse and equal its expected variant and fields.
  for (const auto& c : cases) {
    auto event = parse_elevated_event(c.text);
    ASSERT_TRUE(event) << c.text << "\n" << event.error();
    EXPECT_EQ(*event, c.expected) << c.text;
  }
}

// Tag faults are placed where the tag's value ends, while faults inside the variant's fields are
// placed at the end of the whole value, as the comment in the list notes.
TEST(ElevatedEvent, RefusesWithTheReaderMessageAndItsPlace) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Tag matching is case-sensitive, so "Done" is an unknown variant; an empty array fails with
  // missing `kind`, not with a length error.
  const std::vector<Case> cases = {
      {R"({"kind":"Done"})",
       "unknown variant `Done`, expected one of `phase`, `progress`, `done`, `failed` at line 1 column 14"},
      {R"({"code":"c","kind":"finished","message":"m"})",
       "unknown variant `finished`, expected one of `phase`, `progress`, `done`, `failed` at line 1 column "
       "29"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"kind":{"done":null}})", "invalid type: map, expected variant identifier at line 1 column 8"},
      {R"({"phase":"x"})", "missing field `kind` at line 1 column 13"},
      {R"({"kind":"done","kind":"done"})", "duplicate field `kind` at line 1 column 21"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {R"("done")",
       "invalid type: string \"done\", expected internally tagged enum ElevatedEvent at line 1 column 6"},
      {"null", "invalid type: null, expected internally tagged enum ElevatedEvent at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // the variant's own faults are placed at the end of the value
      {R"({"kind":"failed","code":"c"})", "missing field `message` at line 1 column 28"},
      {R"({"kind":"phase"})", "missing field `phase` at line 1 column 16"},
      {R"({"kind":"phase","phase":"a","phase":"b"})", "duplicate field `phase` at line 1 column 40"},
      {R"({"kind":"phase","phase":1})", "invalid type: integer `1`, expected a string at line 1 column 26"},
      {R"({"kind":"progress","ratio":"0.5"})",
       "invalid type: string \"0.5\", expected f64 at line 1 column 33"},
      {R"({"kind":"progress","ratio":null})", "invalid type: null, expected f64 at line 1 column 32"},
      {R"(["phase"])",
       "invalid length 0, expected struct variant ElevatedEvent::Phase with 1 element at line 1 column 9"},
      {R"(["progress"])",
       "invalid length 0, expected struct variant ElevatedEvent::Progress with 1 element at line 1 column "
       "12"},
      {R"(["failed","c"])",
       "invalid length 1, expected struct variant ElevatedEvent::Failed with 2 elements at line 1 column 14"},
      {R"(["phase","a","b"])", "invalid length 2, expected 1 element in sequence at line 1 column 17"},
      {R"(["failed","c","m",1])", "invalid length 3, expected 2 elements in sequence at line 1 column 20"},
      {R"(["done",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 10"},
      {R"(["progress",0.5,1])", "invalid length 2, expected 1 element in sequence at line 1 column 18"},
      {R"(["failed","c",2])", "invalid type: integer `2`, expected a string at line 1 column 16"},
      // a bad value is reported when met, before a later repeated key
      {R"({"kind":"failed","message":5,"code":"c","code":"d"})",
       "invalid type: integer `5`, expected a string at line 1 column 51"},
      {R"([5])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      // only white space may follow the one value
      {R"({"kind":"done"} {"kind":"done"})", "trailing characters at line 1 column 17"},
      {R"({"kind":"done"},)", "trailing characters at line 1 column 16"},
      {"{\n  \"kind\": \"Done\"\n}",
       "unknown variant `Done`, expected one of `phase`, `progress`, `done`, `failed` at line 2 column 16"},
  };
  // As for jobs, any unexpected success shows up as its describe() text.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(parse_elevated_event(c.text)), "error: " + c.expected) << c.text;
}

// Each event is checked three ways: the compact line, the log text from describe(), and reading
// the line back to an equal event.
TEST(ElevatedEvent, WritesCompactLinesWithTheTagFirst) {
  using E = ElevatedEvent;
  struct Case {
    ElevatedEvent event;
    std::string line;
    std::string text;  // the log form
  };
  // The Failed message holds backslashes, quotes and a line feed, so the line escapes them
  // JSON-style and the log form shows the same escaped text in quotes.
  const std::vector<Case> cases = {
      {{E::Phase{"locking"}}, R"({"kind":"phase","phase":"locking"})", R"(Phase { phase: "locking" })"},
      {{E::Progress{0.5}}, R"({"kind":"progress","ratio":0.5})", "Progress { ratio: 0.5 }"},
      {{E::Progress{1.0}}, R"({"kind":"progress","ratio":1.0})", "Progress { ratio: 1.0 }"},
      {{E::Done{}}, R"({"kind":"done"})", "Done"},
      {{E::Failed{"SYSTEM.INTERNAL", "internal error: dismount \\\\.\\E: \"x\"\n"}},
       R"({"kind":"failed","code":"SYSTEM.INTERNAL","message":"internal error: dismount \\\\.\\E: \"x\"\n"})",
       R"(Failed { code: "SYSTEM.INTERNAL", message: "internal error: dismount \\\\.\\E: \"x\"\n" })"},
  };
  // Parsing the written line back closes the round trip for every variant.
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_elevated_event(c.event), c.line);
    EXPECT_EQ(describe(c.event), c.text);
    EXPECT_EQ(parse_elevated_event(c.line), c.event) << c.line;
  }
}

// Phase text is written with JSON escapes so that a written event never contains a raw line feed,
// which would split it in the line reader.
TEST(ElevatedEvent, EscapesTextSoNoLineFeedEverEndsUpInsideALine) {
  struct Case {
    std::string text;
    std::string written;
  };
  // Only quote, backslash and control bytes below 0x20 are escaped; DEL and non-ASCII characters,
  // including U+2028, pass through as UTF-8, and an invalid byte becomes the replacement character
  // U+FFFD.
  const std::vector<Case> cases = {
      {"q\"b\\", R"(q\"b\\)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
      {"\x7f caf\xc3\xa9 \xe2\x80\xa8", "\x7f caf\xc3\xa9 \xe2\x80\xa8"},  // everything else as its UTF-8
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},                          // not UTF-8: U+FFFD
  };
  for (const auto& c : cases) {
    const auto line = serialize_elevated_event({ElevatedEvent::Phase{c.text}});
    EXPECT_EQ(line, R"({"kind":"phase","phase":")" + c.written + "\"}");
    // Checked separately because the whole line-based framing depends on it.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto back = parse_elevated_event(line);
    ASSERT_TRUE(back) << back.error();
    // Once a byte has been replaced with U+FFFD the original text cannot come back, so equality is
    // checked only for the lossless cases.
    const bool lossy = c.written.find("\xef\xbf\xbd") != std::string::npos;
    if (!lossy) {
      EXPECT_EQ(*back, ElevatedEvent{ElevatedEvent::Phase{c.text}});
    }
  }
}

// The ratio is written in the shortest decimal that parses back to the same double; whole values
// keep a trailing ".0", and exponent notation is used from 1e-6 downward and from 1e16 upward.
TEST(ElevatedEvent, WritesTheRatioInItsShortestFormThatReadsBackTheSame) {
  struct Case {
    double ratio;
    std::string written;
  };
  // NaN and both infinities have no JSON number and are written as null.
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {2.0 / 3.0, "0.6666666666666666"},
      {123.456, "123.456"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    const auto line = serialize_elevated_event({ElevatedEvent::Progress{c.ratio}});
    EXPECT_EQ(line, R"({"kind":"progress","ratio":)" + c.written + "}") << c.ratio;
    // Null ratios are refused by the reader, so non-finite cases stop after the written form is
    // checked.
    if (!std::isfinite(c.ratio)) continue;
    auto back = parse_elevated_event(line);
    ASSERT_TRUE(back) << back.error();
    const auto* progress = std::get_if<ElevatedEvent::Progress>(&back->value);
    ASSERT_NE(progress, nullptr);
    // Comparing bit patterns rather than values makes -0.0 differ from 0.0 and catches any
    // rounding in the round trip.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(progress->ratio), std::bit_cast<std::uint64_t>(c.ratio)) << line;
  }
}

// ---- Lines ----------------------------------------------------------------------------------

// Hands out the bytes in pieces of at most `chunk`, notes the largest read asked for, and at the
// end answers 0 or the given error.
struct MemorySource {
  // The whole stream; the source hands it out from the start and keeps its own position.
  std::string bytes;
  // Upper bound per read, regardless of how much the reader asks for; the default of 1 MiB
  // effectively means no limit.
  std::size_t chunk = 1 << 20;
  // Returned on every read once the bytes are used up; when empty, each read at the end returns 0
  // instead.
  std::error_code error_at_end{};
  // Optional out-pointer for the largest size passed to a read; it is shared with the caller, not
  // copied.
  std::size_t* largest_ask = nullptr;

  // The lambda captures a copy of this struct plus its own position, so the source does not depend
  // on the MemorySource it came from; only largest_ask still points back out.
  ElevatedLineReader::Source source() const {
    return [self = *this, at = std::size_t{0}](
               char* buffer, std::size_t size) mutable -> std::expected<std::size_t, std::error_code> {
      // Recorded before the end check, so reads that hit the end count as well.
      if (self.largest_ask) *self.largest_ask = std::max(*self.largest_ask, size);
      // Once the bytes run out the end answer repeats on every later call.
      if (at == self.bytes.size()) {
        if (self.error_at_end) return std::unexpected(self.error_at_end);
        return 0;
      }
      // n is the smallest of the reader's buffer size, the chunk cap and what is left, so it is
      // never larger than the buffer.
      const std::size_t n = std::min({size, self.chunk, self.bytes.size() - at});
      self.bytes.copy(buffer, n, at);
      at += n;
      return n;
    };
  }
};

// Every line until the first failure, then that failure.
std::vector<std::string> read_lines(ElevatedLineReader& reader, BlankLines blanks) {
  // Always ends with an error entry, because every source here eventually ends or fails and the
  // reader reports that as an error.
  std::vector<std::string> out;
  for (;;) {
    auto line = reader.next(blanks);
    if (!line) {
      out.push_back("error: " + line.error());
      return out;
    }
    out.push_back(*line);
  }
}

// Each case runs with one-byte, three-byte and large chunks, so line feeds, CRLF pairs and
// multi-byte UTF-8 sequences get split across reads; the results must not depend on where the cuts
// fall.
TEST(ElevatedLineReader, SplitsTrimsAndSkipsWhateverTheChunks) {
  const std::string ended = "error: stream ended before a line feed";
  struct Case {
    std::string bytes;
    BlankLines blanks;
    std::vector<std::string> lines;
  };
  // A clean end of the stream is still reported as "stream ended before a line feed"; with Skip,
  // lines that are empty after trimming are dropped, and with Keep they come back as empty
  // strings.
  const std::vector<Case> cases = {
      {"{\"kind\":\"done\"}\r\n", BlankLines::Skip, {"{\"kind\":\"done\"}", ended}},
      {"\n\r\n \t \na\n\nb\n", BlankLines::Skip, {"a", "b", ended}},
      {"\n\r\n \t \na\n", BlankLines::Keep, {"", "", "", "a", ended}},
      // Unicode white space goes too: NO-BREAK SPACE, EM SPACE, LINE SEPARATOR, NEXT LINE
      {"\xc2\xa0x y\xe2\x80\x83\xe2\x80\xa8\xc2\x85\n", BlankLines::Skip, {"x y", ended}},
      // a stream that ends inside a line never hands that part out, even a complete record
      {"a\n{\"kind\":\"done\"}", BlankLines::Skip, {"a", ended}},
      {"", BlankLines::Keep, {ended}},
      {"a\n\xff\nb\n", BlankLines::Skip, {"a", "error: stream did not contain valid UTF-8"}},
      {"\xc3\n", BlankLines::Skip, {"error: stream did not contain valid UTF-8"}},
  };
  for (const auto& c : cases) {
    // Chunk sizes of 1 and 3 split the two- and three-byte sequences in the Unicode white space
    // case.
    for (std::size_t chunk : {1, 3, 8192}) {
      ElevatedLineReader reader(MemorySource{c.bytes, chunk}.source());
      EXPECT_EQ(read_lines(reader, c.blanks), c.lines) << c.bytes << " chunk " << chunk;
      // once failed, the reader keeps answering the same failure
      EXPECT_EQ("error: " + reader.next(c.blanks).error(), c.lines.back());
    }
  }
}

// The reader asks the source for at most kElevatedReadBuffer bytes at a time, and a line of
// exactly kMaxElevatedLine bytes is still accepted.
TEST(ElevatedLineReader, ReadsThroughAnEightKilobyteBufferAndCapsALine) {
  std::size_t largest = 0;
  // A line exactly at the cap; appending "y" in the stream makes the second line one byte over.
  const std::string at_cap(kMaxElevatedLine, 'x');
  ElevatedLineReader reader(
      MemorySource{at_cap + "\n" + at_cap + "y\nnever\n", 1 << 20, {}, &largest}.source());
  auto first = reader.next(BlankLines::Skip);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, at_cap);
  // The over-long line fails, and the repeat shows that the failure sticks, so the "never" line is
  // not reached.
  EXPECT_EQ(reader.next(BlankLines::Skip).error(), "line longer than 65536 bytes");
  EXPECT_EQ(reader.next(BlankLines::Skip).error(), "line longer than 65536 bytes");
  // Even with a source willing to serve 1 MiB per read, no request was larger than the reader's
  // buffer.
  EXPECT_EQ(largest, kElevatedReadBuffer);

  // A peer that writes without end is stopped at the cap, not read to its end.
  std::size_t served = 0;
  // This source never ends and never sends a line feed, filling every buffer with 'z'.
  ElevatedLineReader endless(
      [&served](char* buffer, std::size_t size) -> std::expected<std::size_t, std::error_code> {
        std::fill_n(buffer, size, 'z');
        served += size;
        return size;
      });
  EXPECT_EQ(endless.next(BlankLines::Skip).error(), "line longer than 65536 bytes");
  // The reader gives up once the cap is passed, so it has been served at most the cap plus one
  // more buffer.
  EXPECT_LE(served, kMaxElevatedLine + kElevatedReadBuffer);
}

// Once the bytes are used up the source returns broken_pipe; the unfinished "part" is not handed
// out.
TEST(ElevatedLineReader, AReadErrorIsTheSystemsText) {
  const auto broken = std::make_error_code(std::errc::broken_pipe);
  // A chunk size of 2 means "a\n" arrives in one read and the rest of the line in later reads
  // before the error comes.
  ElevatedLineReader reader(MemorySource{"a\npart", 2, broken}.source());
  EXPECT_EQ(reader.next(BlankLines::Skip), std::string("a"));
  auto failed = reader.next(BlankLines::Skip);
  ASSERT_FALSE(failed);
  // The error text is the error_code's message followed by its numeric value in the form "(os
  // error N)".
  EXPECT_EQ(failed.error(), fmt::format("{} (os error {})", broken.message(), broken.value()));
}

}  // namespace
}  // namespace quarvel::platform
