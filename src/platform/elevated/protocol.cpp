#include "platform/elevated/protocol.h"

#include "ipc/message.h"
#include "support/json_errors.h"
#include "support/json_records.h"
#include "support/log.h"
#include "support/os_error.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <span>
#include <utility>

namespace quarvel::platform {

namespace {

using json::fail;
using json::field;
using json::Kind;
using json::Reader;
using json::RecordSpec;
using json::Rule;
using json::Step;
using json::SyntaxError;
using json::Value;

// ---- Writing --------------------------------------------------------------------------------

void put_text(std::string& out, std::string_view text) {
  // The writer refuses only text that is not UTF-8, and the lossy form always is.
  if (is_valid_utf8(text)) {
    (void)ipc::write_json_string(out, text);
  } else {
    (void)ipc::write_json_string(out, to_utf8_lossy(text));
  }
}

void put_key(std::string& out, std::string_view key) {
  out.push_back('"');
  out += key;
  out += "\":";
}

// The shortest digits that read back as the same double, laid out as plain decimals with at least
// one fractional digit while the decimal point lies within 16 digits of the first digit (down to
// 0.00001), else as d.ddde<exp> with a bare exponent ("1e-7", "1.5e16"). Not finite: null.
void put_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (std::signbit(value)) out.push_back('-');
  value = std::fabs(value);
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  // value = 0.d1d2d3... * 10^point
  const int point = exponent + 1;
  const int length = static_cast<int>(digits.size());
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits.front());
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    fmt::format_to(std::back_inserter(out), "e{}", point - 1);
  }
}

void put_spec(std::string& out, const ElevatedSpec& spec) {
  out += "{\"fs\":";
  put_text(out, spec.fs);
  out += ",\"sizeBytes\":";
  if (spec.size_bytes) {
    fmt::format_to(std::back_inserter(out), "{}", *spec.size_bytes);
  } else {
    out += "null";
  }
  fmt::format_to(std::back_inserter(out), ",\"clusterBytes\":{},\"label\":", spec.cluster_bytes);
  put_text(out, spec.label);
  out.push_back('}');
}

// ---- Reading the job ------------------------------------------------------------------------

constexpr auto read_size = json::read_optional<std::uint64_t, json::read_u64>;

const RecordSpec<ElevatedSpec, 4> kSpecSpec{
    "struct ElevatedSpec",
    "struct ElevatedSpec with 4 elements",
    {{
        field<ElevatedSpec, &ElevatedSpec::fs, json::read_string>("fs", Rule::Required),
        // The writer always gives the key; a reader takes an absent one as null.
        field<ElevatedSpec, &ElevatedSpec::size_bytes, read_size>("sizeBytes", Rule::KeyOptional),
        field<ElevatedSpec, &ElevatedSpec::cluster_bytes, json::read_u32>("clusterBytes", Rule::Required),
        field<ElevatedSpec, &ElevatedSpec::label, json::read_string>("label", Rule::Required),
    }},
};

Step read_spec(Reader& r, ElevatedSpec& out) {
  return json::read_record(r, out, kSpecSpec);
}

constexpr auto read_specs = json::read_list<ElevatedSpec, read_spec>;
constexpr auto read_letters = json::read_list<std::string, json::read_string>;

using Job = ElevatedPrepareJob;
const RecordSpec<Job, 6> kJobSpec{
    "struct ElevatedPrepareJob",
    "struct ElevatedPrepareJob with 6 elements",
    {{
        field<Job, &Job::disk_id, json::read_string>("diskId", Rule::Required),
        field<Job, &Job::disk_size_bytes, json::read_u64>("diskSizeBytes", Rule::Required),
        field<Job, &Job::expected_identity_hash, json::read_string>("expectedIdentityHash", Rule::Required),
        field<Job, &Job::specs, read_specs>("specs", Rule::Required),
        field<Job, &Job::volume_id_base, json::read_u32>("volumeIdBase", Rule::Required),
        field<Job, &Job::volume_letters, read_letters>("volumeLetters", Rule::Required),
    }},
};

// ---- Reading an event -----------------------------------------------------------------------
//
// The tag may come anywhere among the members, so the value is read whole first: the tag is
// judged as soon as it is read, the other members are kept, and the variant is built from them
// once the value has ended. Failures of that build are placed at the end of the value.

enum class Variant : std::uint8_t { Phase, Progress, Done, Failed };
constexpr std::array<std::string_view, 4> kVariantNames = {"phase", "progress", "done", "failed"};

struct Tagged {
  Variant variant = Variant::Done;
  bool object_form = true;
  std::vector<json::Member> members;  // object form, the tag left out
  std::vector<Value> elements;        // array form, the tag left out
};

std::expected<Variant, SyntaxError> read_tag(Reader& r) {
  std::string name;
  if (auto s = r.string(name, "variant identifier"); !s) return std::unexpected(std::move(s.error()));
  for (std::size_t i = 0; i < kVariantNames.size(); ++i)
    if (kVariantNames[i] == name) return static_cast<Variant>(i);
  return std::unexpected(
      r.error(json_errors::unknown_variant(name, json_errors::expected_names(kVariantNames))));
}

std::expected<Tagged, SyntaxError> read_tagged(Reader& r) {
  auto c = r.peek();
  if (!c) return std::unexpected(r.peek_error(std::string(json::kEofWhileParsingValue)));
  if (*c != '{' && *c != '[') return std::unexpected(r.invalid_type("internally tagged enum ElevatedEvent"));
  Tagged out;
  out.object_form = *c == '{';
  if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
  r.eat();
  std::optional<std::string> own_failure;
  bool tagged = false;
  bool first = true;
  if (out.object_form) {
    std::string key;
    for (;;) {
      auto more = r.next_key(first, key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (key == "kind") {
        if (tagged) {
          own_failure = json_errors::duplicate_field("kind");
          break;
        }
        if (auto colon = r.colon(); !colon) return std::unexpected(std::move(colon.error()));
        auto tag = read_tag(r);
        if (!tag) return std::unexpected(std::move(tag.error()));
        out.variant = *tag;
        tagged = true;
        continue;
      }
      auto& member = out.members.emplace_back();
      member.key = std::move(key);
      if (auto colon = r.colon(); !colon) return std::unexpected(std::move(colon.error()));
      if (auto v = r.value(member.value); !v) return std::unexpected(std::move(v.error()));
    }
  } else {
    for (;;) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (!tagged) {
        auto tag = read_tag(r);
        if (!tag) return std::unexpected(std::move(tag.error()));
        out.variant = *tag;
        tagged = true;
      } else if (auto v = r.value(out.elements.emplace_back()); !v) {
        return std::unexpected(std::move(v.error()));
      }
    }
  }
  if (!own_failure && !tagged) own_failure = json_errors::missing_field("kind");
  auto end = out.object_form ? r.end_object() : r.end_array();
  r.leave();
  if (own_failure) return std::unexpected(r.error(std::move(*own_failure)));
  if (!end) return std::unexpected(std::move(end.error()));
  return out;
}

// The fields of a variant: texts, or the ratio (any number, read as a double).
enum class FieldType : std::uint8_t { Text, Float };
struct VariantField {
  std::string_view key;
  FieldType type;
};

struct VariantSpec {
  std::string_view array_text;  // "struct variant ElevatedEvent::Phase with 1 element"
  std::span<const VariantField> fields;
};

constexpr std::array<VariantField, 1> kPhaseFields = {{{"phase", FieldType::Text}}};
constexpr std::array<VariantField, 1> kProgressFields = {{{"ratio", FieldType::Float}}};
constexpr std::array<VariantField, 2> kFailedFields = {
    {{"code", FieldType::Text}, {"message", FieldType::Text}}};

std::optional<std::string> check_type(const Value& v, FieldType type) {
  switch (type) {
    case FieldType::Text:
      if (v.kind != Kind::String) return json_errors::invalid_type(json::describe(v), "a string");
      return std::nullopt;
    case FieldType::Float:
      if (v.kind != Kind::Unsigned && v.kind != Kind::Negative && v.kind != Kind::Float)
        return json_errors::invalid_type(json::describe(v), "f64");
      return std::nullopt;
  }
  return std::nullopt;
}

double as_double(const Value& v) {
  switch (v.kind) {
    case Kind::Unsigned: return static_cast<double>(v.unsigned_value);
    case Kind::Negative: return static_cast<double>(v.negative_value);
    default: return v.float_value;
  }
}

// The variant's values in declared order, from the kept members or elements.
std::expected<std::vector<const Value*>, std::string> match_fields(const Tagged& tagged,
                                                                   const VariantSpec& spec) {
  std::vector<const Value*> slots(spec.fields.size(), nullptr);
  if (tagged.object_form) {
    for (const auto& member : tagged.members) {
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (member.key != spec.fields[i].key) continue;
        if (slots[i]) return std::unexpected(json_errors::duplicate_field(member.key));
        if (auto e = check_type(member.value, spec.fields[i].type)) return std::unexpected(std::move(*e));
        slots[i] = &member.value;
        break;
      }
    }
    for (std::size_t i = 0; i < spec.fields.size(); ++i)
      if (!slots[i]) return std::unexpected(json_errors::missing_field(spec.fields[i].key));
    return slots;
  }
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (i >= tagged.elements.size()) return std::unexpected(json_errors::invalid_length(i, spec.array_text));
    if (auto e = check_type(tagged.elements[i], spec.fields[i].type)) return std::unexpected(std::move(*e));
    slots[i] = &tagged.elements[i];
  }
  if (tagged.elements.size() > spec.fields.size()) {
    const auto n = spec.fields.size();
    return std::unexpected(json_errors::invalid_length(
        tagged.elements.size(), fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s")));
  }
  return slots;
}

std::expected<ElevatedEvent, std::string> build_event(const Tagged& tagged) {
  switch (tagged.variant) {
    case Variant::Phase: {
      auto slots = match_fields(tagged, {"struct variant ElevatedEvent::Phase with 1 element", kPhaseFields});
      if (!slots) return std::unexpected(std::move(slots.error()));
      return ElevatedEvent{ElevatedEvent::Phase{(*slots)[0]->string}};
    }
    case Variant::Progress: {
      auto slots =
          match_fields(tagged, {"struct variant ElevatedEvent::Progress with 1 element", kProgressFields});
      if (!slots) return std::unexpected(std::move(slots.error()));
      return ElevatedEvent{ElevatedEvent::Progress{as_double(*(*slots)[0])}};
    }
    case Variant::Done:
      // Further members of a "done" object are ignored; the array form has no room for any.
      if (!tagged.object_form && !tagged.elements.empty())
        return std::unexpected(json_errors::invalid_length(tagged.elements.size(), "0 elements in sequence"));
      return ElevatedEvent{ElevatedEvent::Done{}};
    case Variant::Failed: {
      auto slots =
          match_fields(tagged, {"struct variant ElevatedEvent::Failed with 2 elements", kFailedFields});
      if (!slots) return std::unexpected(std::move(slots.error()));
      return ElevatedEvent{ElevatedEvent::Failed{(*slots)[0]->string, (*slots)[1]->string}};
    }
  }
  return std::unexpected(std::string("unreachable event variant"));
}

}  // namespace

// ---- Public ---------------------------------------------------------------------------------

std::string describe(const ElevatedEvent& event) {
  struct Describe {
    std::string operator()(const ElevatedEvent::Phase& e) const {
      return fmt::format("Phase {{ phase: {} }}", json_errors::quoted_form(e.phase));
    }
    std::string operator()(const ElevatedEvent::Progress& e) const {
      return fmt::format("Progress {{ ratio: {} }}", log::debug_float(e.ratio));
    }
    std::string operator()(const ElevatedEvent::Done&) const { return "Done"; }
    std::string operator()(const ElevatedEvent::Failed& e) const {
      return fmt::format("Failed {{ code: {}, message: {} }}", json_errors::quoted_form(e.code),
                         json_errors::quoted_form(e.message));
    }
  };
  return std::visit(Describe{}, event.value);
}

std::string serialize_elevated_event(const ElevatedEvent& event) {
  struct Write {
    std::string& out;
    void operator()(const ElevatedEvent::Phase& e) const {
      out += "{\"kind\":\"phase\",";
      put_key(out, "phase");
      put_text(out, e.phase);
    }
    void operator()(const ElevatedEvent::Progress& e) const {
      out += "{\"kind\":\"progress\",";
      put_key(out, "ratio");
      put_float(out, e.ratio);
    }
    void operator()(const ElevatedEvent::Done&) const { out += "{\"kind\":\"done\""; }
    void operator()(const ElevatedEvent::Failed& e) const {
      out += "{\"kind\":\"failed\",";
      put_key(out, "code");
      put_text(out, e.code);
      out.push_back(',');
      put_key(out, "message");
      put_text(out, e.message);
    }
  };
  std::string out;
  std::visit(Write{out}, event.value);
  out.push_back('}');
  return out;
}

std::string serialize_elevated_job(const ElevatedPrepareJob& job) {
  std::string out = "{\"diskId\":";
  put_text(out, job.disk_id);
  fmt::format_to(std::back_inserter(out),
                 ",\"diskSizeBytes\":{},\"expectedIdentityHash\":", job.disk_size_bytes);
  put_text(out, job.expected_identity_hash);
  out += ",\"specs\":[";
  for (std::size_t i = 0; i < job.specs.size(); ++i) {
    if (i > 0) out.push_back(',');
    put_spec(out, job.specs[i]);
  }
  fmt::format_to(std::back_inserter(out), "],\"volumeIdBase\":{},\"volumeLetters\":[", job.volume_id_base);
  for (std::size_t i = 0; i < job.volume_letters.size(); ++i) {
    if (i > 0) out.push_back(',');
    put_text(out, job.volume_letters[i]);
  }
  out += "]}";
  return out;
}

std::expected<ElevatedPrepareJob, std::string> parse_elevated_job(std::string_view text) {
  return json::read_document(text, kJobSpec);
}

std::expected<ElevatedEvent, std::string> parse_elevated_event(std::string_view text) {
  Reader reader(text);
  auto tagged = read_tagged(reader);
  if (!tagged) return std::unexpected(tagged.error().display());
  auto event = build_event(*tagged);
  if (!event) return std::unexpected(reader.error(std::move(event.error())).display());
  if (auto end = reader.end(); !end) return std::unexpected(end.error().display());
  return event;
}

namespace {
constexpr std::string_view kEndedInLine = "stream ended before a line feed";
}  // namespace

ElevatedLineReader::ElevatedLineReader(Source source)
    : lines_(std::move(source), kMaxElevatedLine, kElevatedReadBuffer) {}

std::expected<std::string, std::string> ElevatedLineReader::next(BlankLines blanks) {
  if (failure_) return std::unexpected(*failure_);
  auto line = next_line(blanks);
  if (!line) failure_ = line.error();
  return line;
}

std::expected<std::string, std::string> ElevatedLineReader::next_line(BlankLines blanks) {
  for (;;) {
    switch (lines_.next()) {
      case BoundedLineReader::Status::Line: break;
      case BoundedLineReader::Status::End: return std::unexpected(std::string(kEndedInLine));
      case BoundedLineReader::Status::TooLong:
        return std::unexpected(fmt::format("line longer than {} bytes", kMaxElevatedLine));
      case BoundedLineReader::Status::Error: return std::unexpected(os_error_text(lines_.error()));
    }
    // A stream that ends inside a line stops there: the part that came is never read as a line.
    if (!lines_.line_terminated()) return std::unexpected(std::string(kEndedInLine));
    const std::string_view line = lines_.line();
    if (!lines_.line_is_ascii() && !is_valid_utf8(line))
      return std::unexpected(std::string("stream did not contain valid UTF-8"));
    const std::string_view trimmed = trim_unicode_whitespace(line);
    if (trimmed.empty() && blanks == BlankLines::Skip) continue;
    return std::string(trimmed);
  }
}

}  // namespace quarvel::platform
