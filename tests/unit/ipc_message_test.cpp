/*
 * Tests how IPC message lines are decoded and written. parse_ipc_message turns one line into a
 * variant holding a Request, ResponseOk, ResponseErr or Event; serialize_ipc_message and
 * serialize_error_payload write them back into a caller's buffer. Parameterized cases pin the
 * exact failure texts, including the line and column the decoder reports for envelope faults.
 * Other tests show the accepted forms: object or array layout, the type tag anywhere in an object,
 * and the first response record that fits. The writer tests fix key order, escaping, the handling
 * of absent optional fields, and that a failed write leaves the buffer as it was.
 */
#include "ipc/message.h"

#include <gtest/gtest.h>

#include <string>

namespace quarvel::ipc {
namespace {

using nlohmann::json;

// Fails the test on a write error but still returns the buffer, so the comparison that follows
// reports what was written.
std::string write(const IpcMessage& m) {
  std::string out;
  auto r = serialize_ipc_message(m, out);
  EXPECT_TRUE(r.has_value()) << r.error();
  return out;
}

// One line to decode and the full error text it must produce.
struct FailCase {
  std::string line;
  std::string error;
};

// Every instantiation below runs the one test over its list of cases.
class IpcDecodeFailure : public ::testing::TestWithParam<FailCase> {};

// Compares the whole message, position included, so a change in wording or column counting breaks
// it.
TEST_P(IpcDecodeFailure, GivesTheExactText) {
  auto m = parse_ipc_message(GetParam().line);
  ASSERT_FALSE(m.has_value()) << GetParam().line;
  EXPECT_EQ(m.error(), GetParam().error) << GetParam().line;
}

// The variant list shared by the unknown-tag messages; a capitalised "Request" is rejected because
// tags are matched with their case.
const std::string kTags = "one of `request`, `response`, `event`";

// Columns count from 1 and point at the last character read; in {"type":"Request","id": the tag
// string's closing quote is column 17, so the error comes before the missing value at the end is
// seen.
INSTANTIATE_TEST_SUITE_P(
    IpcEnvelope, IpcDecodeFailure,
    ::testing::Values(
        // The outer value.
        FailCase{"null", "invalid type: null, expected internally tagged enum IpcMessage at line 1 column 4"},
        FailCase{"7",
                 "invalid type: integer `7`, expected internally tagged enum IpcMessage at line 1 column 1"},
        FailCase{"\"request\"",
                 "invalid type: string \"request\", expected internally tagged enum IpcMessage at line 1 "
                 "column 9"},
        FailCase{"nul", "EOF while parsing a value at line 1 column 3"},
        FailCase{"x", "expected value at line 1 column 1"},
        // The tag, judged as soon as it is read even if the line breaks later.
        FailCase{R"({"type":"Request","id":)",
                 "unknown variant `Request`, expected " + kTags + " at line 1 column 17"},
        FailCase{R"(["Request"])", "unknown variant `Request`, expected " + kTags + " at line 1 column 10"},
        FailCase{R"({"type":5,)",
                 "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        FailCase{R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
        FailCase{R"({"type":1.5e0})",
                 "invalid type: floating point `1.5`, expected variant identifier at line 1 column 13"},
        // Containers are placed before their opening bracket.
        FailCase{R"({"type": [1]})",
                 "invalid type: sequence, expected variant identifier at line 1 column 9"},
        FailCase{R"({"type":{"a":1}})", "invalid type: map, expected variant identifier at line 1 column 8"},
        FailCase{R"({"type":tru})", "expected ident at line 1 column 12"},
        // A broken text before the tag reports the syntax fault.
        FailCase{R"({"id":tru,"type":"Request"})", "expected ident at line 1 column 10"},
        // A missing tag is placed after the closing bracket; a repeated one after its key and
        // the white space behind it.
        FailCase{R"({"id":"1"})", "missing field `type` at line 1 column 10"},
        FailCase{R"({"id":"1"  })", "missing field `type` at line 1 column 12"},
        FailCase{"{}", "missing field `type` at line 1 column 2"},
        FailCase{"[]", "missing field `type` at line 1 column 2"},
        FailCase{"[ ]", "missing field `type` at line 1 column 3"},
        FailCase{R"({"type":"event","type":"event"})", "duplicate field `type` at line 1 column 22"},
        FailCase{R"({"type":"event","type"  :"x"})", "duplicate field `type` at line 1 column 24"},
        // Text after the value.
        FailCase{R"({"type":"event","event":"e","payload":1} x)", "trailing characters at line 1 column 42"},
        FailCase{R"({"type":"event","event":"e","payload":1}{})", "trailing characters at line 1 column 41"},
        FailCase{R"({"type":"event","event":"e","payload":[1,]})", "trailing comma at line 1 column 42"}));

// Record-level faults carry no position, and the array form's counts exclude the tag: Request has
// four fields (id, method, payload, apiVersion), Event three (jobId, event, payload).
INSTANTIATE_TEST_SUITE_P(
    IpcRecords, IpcDecodeFailure,
    ::testing::Values(
        // Building the record carries no position.
        FailCase{R"({"type":"request","id":"1","method":"m","apiVersion":"v"})", "missing field `payload`"},
        FailCase{R"({"type":"request","id":"1","payload":null})", "missing field `method`"},
        FailCase{R"({"type":"request","id":7,"method":"m","payload":null,"apiVersion":"v"})",
                 "invalid type: integer `7`, expected a string"},
        FailCase{R"({"type":"request","id":"1","id":"2","method":"m","payload":null,"apiVersion":"v"})",
                 "duplicate field `id`"},
        // A bad value is reported when met, before a later repeated key.
        FailCase{R"({"type":"request","method":false,"id":"1","id":"2"})",
                 "invalid type: boolean `false`, expected a string"},
        FailCase{R"({"type":"event","event":"e","payload":1,"jobId":5})",
                 "invalid type: integer `5`, expected a string"},
        FailCase{R"({"type":"event","event":"e","jobId":null,"jobId":"j","payload":1})",
                 "duplicate field `jobId`"},
        FailCase{R"(["request","7"])", "invalid length 1, expected struct Request with 4 elements"},
        FailCase{R"(["request","7","m",{},"v","x"])", "invalid length 5, expected 4 elements in sequence"},
        FailCase{R"(["event"])", "invalid length 0, expected struct Event with 3 elements"},
        FailCase{R"(["event",null,"e",1,2])", "invalid length 4, expected 3 elements in sequence"},
        FailCase{R"({"type":"request","id":"1","method":"m","payload":1,"payload":2,"apiVersion":"v"})",
                 "duplicate field `payload`"},
        FailCase{R"({"type":"event","event":5,"payload":1})", "invalid type: integer `5`, expected a string"},
        // An optional field still takes its element.
        FailCase{R"(["event",null,"e"])", "invalid length 2, expected struct Event with 3 elements"},
        FailCase{R"(["event","e",1])", "invalid type: integer `1`, expected a string"},
        FailCase{R"(["request",1,"m",{},"v","x"])", "invalid type: integer `1`, expected a string"},
        // Responses: whatever the two attempts report, one text.
        FailCase{R"({"type":"response","ok":false,"error":{"code":"C","message":"m","retriable":false}})",
                 "data did not match any variant of untagged enum Response"},
        FailCase{R"({"type":"response","id":"1","ok":"yes","result":1})",
                 "data did not match any variant of untagged enum Response"},
        FailCase{R"({"type":"response","id":"1","ok":false,"error":{"code":"C","message":"m"}})",
                 "data did not match any variant of untagged enum Response"},
        FailCase{R"({"type":"response","id":"1","ok":false,"error":"boom"})",
                 "data did not match any variant of untagged enum Response"},
        FailCase{
            R"({"type":"response","id":"1","ok":false,"error":{"code":"C","code":"D","message":"m","retriable":false}})",
            "data did not match any variant of untagged enum Response"},
        FailCase{R"({"type":"response","id":"1","ok":false,"error":["C","m",null,false,1]})",
                 "data did not match any variant of untagged enum Response"},
        // The record is built before the rest of the line is looked at.
        FailCase{R"({"type":"request"} x)", "missing field `id`"}));

// Extra keys are ignored and the tag may appear before, among or after the fields.
TEST(IpcDecode, RequestInObjectFormWithTagAnywhereAndExtraKeys) {
  for (
      std::string line : {
          R"({"type":"request","id":"1","method":"system.ping","payload":{"a":1},"apiVersion":"0.1.0"})",
          R"({"id":"1","method":"system.ping","payload":{"a":1},"apiVersion":"0.1.0","type":"request"})",
          R"({"id":"1","jobId":"j","method":"system.ping","type":"request","payload":{"a":1},"apiVersion":"0.1.0","x":[{}]})",
          // Keys naming no field may repeat.
          R"({"type":"request","x":1,"x":2,"id":"1","method":"system.ping","payload":{"a":1},"apiVersion":"0.1.0"})",
          "{ \"type\" : \"request\" ,\t\"id\":\"1\", "
          "\"method\":\"system.ping\",\"payload\":{\"a\":1},\"apiVersion\":\"0.1.0\" }  \t",
      }) {
    // Decoding must give a Request for each spelling.
    auto m = parse_ipc_message(line);
    ASSERT_TRUE(m.has_value()) << line << ": " << m.error();
    const auto* r = std::get_if<Request>(&*m);
    ASSERT_NE(r, nullptr) << line;
    EXPECT_EQ(r->id, "1");
    EXPECT_EQ(r->method, "system.ping");
    EXPECT_EQ(r->payload, json({{"a", 1}}));
    EXPECT_EQ(r->api_version, "0.1.0");
  }
}

// The array form lists the tag and then the fields in declared order.
TEST(IpcDecode, RequestInArrayForm) {
  auto m = parse_ipc_message(R"(["request","7","system.ping",{},"0.1.0"])");
  ASSERT_TRUE(m.has_value()) << m.error();
  const auto& r = std::get<Request>(*m);
  EXPECT_EQ(r.id, "7");
  EXPECT_EQ(r.method, "system.ping");
  EXPECT_EQ(r.payload, json::object());
  EXPECT_EQ(r.api_version, "0.1.0");
}

// A null payload is accepted as a value, unlike a missing one, which fails above.
TEST(IpcDecode, NullPayloadDecodesAndFreeValuesKeepTheLastRepeatedKey) {
  auto m = parse_ipc_message(R"({"type":"request","id":"1","method":"m","payload":null,"apiVersion":"v"})");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_TRUE(std::get<Request>(*m).payload.is_null());

  m = parse_ipc_message(
      R"({"type":"request","id":"1","method":"m","payload":{"diskId":"a","n":{"x":1,"x":[2]},"diskId":"b"},"apiVersion":"v"})");
  ASSERT_TRUE(m.has_value()) << m.error();
  // Inside the payload a repeated key keeps its last value at any depth, and dump() puts keys in
  // sorted order.
  EXPECT_EQ(std::get<Request>(*m).payload.dump(), R"({"diskId":"b","n":{"x":[2]}})");
}

// The value 18446744073709551616 is one more than the largest unsigned 64-bit number, so it can
// only be kept as a float.
TEST(IpcDecode, PayloadNumbersKeepTheirKinds) {
  auto m = parse_ipc_message(
      R"({"type":"request","id":"1","method":"m","payload":[5,-5,5.0,-0,18446744073709551616],"apiVersion":"v"})");
  ASSERT_TRUE(m.has_value()) << m.error();
  const auto& p = std::get<Request>(*m).payload;
  EXPECT_TRUE(p[0].is_number_unsigned());
  EXPECT_TRUE(p[1].is_number_integer() && !p[1].is_number_unsigned());
  EXPECT_TRUE(p[2].is_number_float());
  // Negative zero stays a float so its sign survives.
  EXPECT_TRUE(p[3].is_number_float() && std::signbit(p[3].get<double>()));
  EXPECT_TRUE(p[4].is_number_float());
}

// The outer object is level 1, so 126 nested arrays make 127 levels and pass, while 127 arrays
// exceed the limit.
TEST(IpcDecode, DepthCountsTheOuterObject) {
  const std::string head = R"({"type":"request","id":"1","method":"m","apiVersion":"v","payload":)";
  auto ok = parse_ipc_message(head + std::string(126, '[') + std::string(126, ']') + "}");
  EXPECT_TRUE(ok.has_value()) << ok.error();
  auto bad = parse_ipc_message(head + std::string(127, '[') + std::string(127, ']') + "}");
  ASSERT_FALSE(bad.has_value());
  // The error points at the 127th '[', which sits head.size() + 127 characters into the line.
  EXPECT_EQ(bad.error(), "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 127));
}

// The ok field is not compared with the record chosen; any response with a result is a ResponseOk
// even when ok is false.
TEST(IpcDecode, ResponsesPickTheFirstRecordThatFits) {
  auto ok = parse_ipc_message(R"({"type":"response","id":"1","ok":false,"result":{"x":1}})");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  const auto& r = std::get<ResponseOk>(*ok);
  EXPECT_EQ(r.id, "1");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.result, json({{"x", 1}}));

  auto err = parse_ipc_message(
      R"({"type":"response","id":"2","ok":false,"error":{"code":"C","message":"m","details":null,"retriable":true}})");
  ASSERT_TRUE(err.has_value()) << err.error();
  const auto& e = std::get<ResponseErr>(*err);
  EXPECT_EQ(e.id, "2");
  EXPECT_EQ(e.error.code, "C");
  EXPECT_EQ(e.error.message, "m");
  EXPECT_FALSE(e.error.details.has_value());
  EXPECT_TRUE(e.error.retriable);

  // An error object in array form; an error response in array form is a ResponseOk, since
  // its third element fits "result".
  auto arr =
      parse_ipc_message(R"({"type":"response","id":"3","ok":false,"error":["C","m",{"k":[1]},false]})");
  ASSERT_TRUE(arr.has_value()) << arr.error();
  // The error object may also be in array form: code, message, details, retriable.
  const auto& a = std::get<ResponseErr>(*arr);
  EXPECT_EQ(a.id, "3");
  ASSERT_TRUE(a.error.details.has_value());
  EXPECT_EQ(*a.error.details, json::parse(R"({"k":[1]})"));

  // In array form the third element, once ok is read, is taken as result, so an error-shaped array
  // still decodes as ResponseOk.
  auto seq = parse_ipc_message(R"(["response","4",false,["C","m",null,false]])");
  ASSERT_TRUE(seq.has_value()) << seq.error();
  ASSERT_TRUE(std::holds_alternative<ResponseOk>(*seq));
  EXPECT_EQ(std::get<ResponseOk>(*seq).result, json::parse(R"(["C","m",null,false])"));
}

// An explicit null jobId decodes the same as a missing one, and the writer then omits the key.
TEST(IpcDecode, EventJobIdNullIsAbsentAndStaysAbsentWhenWritten) {
  auto m = parse_ipc_message(R"({"type":"event","jobId":null,"event":"progress","payload":{"ratio":0.5}})");
  ASSERT_TRUE(m.has_value()) << m.error();
  const auto& e = std::get<Event>(*m);
  EXPECT_FALSE(e.job_id.has_value());
  EXPECT_EQ(write(*m), R"({"type":"event","event":"progress","payload":{"ratio":0.5}})");

  m = parse_ipc_message(R"(["event","dl-1","completed",null])");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(std::get<Event>(*m).job_id, "dl-1");
  // An optional field that is set is written in its declared place, before event.
  EXPECT_EQ(write(*m), R"({"type":"event","jobId":"dl-1","event":"completed","payload":null})");
}

// Fields are written in declared order, while keys inside free JSON values come out sorted.
TEST(IpcWrite, MembersInDeclaredOrderWithSortedFreeValues) {
  Request req{"1", "system.ping", json({{"z", 1}, {"a", {true, nullptr}}}), "0.1.0"};
  EXPECT_EQ(
      write(req),
      R"({"type":"request","id":"1","method":"system.ping","payload":{"a":[true,null],"z":1},"apiVersion":"0.1.0"})");
  // An empty id is still written, unlike an absent optional field.
  EXPECT_EQ(write(response_ok("9", json({{"b", 1}, {"a", -2}}))),
            R"({"type":"response","id":"9","ok":true,"result":{"a":-2,"b":1}})");
  EXPECT_EQ(
      write(response_err("", error_protocol_violation("parse error: x"))),
      R"({"type":"response","id":"","ok":false,"error":{"code":"SYSTEM.PROTOCOL_VIOLATION","message":"parse error: x","retriable":false}})");
  // Details are written only when present, between message and retriable.
  ErrorPayload with_details{"NET.TIMEOUT", "slow", json({{"url", "u"}}), true};
  EXPECT_EQ(
      write(response_err("2", with_details)),
      R"({"type":"response","id":"2","ok":false,"error":{"code":"NET.TIMEOUT","message":"slow","details":{"url":"u"},"retriable":true}})");
  std::string only_error;
  ASSERT_TRUE(serialize_error_payload(error_internal("boom"), only_error).has_value());
  // The error payload alone is written without the response envelope.
  EXPECT_EQ(only_error, R"({"code":"SYSTEM.INTERNAL","message":"boom","retriable":false})");
}

// Each error constructor fixes the code, leaves details empty and marks the error not retriable.
TEST(IpcWrite, Constructors) {
  auto u = error_unsupported("unknown method: x");
  EXPECT_EQ(u.code, "SYSTEM.UNSUPPORTED");
  EXPECT_EQ(u.message, "unknown method: x");
  EXPECT_FALSE(u.details.has_value());
  EXPECT_FALSE(u.retriable);
  EXPECT_EQ(error_internal("i").code, "SYSTEM.INTERNAL");
  std::string_view borrowed = "expected request";
  EXPECT_EQ(error_protocol_violation(std::string(borrowed)).code, "SYSTEM.PROTOCOL_VIOLATION");
  // response_ok and response_err build the variant, with ok set true or false to match.
  auto ok = std::get<ResponseOk>(response_ok("a", 1));
  EXPECT_TRUE(ok.ok);
  auto err = std::get<ResponseErr>(response_err("b", u));
  EXPECT_FALSE(err.ok);
  EXPECT_EQ(err.id, "b");
}

TEST(IpcWrite, EscapesTextsAsJsonStrings) {
  Event e{std::nullopt, "q\"b\\\b\f\n\r\t\x01\x1f\x7f/é😀", json("\x01é")};
  EXPECT_EQ(write(e),
            "{\"type\":\"event\",\"event\":\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/é😀\","
            "\"payload\":\"\\u0001é\"}");
}

// Invalid UTF-8 in any string field fails the write with the JSON library's message.
TEST(IpcWrite, TextThatIsNotUtf8FailsAndLeavesTheBufferAlone) {
  std::string out = "kept";
  // The bad byte is in the id; the error names its index within that string.
  auto r = serialize_ipc_message(response_ok("a\xff", nullptr), out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF");
  EXPECT_EQ(out, "kept");

  // The fault may sit deep in the payload and is still found before anything reaches the buffer.
  r = serialize_ipc_message(Event{"j", "log", json({{"m", "\xc3"}})}, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0xC3");
  EXPECT_EQ(out, "kept");

  // An invalid byte sequence in an error payload's message is refused as well.
  ErrorPayload bad{"C", "\xed\xa0\x80", std::nullopt, false};
  r = serialize_error_payload(bad, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(out, "kept");
}

// These lines are already compact, in declared field order and with sorted payload keys, so
// writing them back reproduces each line byte for byte.
TEST(IpcRoundTrip, DecodedLinesWriteBackCompactly) {
  for (
      std::string line : {
          R"({"type":"request","id":"1","method":"m","payload":{"a":[1,-2,0.5,"x\n"],"b":null},"apiVersion":"v"})",
          R"({"type":"response","id":"1","ok":true,"result":[]})",
          R"({"type":"response","id":"1","ok":false,"error":{"code":"C","message":"m","details":[1],"retriable":false}})",
          R"({"type":"event","jobId":"flash-1","event":"log","payload":{"level":"INFO","message":"é"}})",
      }) {
    auto m = parse_ipc_message(line);
    ASSERT_TRUE(m.has_value()) << line << ": " << m.error();
    // A difference here means decode and write disagree on a field, its order or its escaping.
    EXPECT_EQ(write(*m), line);
  }
}

}  // namespace
}  // namespace quarvel::ipc
