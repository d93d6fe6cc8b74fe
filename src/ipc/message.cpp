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
constexpr std::array<std::string_view, 3> kTagNames = {"request", "response", "event"};
constexpr json::TagSpec kEnvelope{"type", kTagNames, "internally tagged enum IpcMessage"};

// What building a record keeps beside its slots: the decoded "error" object, and the reader of
// the text the values were read from.
struct Build {
  Reader* source = nullptr;
  std::optional<ErrorPayload> error;
};

std::optional<std::string> check_error_object(const Value& v, Build& build);

using Field = json::SlotField<Build>;
constexpr Field text(std::string_view key) {
  return {key, true, json::check_string<Build>};
}
constexpr Field any(std::string_view key) {
  return {key, true, json::check_any<Build>};
}
constexpr Field boolean(std::string_view key) {
  return {key, true, json::check_bool<Build>};
}

constexpr std::array<Field, 4> kRequestFields = {text("id"), text("method"), any("payload"),
                                                 text("apiVersion")};
constexpr std::array<Field, 3> kResponseOkFields = {text("id"), boolean("ok"), any("result")};
constexpr std::array<Field, 3> kResponseErrFields = {text("id"), boolean("ok"),
                                                     Field{"error", true, check_error_object}};
constexpr std::array<Field, 3> kEventFields = {Field{"jobId", false, json::check_optional_string<Build>},
                                               text("event"), any("payload")};
constexpr std::array<Field, 4> kErrorPayloadFields = {
    text("code"), text("message"), Field{"details", false, json::check_any<Build>}, boolean("retriable")};

constexpr json::SlotRecord<Build> kRequest{"struct Request", kRequestFields};
constexpr json::SlotRecord<Build> kResponseOk{"struct ResponseOk", kResponseOkFields};
constexpr json::SlotRecord<Build> kResponseErr{"struct ResponseErr", kResponseErrFields};
constexpr json::SlotRecord<Build> kEvent{"struct Event", kEventFields};
constexpr json::SlotRecord<Build> kErrorPayload{"struct ErrorPayload", kErrorPayloadFields};

// The free-form tree of a set-aside value; a skimmed one is built from the text.
std::expected<nlohmann::json, std::string> materialize(Reader& source, const Value& v) {
  if (!v.deferred) return json::to_json(v);
  auto built = source.json_at(v.begin);
  if (!built) return std::unexpected(built.error().display());
  return std::move(*built);
}

std::expected<nlohmann::json, std::string> materialize(Reader& source, Value&& v) {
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

std::expected<ErrorPayload, std::string> decode_error_payload(const Value& skimmed, Reader& outer) {
  // An "error" that was skimmed is read again one level deep: even a huge one never becomes a
  // raw tree.
  std::optional<Reader> own;
  Value one_level;
  const Value* value = &skimmed;
  if (skimmed.deferred) {
    own.emplace(outer.text().substr(skimmed.begin));
    auto read = read_one_level(*own);
    if (!read) return std::unexpected(read.error().display());
    one_level = std::move(*read);
    value = &one_level;
  }
  Build build{own ? &*own : &outer, std::nullopt};
  Reader& source = *build.source;
  const Value& v = *value;
  std::expected<json::Slots<const Value>, std::string> m;
  if (v.kind == Kind::Object) {
    m = json::match_members(v.object, kErrorPayload, build);
  } else if (v.kind == Kind::Array) {
    m = json::match_elements(v.array, kErrorPayload, build);
  } else {
    return std::unexpected(json_errors::invalid_type(json::describe(v), kErrorPayload.name));
  }
  if (!m) return std::unexpected(std::move(m.error()));
  const auto& slots = *m;
  // Copies: the value still belongs to the envelope, which an untagged response reads twice.
  ErrorPayload e;
  e.code = slots[0]->string;
  e.message = slots[1]->string;
  if (slots[2] && slots[2]->kind != Kind::Null) {
    auto details = materialize(source, *slots[2]);
    if (!details) return std::unexpected(std::move(details.error()));
    e.details = std::move(*details);
  }
  e.retriable = slots[3]->boolean;
  return e;
}

std::optional<std::string> check_error_object(const Value& v, Build& build) {
  auto e = decode_error_payload(v, *build.source);
  if (!e) return std::move(e.error());
  build.error = std::move(*e);
  return std::nullopt;
}

std::expected<IpcMessage, std::string> build(json::Tagged& env, Reader& source) {
  Build context{&source, std::nullopt};
  switch (static_cast<Tag>(env.variant)) {
    case Tag::Request: {
      auto m = json::match_tagged(env, kRequest, context);
      if (!m) return std::unexpected(std::move(m.error()));
      auto& slots = *m;
      Request r;
      r.id = std::move(slots[0]->string);
      r.method = std::move(slots[1]->string);
      auto payload = materialize(source, std::move(*slots[2]));
      if (!payload) return std::unexpected(std::move(payload.error()));
      r.payload = std::move(*payload);
      r.api_version = std::move(slots[3]->string);
      return r;
    }
    case Tag::Event: {
      auto m = json::match_tagged(env, kEvent, context);
      if (!m) return std::unexpected(std::move(m.error()));
      auto& slots = *m;
      Event e;
      if (slots[0] && slots[0]->kind != Kind::Null) e.job_id = std::move(slots[0]->string);
      e.event = std::move(slots[1]->string);
      auto payload = materialize(source, std::move(*slots[2]));
      if (!payload) return std::unexpected(std::move(payload.error()));
      e.payload = std::move(*payload);
      return e;
    }
    case Tag::Response: {
      // Untagged: the first record that fits wins, whatever "ok" says.
      if (auto m = json::match_tagged(env, kResponseOk, context)) {
        auto& slots = *m;
        ResponseOk r;
        r.id = std::move(slots[0]->string);
        r.ok = slots[1]->boolean;
        auto result = materialize(source, std::move(*slots[2]));
        if (!result) return std::unexpected(std::move(result.error()));
        r.result = std::move(*result);
        return r;
      }
      if (auto m = json::match_tagged(env, kResponseErr, context)) {
        auto& slots = *m;
        ResponseErr r;
        r.id = std::move(slots[0]->string);
        r.ok = slots[1]->boolean;
        r.error = std::move(*context.error);
        return r;
      }
      return std::unexpected(std::string("data did not match any variant of untagged enum Response"));
    }
  }
  return std::unexpected(std::string("data did not match any variant of untagged enum Response"));
}

// ---------------------------------------------------------------------------------------------
// Writing: members in declared order, the tag first.

using json::declared_record;
using json::fixed_member;
using json::member;
using json::nested_record;
using json::present_member;

inline constexpr std::string_view kRequestTag = "\"request\"";
inline constexpr std::string_view kResponseTag = "\"response\"";
inline constexpr std::string_view kEventTag = "\"event\"";

constexpr auto kWriteErrorPayload = declared_record<ErrorPayload>(
    member<&ErrorPayload::code>("code"), member<&ErrorPayload::message>("message"),
    present_member<&ErrorPayload::details>("details"), member<&ErrorPayload::retriable>("retriable"));

constexpr auto kWriteRequest =
    declared_record<Request>(fixed_member<Request, kRequestTag>("type"), member<&Request::id>("id"),
                             member<&Request::method>("method"), member<&Request::payload>("payload"),
                             member<&Request::api_version>("apiVersion"));

constexpr auto kWriteResponseOk =
    declared_record<ResponseOk>(fixed_member<ResponseOk, kResponseTag>("type"), member<&ResponseOk::id>("id"),
                                member<&ResponseOk::ok>("ok"), member<&ResponseOk::result>("result"));

constexpr auto kWriteResponseErr = declared_record<ResponseErr>(
    fixed_member<ResponseErr, kResponseTag>("type"), member<&ResponseErr::id>("id"),
    member<&ResponseErr::ok>("ok"), member<&ResponseErr::error, nested_record<kWriteErrorPayload>>("error"));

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
    json::Written operator()(const Serialized& m) const {
      out += m.text;
      return {};
    }
  };
  return std::visit(Writer{out}, message);
}

}  // namespace

std::expected<IpcMessage, std::string> parse_ipc_message(std::string_view line) {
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
  const auto size = out.size();
  out += "{\"type\":\"response\",\"id\":";
  if (auto r = json::write_string(out, id); !r) {
    out.resize(size);
    return r;
  }
  out += ",\"ok\":true,\"result\":";
  return {};
}

IpcMessage response_ok_text(std::string_view id, std::string_view result) {
  std::string text;
  text.reserve(id.size() + result.size() + 48);
  // An id that is not UTF-8 takes the general path, whose serialisation reports the failure.
  if (!write_ok_response_head(text, id))
    return response_ok(id, nlohmann::json::parse(result, nullptr, false));
  text += result;
  text.push_back('}');
  return Serialized{std::move(text)};
}

std::expected<void, std::string> write_json_string(std::string& out, std::string_view text) {
  return json::write_string(out, text);
}

IpcMessage response_err(std::string_view id, ErrorPayload error) {
  return ResponseErr{std::string(id), false, std::move(error)};
}

}  // namespace quarvel::ipc
