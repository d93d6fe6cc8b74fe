/*
 * Reads a value whose variant is named by one tag member, in object form or array form, keeping
 * the other members or elements as a raw tree for the variant's record to be read from later.
 * read_tag turns the tag text into its index, and set_aside either reads or skims each kept value.
 * read_tagged enters the value and scans it, counts a repeated or missing tag as the value's own
 * failure, still looks for the value's end, and then leaves. surplus_failure words the length
 * failure that the raw-tree cursor's close reports.
 */
#include "support/json_records.h"

namespace quarvel::json {

namespace {

// Returns the index of the first name equal to the tag, so names {"a","b"} and tag "b" give 1. An
// unknown tag fails, listing every expected name.
std::expected<std::size_t, SyntaxError> read_tag(Reader& r, const TagSpec& spec) {
  std::string name;
  if (auto s = r.string(name, "variant identifier"); !s) return std::unexpected(std::move(s.error()));
  for (std::size_t i = 0; i < spec.names.size(); ++i)
    if (spec.names[i] == name) return i;
  return std::unexpected(
      r.error(json_errors::unknown_variant(name, json_errors::expected_names(spec.names))));
}

Step set_aside(Reader& r, Value& out, SetAside how) {
  return how == SetAside::Skim ? r.skim(out) : r.value(out);
}

}  // namespace

// For ElementsInSequence with total 3 and fields 1, the text is "1 element in sequence" with
// length 3. The other form ignores fields.
std::string surplus_failure(SurplusText text, std::size_t total, std::size_t fields) {
  if (text == SurplusText::ElementsInSequence)
    return json_errors::invalid_length(
        total, std::to_string(fields) + (fields == 1 ? " element in sequence" : " elements in sequence"));
  return json_errors::invalid_length(total, "fewer elements in array");
}

std::expected<Tagged, SyntaxError> read_tagged(Reader& r, const TagSpec& spec, SetAside how) {
  auto c = r.peek();
  if (!c) return std::unexpected(r.peek_error(std::string(kEofWhileParsingValue)));
  if (*c != '{' && *c != '[') return std::unexpected(r.invalid_type(spec.expecting));
  Tagged out;
  const bool object_form = *c == '{';
  out.rest.kind = object_form ? Kind::Object : Kind::Array;
  if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
  r.eat();
  std::optional<std::string> own_failure;
  bool tagged = false;
  bool first = true;
  if (object_form) {
    std::string key;
    for (;;) {
      auto more = r.next_key(first, key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      // A second tag stops the scan before its value is read. Its failure is raised only after the
      // value's end has been looked for.
      if (key == spec.key) {
        if (tagged) {
          own_failure = json_errors::duplicate_field(spec.key);
          break;
        }
        if (auto colon = r.colon(); !colon) return std::unexpected(std::move(colon.error()));
        auto tag = read_tag(r, spec);
        if (!tag) return std::unexpected(std::move(tag.error()));
        out.variant = *tag;
        tagged = true;
        continue;
      }
      auto& member = out.rest.object.emplace_back();
      member.key = std::move(key);
      // key_begin and offset are taken before colon() moves the reader, so together they span the
      // key's text.
      member.key_begin = r.key_begin();
      member.key_end = r.offset();
      if (auto colon = r.colon(); !colon) return std::unexpected(std::move(colon.error()));
      if (auto v = set_aside(r, member.value, how); !v) return std::unexpected(std::move(v.error()));
    }
  } else {
    for (;;) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      // In array form only the first element is the tag; every later element is kept in
      // rest.array.
      if (!tagged) {
        auto tag = read_tag(r, spec);
        if (!tag) return std::unexpected(std::move(tag.error()));
        out.variant = *tag;
        tagged = true;
      } else if (auto v = set_aside(r, out.rest.array.emplace_back(), how); !v) {
        return std::unexpected(std::move(v.error()));
      }
    }
  }
  if (!own_failure && !tagged) own_failure = json_errors::missing_field(spec.key);
  // The value's end is looked for even after its own failure: that is where the failure is placed.
  auto end = object_form ? r.end_object() : r.end_array();
  r.leave();
  // The value's own failure outranks any failure in finding its end.
  if (own_failure) return std::unexpected(r.error(std::move(*own_failure)));
  if (!end) return std::unexpected(std::move(end.error()));
  return out;
}

}  // namespace quarvel::json
