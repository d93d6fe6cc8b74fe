/*
 * Decodes and encodes the messages of the host channel, one line each. Decoding reads the outer
 * object once with a tag reader that skims nested arrays and objects. build then picks the record
 * spec for the tag and fills a plain *Fields struct whose free values are pointers into the
 * envelope. Only after that does materialize turn those values into trees, using the same Reader
 * whose text they point into. Responses carry no second tag and are tried first as a success, then
 * as a failure. Encoding visits the variant and writes each alternative through a fixed-order
 * record spec, while Serialized text is copied out as it is.
 */
#include "ipc/message.h"

#include "support/json_errors.h"
#include "support/json_reader.h"
#include "support/json_records.h"
#include "support/json_writer.h"

#include <array>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quarvel::ipc {

namespace {

using json::Kind;
using json::Reader;
using json::SyntaxError;
using json::Value;

// ---------------------------------------------------------------------------------------------
// Reading the envelope: a tagged record read whole, then built from its set-aside members.
// Failures up to the tag carry the reader's position; failures of building the record do not.

enum class Tag : std::uint8_t { Request, Response, Event };
// The order must match Tag, because build casts the matched index straight to Tag.
constexpr std::array<std::string_view, 3> kTagNames = {"request", "response", "event"};
constexpr json::TagSpec kEnvelope{"type", kTagNames, "internally tagged enum IpcMessage"};

// The envelope's values: texts and flags read as they are met, free values (and a response's id,
// which a second attempt may need) kept where they lie until the whole record fits.
json::Decoded<bool> take_bool(Value& v) {
  // Only a JSON boolean counts; 0, 1 or "true" are refused with a type error.
  if (v.kind != Kind::Bool) return std::unexpected(json_errors::invalid_type(json::describe(v), "a boolean"));
  return v.boolean;
}
json::Decoded<std::optional<std::string>> take_optional_string(Value& v) {
  // An explicit null jobId reads the same as a missing one.
  if (v.kind == Kind::Null) return std::nullopt;
  return json::take_string(v);
}
json::Decoded<Value*> take_any(Value& v) {
  // Returns a pointer into env.rest, so the Fields struct is only usable while the envelope it
  // came from is alive.
  return &v;
}
json::Decoded<std::optional<Value*>> take_optional_any(Value& v) {
  // Engaged whenever the key is present, even for null; decode_error_payload tests for null
  // itself.
  return &v;
}
json::Decoded<Value*> take_string_in_place(Value& v) {
  // The kind is checked here, so a non-string id makes the success attempt fail; the text itself
  // is moved only after the whole record has matched.
  if (v.kind != Kind::String)
    return std::unexpected(json_errors::invalid_type(json::describe(v), "a string"));
  return &v;
}

using json::optional_field;
using json::record;
using json::required_field;

struct RequestFields {
  std::string id;
  std::string method;
  Value* payload = nullptr;
  std::string api_version;
};
// The text's "apiVersion" maps to api_version; all four keys are required.
constexpr auto kRequest =
    record<RequestFields>("struct Request", required_field<&RequestFields::id, json::take_string>("id"),
                          required_field<&RequestFields::method, json::take_string>("method"),
                          required_field<&RequestFields::payload, take_any>("payload"),
                          required_field<&RequestFields::api_version, json::take_string>("apiVersion"))
        .with_surplus(json::SurplusText::ElementsInSequence);

struct EventFields {
  std::optional<std::string> job_id;
  std::string event;
  Value* payload = nullptr;
};
// jobId may be absent or null; event and payload are required.
constexpr auto kEvent =
    record<EventFields>("struct Event", optional_field<&EventFields::job_id, take_optional_string>("jobId"),
                        required_field<&EventFields::event, json::take_string>("event"),
                        required_field<&EventFields::payload, take_any>("payload"))
        .with_surplus(json::SurplusText::ElementsInSequence);

struct ResponseOkFields {
  Value* id = nullptr;
  bool ok = false;
  Value* result = nullptr;
};
constexpr auto kResponseOk =
    record<ResponseOkFields>("struct ResponseOk",
                             required_field<&ResponseOkFields::id, take_string_in_place>("id"),
                             required_field<&ResponseOkFields::ok, take_bool>("ok"),
                             required_field<&ResponseOkFields::result, take_any>("result"))
        .with_surplus(json::SurplusText::ElementsInSequence);

// Tried only after the success record failed, and last of all, so its id can be moved out at once.
struct ResponseErrFields {
  std::string id;
  bool ok = false;
  Value* error = nullptr;
};
constexpr auto kResponseErr =
    record<ResponseErrFields>("struct ResponseErr",
                              required_field<&ResponseErrFields::id, json::take_string>("id"),
                              required_field<&ResponseErrFields::ok, take_bool>("ok"),
                              required_field<&ResponseErrFields::error, take_any>("error"))
        .with_surplus(json::SurplusText::ElementsInSequence);

struct ErrorFields {
  std::string code;
  std::string message;
  // nullopt when the key is absent; a pointer, possibly to a null value, when it is present.
  std::optional<Value*> details;
  bool retriable = false;
};
// retriable is required in the text even though the struct gives it a default.
constexpr auto kErrorPayload =
    record<ErrorFields>("struct ErrorPayload", required_field<&ErrorFields::code, json::take_string>("code"),
                        required_field<&ErrorFields::message, json::take_string>("message"),
                        optional_field<&ErrorFields::details, take_optional_any>("details"),
                        required_field<&ErrorFields::retriable, take_bool>("retriable"))
        .with_surplus(json::SurplusText::ElementsInSequence);

// The free-form tree of a set-aside value; a skimmed one is built from the text.
std::expected<nlohmann::json, std::string> materialize(Reader& source, const Value& v) {
  // A value already read in full converts directly; a skimmed one is parsed again from its start
  // offset in the reader's text.
  if (!v.deferred) return json::to_json(v);
  auto built = source.json_at(v.begin);
  if (!built) return std::unexpected(built.error().display());
  return std::move(*built);
}

std::expected<nlohmann::json, std::string> materialize(Reader& source, Value&& v) {
  // Lets a fully read value be moved into the conversion; a skimmed one has nothing to move and
  // takes the text path.
  if (!v.deferred) return json::to_json(std::move(v));
  return materialize(source, static_cast<const Value&>(v));
}

// A skimmed object or array read again one level deep, its own members skimmed, by a reader of
// its own (whose noted array sizes are then those of this value).
std::expected<Value, SyntaxError> read_one_level(Reader& r) {
  Value out;
  auto c = r.peek();
  if (!c) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
  r.eat();
  bool first = true;
  // Anything but '{' is taken as an array, since only skimmed objects and arrays reach here.
  if (*c == '{') {
    out.kind = Kind::Object;
    std::string key;
    for (;;) {
      auto more = r.next_key(first, key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto& member = out.object.emplace_back();
      member.key = std::move(key);
      if (auto v = r.colon(); !v) return std::unexpected(std::move(v.error()));
      // Member values are skimmed, not read, so a deep or large value below this level builds no
      // tree here.
      if (auto v = r.skim(member.value); !v) return std::unexpected(std::move(v.error()));
    }
  } else {
    out.kind = Kind::Array;
    for (;;) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (auto v = r.skim(out.array.emplace_back()); !v) return std::unexpected(std::move(v.error()));
    }
  }
  r.leave();
  return out;
}

std::expected<ErrorPayload, std::string> decode_error_payload(Value& skimmed, Reader& outer) {
  // An "error" that was skimmed is read again one level deep: even a huge one never becomes a
  // raw tree.
  std::optional<Reader> own;
  Value one_level;
  Value* value = &skimmed;
  if (skimmed.deferred) {
    // The new reader sees the text from the value's first byte, so offsets found by it count from
    // there.
    own.emplace(outer.text().substr(skimmed.begin));
    auto read = read_one_level(*own);
    if (!read) return std::unexpected(read.error().display());
    one_level = std::move(*read);
    value = &one_level;
  }
  // Values found by the own reader hold offsets into its substring, so their details must be
  // rebuilt by that reader, not by the outer one.
  Reader& source = own ? *own : outer;
  ErrorFields fields;
  if (auto read = json::read_record<Value&>(*value, fields, kErrorPayload); !read)
    return std::unexpected(std::move(read.error()));
  ErrorPayload e;
  e.code = std::move(fields.code);
  e.message = std::move(fields.message);
  // A missing "details" and a null one both end as nullopt; only other values are materialized.
  if (fields.details && (*fields.details)->kind != Kind::Null) {
    auto details = materialize(source, std::move(**fields.details));
    if (!details) return std::unexpected(std::move(details.error()));
    e.details = std::move(*details);
  }
  e.retriable = fields.retriable;
  return e;
}

std::expected<IpcMessage, std::string> build(json::Tagged& env, Reader& source) {
  // env.variant is the index of the matched name in kTagNames.
  switch (static_cast<Tag>(env.variant)) {
    case Tag::Request: {
      RequestFields fields;
      if (auto read = json::read_record<Value&>(env.rest, fields, kRequest); !read)
        return std::unexpected(std::move(read.error()));
      Request r;
      r.id = std::move(fields.id);
      r.method = std::move(fields.method);
      // payload is non-null here: the field is required, so a successful read has set it.
      auto payload = materialize(source, std::move(*fields.payload));
      if (!payload) return std::unexpected(std::move(payload.error()));
      r.payload = std::move(*payload);
      r.api_version = std::move(fields.api_version);
      return r;
    }
    case Tag::Event: {
      EventFields fields;
      if (auto read = json::read_record<Value&>(env.rest, fields, kEvent); !read)
        return std::unexpected(std::move(read.error()));
      Event e;
      e.job_id = std::move(fields.job_id);
      e.event = std::move(fields.event);
      auto payload = materialize(source, std::move(*fields.payload));
      if (!payload) return std::unexpected(std::move(payload.error()));
      e.payload = std::move(*payload);
      return e;
    }
    case Tag::Response: {
      // Untagged: the first record that fits wins, whatever "ok" says. The first attempt moves
      // nothing out, so the second reads the same values.
      if (ResponseOkFields fields; json::read_record<Value&>(env.rest, fields, kResponseOk)) {
        ResponseOk r;
        r.id = std::move(fields.id->string);
        r.ok = fields.ok;
        auto result = materialize(source, std::move(*fields.result));
        if (!result) return std::unexpected(std::move(result.error()));
        r.result = std::move(*result);
        return r;
      }
      if (ResponseErrFields fields; json::read_record<Value&>(env.rest, fields, kResponseErr)) {
        // A failure record whose error payload does not decode falls through to the generic
        // message below rather than reporting the payload's own error.
        if (auto error = decode_error_payload(*fields.error, source)) {
          ResponseErr r;
          r.id = std::move(fields.id);
          r.ok = fields.ok;
          r.error = std::move(*error);
          return r;
        }
      }
      return std::unexpected(std::string("data did not match any variant of untagged enum Response"));
    }
  }
  // Reached only for a variant index outside Tag's three values.
  return std::unexpected(std::string("data did not match any variant of untagged enum Response"));
}

// ---------------------------------------------------------------------------------------------
// Writing: members in declared order, the tag first.

using json::declared_record;
using json::fixed_member;
using json::member;
using json::nested_record;
using json::present_member;

// Each holds the tag's JSON text, quotes included, for the fixed first member.
inline constexpr std::string_view kRequestTag = "\"request\"";
inline constexpr std::string_view kResponseTag = "\"response\"";
inline constexpr std::string_view kEventTag = "\"event\"";

// "details" is written only when present, never as null.
constexpr auto kWriteErrorPayload = declared_record<ErrorPayload>(
    member<&ErrorPayload::code>("code"), member<&ErrorPayload::message>("message"),
    present_member<&ErrorPayload::details>("details"), member<&ErrorPayload::retriable>("retriable"));

constexpr auto kWriteRequest =
    declared_record<Request>(fixed_member<Request, kRequestTag>("type"), member<&Request::id>("id"),
                             member<&Request::method>("method"), member<&Request::payload>("payload"),
                             member<&Request::api_version>("apiVersion"));

// The member order here is also the order write_ok_response_head writes by hand, so the two must
// change together.
constexpr auto kWriteResponseOk =
    declared_record<ResponseOk>(fixed_member<ResponseOk, kResponseTag>("type"), member<&ResponseOk::id>("id"),
                                member<&ResponseOk::ok>("ok"), member<&ResponseOk::result>("result"));

constexpr auto kWriteResponseErr = declared_record<ResponseErr>(
    fixed_member<ResponseErr, kResponseTag>("type"), member<&ResponseErr::id>("id"),
    member<&ResponseErr::ok>("ok"), member<&ResponseErr::error, nested_record<kWriteErrorPayload>>("error"));

// jobId is left out when unset rather than written as null.
constexpr auto kWriteEvent =
    declared_record<Event>(fixed_member<Event, kEventTag>("type"), present_member<&Event::job_id>("jobId"),
                           member<&Event::event>("event"), member<&Event::payload>("payload"));

json::Written write_message(std::string& out, const IpcMessage& message) {
  struct Writer {
    std::string& out;
    json::Written operator()(const Request& m) const { return json::write_record(out, m, kWriteRequest); }
    json::Written operator()(const ResponseOk& m) const {
      return json::write_record(out, m, kWriteResponseOk);
    }
    json::Written operator()(const ResponseErr& m) const {
      return json::write_record(out, m, kWriteResponseErr);
    }
    json::Written operator()(const Event& m) const { return json::write_record(out, m, kWriteEvent); }
    // Prewritten text is appended without any check and never fails.
    json::Written operator()(const Serialized& m) const {
      out += m.text;
      return {};
    }
  };
  return std::visit(Writer{out}, message);
}

}  // namespace

std::expected<IpcMessage, std::string> parse_ipc_message(std::string_view line) {
  // The same reader later rebuilds skimmed values and checks the end of the line, so it must
  // outlive the build step.
  Reader reader(line);
  // Set-aside arrays and objects are only checked (skimmed), and a payload is built once, straight
  // from the line into its value tree: a large request is held as its line and its final tree,
  // never also as a raw tree.
  auto envelope = json::read_tagged(reader, kEnvelope, json::SetAside::Skim);
  if (!envelope) return std::unexpected(envelope.error().display());
  auto message = build(*envelope, reader);
  if (!message) return message;
  // As in a streaming decoder, the record is complete before the rest of the line is looked at.
  if (auto end = reader.end(); !end) return std::unexpected(end.error().display());
  return message;
}

std::expected<void, std::string> serialize_ipc_message(const IpcMessage& message, std::string& out) {
  // A message that cannot be written leaves nothing behind.
  return write_message(out, message);
}

std::expected<void, std::string> serialize_error_payload(const ErrorPayload& error, std::string& out) {
  return json::write_record(out, error, kWriteErrorPayload);
}

// These three error payloads carry no details and are never retriable.
ErrorPayload error_unsupported(std::string message) {
  return ErrorPayload{"SYSTEM.UNSUPPORTED", std::move(message), std::nullopt, false};
}

ErrorPayload error_internal(std::string message) {
  return ErrorPayload{"SYSTEM.INTERNAL", std::move(message), std::nullopt, false};
}

ErrorPayload error_protocol_violation(std::string message) {
  return ErrorPayload{"SYSTEM.PROTOCOL_VIOLATION", std::move(message), std::nullopt, false};
}

IpcMessage response_ok(std::string_view id, nlohmann::json result) {
  return ResponseOk{std::string(id), true, std::move(result)};
}

std::expected<void, std::string> write_ok_response_head(std::string& out, std::string_view id) {
  // The old length is kept so that a failed id write can be cut back, leaving out unchanged.
  const auto size = out.size();
  out += "{\"type\":\"response\",\"id\":";
  if (auto r = json::write_string(out, id); !r) {
    out.resize(size);
    return r;
  }
  // Example: id "7" gives {"type":"response","id":"7","ok":true,"result": and the caller continues
  // with the result text.
  out += ",\"ok\":true,\"result\":";
  return {};
}

IpcMessage response_ok_text(std::string_view id, std::string_view result) {
  std::string text;
  // The fixed text is 47 bytes (24 before the id, 20 after it, two quotes and the closing brace),
  // so 48 covers it when the id needs no escapes.
  text.reserve(id.size() + result.size() + 48);
  // An id that is not UTF-8 takes the general path, whose serialisation reports the failure.
  if (!write_ok_response_head(text, id))
    return response_ok(id, nlohmann::json::parse(result, nullptr, false));
  // The result is appended as given; it must already be compact JSON for the line to be valid.
  text += result;
  text.push_back('}');
  return Serialized{std::move(text)};
}

// Exposes the serialiser's string writer so that callers building Serialized text escape strings
// the same way.
std::expected<void, std::string> write_json_string(std::string& out, std::string_view text) {
  return json::write_string(out, text);
}

IpcMessage response_err(std::string_view id, ErrorPayload error) {
  // ok is false, matching the failure form, while response_ok sets it true.
  return ResponseErr{std::string(id), false, std::move(error)};
}

}  // namespace quarvel::ipc
