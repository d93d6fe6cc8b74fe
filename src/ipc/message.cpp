#include "ipc/message.h"

#include "support/utf8.h"

#include "support/json_errors.h"
#include "support/json_reader.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quarvel::ipc {

namespace {

using json::Kind;
using json::Member;
using json::Reader;
using json::SyntaxError;
using json::Value;

// ---------------------------------------------------------------------------------------------
// Reading the envelope.
//
// The line is read in one pass, in the order a streaming decoder meets it: the tag is judged as
// soon as it is read (so a bad tag is reported even if the line breaks later), every other member
// is set aside as a raw value, and only when the outer value is complete are the set-aside members
// built into the record the tag names. Failures up to the tag carry the reader's position;
// failures of building the record do not.
//
// Set-aside arrays and objects are only checked (skimmed), and a payload is built once, straight
// from the line into its value tree: a large request is held as its line and its final tree, never
// also as a raw tree.

enum class Tag { Request, Response, Event };

struct Envelope {
  Tag tag = Tag::Request;
  bool object_form = true;
  std::vector<Member> members;  // object form, the tag left out
  std::vector<Value> elements;  // array form, the tag left out
};

// A decoder's own failure inside the outer container; it takes the reader's place once the
// container's end has been looked for.
struct Unplaced {
  std::string message;
};

std::expected<Tag, SyntaxError> read_tag(Reader& r) {
  std::string text;
  if (auto s = r.string(text, "variant identifier"); !s) return std::unexpected(std::move(s.error()));
  if (text == "request") return Tag::Request;
  if (text == "response") return Tag::Response;
  if (text == "event") return Tag::Event;
  return std::unexpected(r.error(
      json_errors::unknown_variant(text, json_errors::expected_names({"request", "response", "event"}))));
}

// Members after the '{'. Returns a positioned failure, or fills `unplaced`, or succeeds with the
// reader at the closing brace.
std::expected<void, SyntaxError> read_object_form(Reader& r, Envelope& env,
                                                  std::optional<Unplaced>& unplaced) {
  bool first = true;
  bool tagged = false;
  std::string key;
  for (;;) {
    auto more = r.next_key(first, key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (key == "type") {
      if (tagged) {
        unplaced = Unplaced{json_errors::duplicate_field("type")};
        return {};
      }
      if (auto c = r.colon(); !c) return c;
      auto tag = read_tag(r);
      if (!tag) return std::unexpected(std::move(tag.error()));
      env.tag = *tag;
      tagged = true;
      continue;
    }
    auto& member = env.members.emplace_back();
    member.key = std::move(key);
    member.key_begin = r.key_begin();
    member.key_end = r.offset();
    if (auto c = r.colon(); !c) return c;
    if (auto v = r.skim(member.value); !v) return v;
  }
  if (!tagged) unplaced = Unplaced{json_errors::missing_field("type")};
  return {};
}

std::expected<void, SyntaxError> read_array_form(Reader& r, Envelope& env,
                                                 std::optional<Unplaced>& unplaced) {
  env.object_form = false;
  bool first = true;
  auto more = r.next_element(first);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) {
    unplaced = Unplaced{json_errors::missing_field("type")};
    return {};
  }
  auto tag = read_tag(r);
  if (!tag) return std::unexpected(std::move(tag.error()));
  env.tag = *tag;
  for (;;) {
    more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto v = r.skim(env.elements.emplace_back()); !v) return v;
  }
}

std::expected<Envelope, SyntaxError> read_envelope(Reader& r) {
  auto c = r.peek();
  if (!c) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (*c != '{' && *c != '[') return std::unexpected(r.invalid_type("internally tagged enum IpcMessage"));

  const bool object_form = *c == '{';
  if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
  r.eat();
  Envelope env;
  std::optional<Unplaced> unplaced;
  auto body = object_form ? read_object_form(r, env, unplaced) : read_array_form(r, env, unplaced);
  if (!body) return std::unexpected(std::move(body.error()));
  // The container's end is looked for even after a decoder gave up inside it; that is where the
  // decoder's failure is placed.
  auto end = object_form ? r.end_object() : r.end_array();
  r.leave();
  if (unplaced) return std::unexpected(r.error(std::move(unplaced->message)));
  if (!end) return std::unexpected(std::move(end.error()));
  return env;
}

// ---------------------------------------------------------------------------------------------
// Building records from the set-aside members or elements.

enum class FieldType { Text, OptionalText, Boolean, Any, OptionalAny, ErrorObject };

struct Field {
  std::string_view key;
  FieldType type;
};

bool required(FieldType t) {
  return t != FieldType::OptionalText && t != FieldType::OptionalAny;
}

template <std::size_t N>
struct RecordSpec {
  std::string_view name;  // "struct Request"
  std::array<Field, N> fields;
};

constexpr RecordSpec<4> kRequest{"struct Request",
                                 {{{"id", FieldType::Text},
                                   {"method", FieldType::Text},
                                   {"payload", FieldType::Any},
                                   {"apiVersion", FieldType::Text}}}};
constexpr RecordSpec<3> kResponseOk{
    "struct ResponseOk", {{{"id", FieldType::Text}, {"ok", FieldType::Boolean}, {"result", FieldType::Any}}}};
constexpr RecordSpec<3> kResponseErr{
    "struct ResponseErr",
    {{{"id", FieldType::Text}, {"ok", FieldType::Boolean}, {"error", FieldType::ErrorObject}}}};
constexpr RecordSpec<3> kEvent{
    "struct Event",
    {{{"jobId", FieldType::OptionalText}, {"event", FieldType::Text}, {"payload", FieldType::Any}}}};
constexpr RecordSpec<4> kErrorPayload{"struct ErrorPayload",
                                      {{{"code", FieldType::Text},
                                        {"message", FieldType::Text},
                                        {"details", FieldType::OptionalAny},
                                        {"retriable", FieldType::Boolean}}}};

// The raw value of each field, nullptr when absent; a decoded "error" object rides along. `V` is
// `Value` when the caller owns the raw values and may move them out, else `const Value`.
template <typename V, std::size_t N>
struct Matched {
  std::array<V*, N> slots{};
  std::optional<ErrorPayload> error;
  Reader* source = nullptr;  // the reader of the text the values were read from
};

std::expected<ErrorPayload, std::string> decode_error_payload(const Value& v, Reader& source);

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

// Checks one field value's kind; an "error" field is decoded whole.
template <typename V, std::size_t N>
std::optional<std::string> check_field(const Value& v, FieldType type, Matched<V, N>& m) {
  switch (type) {
    case FieldType::OptionalText:
      if (v.kind == Kind::Null) return std::nullopt;
      [[fallthrough]];
    case FieldType::Text:
      if (v.kind != Kind::String) return json_errors::invalid_type(json::describe(v), "a string");
      return std::nullopt;
    case FieldType::Boolean:
      if (v.kind != Kind::Bool) return json_errors::invalid_type(json::describe(v), "a boolean");
      return std::nullopt;
    case FieldType::Any:
    case FieldType::OptionalAny: return std::nullopt;
    case FieldType::ErrorObject: {
      auto e = decode_error_payload(v, *m.source);
      if (!e) return std::move(e.error());
      m.error = std::move(*e);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Object form: fields by exact key, other keys ignored, a field key seen twice fails, then the
// first absent required field in declared order fails.
template <typename Members, std::size_t N>
auto match_members(Members& members, const RecordSpec<N>& spec, Reader& source)
    -> std::expected<Matched<std::remove_reference_t<decltype((members.front().value))>, N>, std::string> {
  Matched<std::remove_reference_t<decltype((members.front().value))>, N> m;
  m.source = &source;
  for (auto& member : members) {
    for (std::size_t i = 0; i < N; ++i) {
      if (member.key != spec.fields[i].key) continue;
      if (m.slots[i]) return std::unexpected(json_errors::duplicate_field(spec.fields[i].key));
      if (auto e = check_field(member.value, spec.fields[i].type, m)) return std::unexpected(std::move(*e));
      m.slots[i] = &member.value;
      break;
    }
  }
  for (std::size_t i = 0; i < N; ++i)
    if (!m.slots[i] && required(spec.fields[i].type))
      return std::unexpected(json_errors::missing_field(spec.fields[i].key));
  return m;
}

// Array form: one element per field in declared order, optional fields included.
template <typename Elements, std::size_t N>
auto match_elements(Elements& elements, const RecordSpec<N>& spec, Reader& source)
    -> std::expected<Matched<std::remove_reference_t<decltype(elements.front())>, N>, std::string> {
  Matched<std::remove_reference_t<decltype(elements.front())>, N> m;
  m.source = &source;
  for (std::size_t i = 0; i < N; ++i) {
    if (i >= elements.size())
      return std::unexpected(
          json_errors::invalid_length(i, fmt::format("{} with {} elements", spec.name, N)));
    if (auto e = check_field(elements[i], spec.fields[i].type, m)) return std::unexpected(std::move(*e));
    m.slots[i] = &elements[i];
  }
  if (elements.size() > N)
    return std::unexpected(
        json_errors::invalid_length(elements.size(), fmt::format("{} elements in sequence", N)));
  return m;
}

// The envelope owns its raw values and is discarded after the build, so they are moved out.
template <std::size_t N>
std::expected<Matched<Value, N>, std::string> match(Envelope& env, const RecordSpec<N>& spec,
                                                    Reader& source) {
  return env.object_form ? match_members(env.members, spec, source)
                         : match_elements(env.elements, spec, source);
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
  Reader& source = own ? *own : outer;
  const Value& v = *value;
  Matched<const Value, 4> m;
  if (v.kind == Kind::Object) {
    auto r = match_members(v.object, kErrorPayload, source);
    if (!r) return std::unexpected(std::move(r.error()));
    m = std::move(*r);
  } else if (v.kind == Kind::Array) {
    auto r = match_elements(v.array, kErrorPayload, source);
    if (!r) return std::unexpected(std::move(r.error()));
    m = std::move(*r);
  } else {
    return std::unexpected(json_errors::invalid_type(json::describe(v), kErrorPayload.name));
  }
  // Copies: the value still belongs to the envelope, which an untagged response reads twice.
  ErrorPayload e;
  e.code = m.slots[0]->string;
  e.message = m.slots[1]->string;
  if (m.slots[2] && m.slots[2]->kind != Kind::Null) {
    auto details = materialize(source, *m.slots[2]);
    if (!details) return std::unexpected(std::move(details.error()));
    e.details = std::move(*details);
  }
  e.retriable = m.slots[3]->boolean;
  return e;
}

std::expected<IpcMessage, std::string> build(Envelope& env, Reader& source) {
  switch (env.tag) {
    case Tag::Request: {
      auto m = match(env, kRequest, source);
      if (!m) return std::unexpected(std::move(m.error()));
      Request r;
      r.id = std::move(m->slots[0]->string);
      r.method = std::move(m->slots[1]->string);
      auto payload = materialize(source, std::move(*m->slots[2]));
      if (!payload) return std::unexpected(std::move(payload.error()));
      r.payload = std::move(*payload);
      r.api_version = std::move(m->slots[3]->string);
      return r;
    }
    case Tag::Event: {
      auto m = match(env, kEvent, source);
      if (!m) return std::unexpected(std::move(m.error()));
      Event e;
      if (m->slots[0] && m->slots[0]->kind != Kind::Null) e.job_id = std::move(m->slots[0]->string);
      e.event = std::move(m->slots[1]->string);
      auto payload = materialize(source, std::move(*m->slots[2]));
      if (!payload) return std::unexpected(std::move(payload.error()));
      e.payload = std::move(*payload);
      return e;
    }
    case Tag::Response: {
      // Untagged: the first record that fits wins, whatever "ok" says.
      if (auto m = match(env, kResponseOk, source)) {
        ResponseOk r;
        r.id = std::move(m->slots[0]->string);
        r.ok = m->slots[1]->boolean;
        auto result = materialize(source, std::move(*m->slots[2]));
        if (!result) return std::unexpected(std::move(result.error()));
        r.result = std::move(*result);
        return r;
      }
      if (auto m = match(env, kResponseErr, source)) {
        ResponseErr r;
        r.id = std::move(m->slots[0]->string);
        r.ok = m->slots[1]->boolean;
        r.error = std::move(*m->error);
        return r;
      }
      return std::unexpected(std::string("data did not match any variant of untagged enum Response"));
    }
  }
  return std::unexpected(std::string("data did not match any variant of untagged enum Response"));
}

// ---------------------------------------------------------------------------------------------
// Writing.

// A JSON string: quote and backslash escaped, \b \t \n \f \r, other bytes below 0x20 as \u00xx,
// everything else as UTF-8. Text that is not UTF-8 cannot be written; the failure is worded by
// the JSON writer, as for any other value.
std::expected<void, std::string> write_string(std::string& out, std::string_view s) {
  if (!is_valid_utf8(s)) {
    try {
      out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
      return {};
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
  return {};
}

std::expected<void, std::string> write_value(std::string& out, const nlohmann::json& value) {
  try {
    // Straight into the line (what dump() does, without its temporary string); on a failure the
    // caller cuts `out` back.
    nlohmann::detail::serializer<nlohmann::json> writer(
        nlohmann::detail::output_adapter<char, std::string>(out), ' ',
        nlohmann::json::error_handler_t::strict);
    writer.dump(value, false, false, 0);
    return {};
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void write_bool(std::string& out, bool b) {
  out += b ? "true" : "false";
}

std::expected<void, std::string> write_error_object(std::string& out, const ErrorPayload& e) {
  out += "{\"code\":";
  if (auto r = write_string(out, e.code); !r) return r;
  out += ",\"message\":";
  if (auto r = write_string(out, e.message); !r) return r;
  if (e.details) {
    out += ",\"details\":";
    if (auto r = write_value(out, *e.details); !r) return r;
  }
  out += ",\"retriable\":";
  write_bool(out, e.retriable);
  out.push_back('}');
  return {};
}

std::expected<void, std::string> write_message(std::string& out, const IpcMessage& message) {
  struct Writer {
    std::string& out;
    std::expected<void, std::string> operator()(const Request& m) {
      out += "{\"type\":\"request\",\"id\":";
      if (auto r = write_string(out, m.id); !r) return r;
      out += ",\"method\":";
      if (auto r = write_string(out, m.method); !r) return r;
      out += ",\"payload\":";
      if (auto r = write_value(out, m.payload); !r) return r;
      out += ",\"apiVersion\":";
      if (auto r = write_string(out, m.api_version); !r) return r;
      out.push_back('}');
      return {};
    }
    std::expected<void, std::string> operator()(const ResponseOk& m) {
      out += "{\"type\":\"response\",\"id\":";
      if (auto r = write_string(out, m.id); !r) return r;
      out += ",\"ok\":";
      write_bool(out, m.ok);
      out += ",\"result\":";
      if (auto r = write_value(out, m.result); !r) return r;
      out.push_back('}');
      return {};
    }
    std::expected<void, std::string> operator()(const ResponseErr& m) {
      out += "{\"type\":\"response\",\"id\":";
      if (auto r = write_string(out, m.id); !r) return r;
      out += ",\"ok\":";
      write_bool(out, m.ok);
      out += ",\"error\":";
      if (auto r = write_error_object(out, m.error); !r) return r;
      out.push_back('}');
      return {};
    }
    std::expected<void, std::string> operator()(const Event& m) {
      out += "{\"type\":\"event\"";
      if (m.job_id) {
        out += ",\"jobId\":";
        if (auto r = write_string(out, *m.job_id); !r) return r;
      }
      out += ",\"event\":";
      if (auto r = write_string(out, m.event); !r) return r;
      out += ",\"payload\":";
      if (auto r = write_value(out, m.payload); !r) return r;
      out.push_back('}');
      return {};
    }
    std::expected<void, std::string> operator()(const Serialized& m) {
      out += m.text;
      return {};
    }
  };
  return std::visit(Writer{out}, message);
}

}  // namespace

std::expected<IpcMessage, std::string> parse_ipc_message(std::string_view line) {
  Reader reader(line);
  auto envelope = read_envelope(reader);
  if (!envelope) return std::unexpected(envelope.error().display());
  auto message = build(*envelope, reader);
  if (!message) return message;
  // As in a streaming decoder, the record is complete before the rest of the line is looked at.
  if (auto end = reader.end(); !end) return std::unexpected(end.error().display());
  return message;
}

std::expected<void, std::string> serialize_ipc_message(const IpcMessage& message, std::string& out) {
  const auto size = out.size();
  auto r = write_message(out, message);
  if (!r) out.resize(size);  // a message that cannot be written leaves nothing behind
  return r;
}

std::expected<void, std::string> serialize_error_payload(const ErrorPayload& error, std::string& out) {
  const auto size = out.size();
  auto r = write_error_object(out, error);
  if (!r) out.resize(size);
  return r;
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
  if (auto r = write_string(out, id); !r) {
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
  const auto size = out.size();
  auto r = write_string(out, text);
  if (!r) out.resize(size);
  return r;
}

IpcMessage response_err(std::string_view id, ErrorPayload error) {
  return ResponseErr{std::string(id), false, std::move(error)};
}

}  // namespace quarvel::ipc
