// A record declared once as a table of fields, and the one engine that reads it from any source.
#pragma once

#include "support/json_errors.h"
#include "support/member_traits.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quarvel::json {

class Reader;
struct SyntaxError;
using Step = std::expected<void, SyntaxError>;

// A record is declared once, as a constant table whatever its values are read from:
//
//   constexpr auto kCopyRecord = record<Copy>(
//       "struct Payload", required_field<&Copy::source, read_string>("sourcePath"),
//       defaulted_field<&Copy::dry_run, read_bool>("dryRun"));
//
// Its name is the text failures use ("struct Payload"); each field has its key, its rule and the
// reader of its value. The reader's first parameter names where values come from, and so which
// cursor the one engine (`read_fields`) walks:
//   - `Reader&`: JSON text read in one pass (`Step (Reader&, T&)`); every failure carries its
//     position, the record's own ones the place reached once its end has been looked for (this
//     cursor and the raw tree's are in support/json_records.h);
//   - `const nlohmann::json&`: a free-form value tree (`Decoded<T> (const nlohmann::json&)`), whose
//     object members come in ascending key order; failures are texts without positions (the tree's
//     cursor is declared with it, in ipc/payload_decoder.h);
//   - `Value&`: a raw tree parsed whole before (`Decoded<T> (Value&)`): members in text order,
//     repeated keys kept, values moved out as they are read; failures are texts.
// The engine accepts:
//   - an object: members in the source's order, unknown keys passed over, a field key given twice
//     refused ("duplicate field `k`"), the first bad value ending the read, then the first absent
//     required field in declaration order refused ("missing field `k`");
//   - an array of the field values in declaration order: a missing element refused with
//     "invalid length i, expected {name} with N elements" unless its field is defaulted; surplus
//     elements, once every field has been read, refused by the source: text as trailing
//     characters, trees in the record's surplus wording.

template <class T>
using Decoded = std::expected<T, std::string>;

enum class Rule : std::uint8_t {
  Required,   // absent key: missing field; missing element: invalid length
  Optional,   // absent key: none; missing element: invalid length
  Defaulted,  // absent key or missing element: the default
};

// How trees word an array form with elements beyond the last field.
enum class SurplusText : std::uint8_t {
  FewerElementsInArray,  // "invalid length {total}, expected fewer elements in array"
  ElementsInSequence,    // "invalid length {total}, expected {N} elements in sequence" ("1 element")
};

// What reading one value gives: text failures carry positions, tree failures are texts.
template <class Input>
using Outcome = std::conditional_t<std::is_same_v<Input, Reader&>, Step, Decoded<void>>;

template <class Input, class R>
struct Field {
  std::string_view key;
  Rule rule;
  Outcome<Input> (*read)(Input source, R& record);
  void (*assign_default)(R& record);  // Optional and Defaulted only
};

template <class Input, class R, std::size_t N>
struct Record {
  using record_type = R;
  std::string_view name;
  std::array<Field<Input, R>, N> fields;
  SurplusText surplus = SurplusText::FewerElementsInArray;

  [[nodiscard]] constexpr Record with_surplus(SurplusText text) const {
    Record copy = *this;
    copy.surplus = text;
    return copy;
  }
};

inline constexpr std::size_t kMaxRecordFields = 64;

namespace detail {

// A reader's source and value type, from its signature.
template <class F>
struct reader_of;
template <class T>
struct reader_of<Step (*)(Reader&, T&)> {
  using input = Reader&;
  using value = T;
};
template <class T, class In>
struct reader_of<Decoded<T> (*)(In)> {
  using input = In;
  using value = T;
};

template <auto Read>
using reader_input_t = typename reader_of<decltype(+Read)>::input;
template <auto Read>
using reader_value_t = typename reader_of<decltype(+Read)>::value;

template <auto Member>
using record_of_t = typename member_pointer<decltype(Member)>::record;
template <auto Member>
using member_of_t = typename member_pointer<decltype(Member)>::member;

template <auto Member, auto Read>
Outcome<reader_input_t<Read>> read_member(reader_input_t<Read> source, record_of_t<Member>& record) {
  if constexpr (std::is_same_v<reader_input_t<Read>, Reader&>) {
    return Read(source, record.*Member);
  } else {
    auto read = Read(source);
    if (!read) return std::unexpected(std::move(read.error()));
    record.*Member = std::move(*read);
    return {};
  }
}

template <auto Member>
void assign_value_initialized(record_of_t<Member>& record) {
  record.*Member = member_of_t<Member>{};
}

template <auto Member, auto MakeDefault>
void assign_made(record_of_t<Member>& record) {
  record.*Member = MakeDefault();
}

template <auto Member, auto Read>
consteval Field<reader_input_t<Read>, record_of_t<Member>> make_field(
    std::string_view key, Rule rule, void (*assign_default)(record_of_t<Member>&)) {
  // Exact type: an assignable-but-different type (a bool into a string) would convert silently.
  static_assert(std::is_same_v<member_of_t<Member>, reader_value_t<Read>>,
                "the reader's value type must be the member's type");
  return {key, rule, &read_member<Member, Read>, assign_default};
}

}  // namespace detail

template <auto Member, auto Read>
consteval auto required_field(std::string_view key) {
  return detail::make_field<Member, Read>(key, Rule::Required, nullptr);
}

// An optional type without a default: absent key gives none, but the array form needs the element.
template <auto Member, auto Read>
consteval auto optional_field(std::string_view key) {
  static_assert(is_optional_v<detail::member_of_t<Member>>, "an optional field needs a std::optional member");
  return detail::make_field<Member, Read>(key, Rule::Optional, &detail::assign_value_initialized<Member>);
}

// Defaulted field. Without MakeDefault the default is the member type's value-initialised value
// (false, none, zero, empty, or a nested record's own defaults); otherwise MakeDefault() names it.
template <auto Member, auto Read, auto MakeDefault = nullptr>
consteval auto defaulted_field(std::string_view key) {
  if constexpr (std::is_null_pointer_v<decltype(MakeDefault)>) {
    return detail::make_field<Member, Read>(key, Rule::Defaulted, &detail::assign_value_initialized<Member>);
  } else {
    return detail::make_field<Member, Read>(key, Rule::Defaulted, &detail::assign_made<Member, MakeDefault>);
  }
}

template <class R, class Input, class... More>
consteval Record<Input, R, 1 + sizeof...(More)> record(std::string_view name, Field<Input, R> first,
                                                       More... more) {
  static_assert(1 + sizeof...(More) <= kMaxRecordFields, "too many fields for one record");
  static_assert((std::is_same_v<More, Field<Input, R>> && ...),
                "every field must belong to the record and read from the same source");
  static_assert(std::is_default_constructible_v<R>, "records are built field by field");
  // A duplicate key fails the build: the throw is not allowed in a constant expression.
  Record<Input, R, 1 + sizeof...(More)> spec{name, {first, more...}};
  for (std::size_t i = 0; i < spec.fields.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (spec.fields[j].key == spec.fields[i].key) throw "duplicate field key";
  return spec;
}

// A record without fields (a variant that is only its tag): its source is named, as no field names it.
template <class R, class Input>
consteval Record<Input, R, 0> record(std::string_view name) {
  static_assert(std::is_default_constructible_v<R>, "records are built field by field");
  return {name, {}};
}

// The failure of an array form with `total` elements for a record of `fields` fields.
std::string surplus_failure(SurplusText text, std::size_t total, std::size_t fields);

// Where the engine takes a record's members or elements from; one per source.
//   open(name):      the record's form (true: object) or the failure of any other value
//   next_key():      the next member, its key then at key(); false at the end
//   colon(), skip(): the step to the member's value; the value of a key naming no field
//   read(f, out):    the current value read by a field's reader
//   next_element():  the next element; false at the end
//   close(...):      the end of the record, and where its own failure is placed
template <class Input>
class Cursor;

// The one engine: the fields of a record whose form `open` gave.
template <class Input, class R, std::size_t N>
Outcome<Input> read_fields(Cursor<Input>& c, bool object_form, R& out, const Record<Input, R, N>& spec) {
  std::optional<std::string> own_failure;
  if (object_form) {
    std::uint64_t seen = 0;
    for (;;) {
      auto more = c.next_key();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      std::size_t index = 0;
      while (index < N && spec.fields[index].key != c.key()) ++index;
      if (index < N && (seen & (std::uint64_t{1} << index))) {
        own_failure = json_errors::duplicate_field(c.key());
        break;
      }
      if (auto colon = c.colon(); !colon) return colon;
      if (index == N) {
        if (auto skipped = c.skip(); !skipped) return skipped;
        continue;
      }
      seen |= std::uint64_t{1} << index;
      if (auto read = c.read(spec.fields[index].read, out); !read) return read;
    }
    for (std::size_t i = 0; !own_failure && i < N; ++i) {
      if (seen & (std::uint64_t{1} << i)) continue;
      const auto& field = spec.fields[i];
      if (field.rule == Rule::Required)
        own_failure = json_errors::missing_field(field.key);
      else
        field.assign_default(out);
    }
  } else {
    for (std::size_t i = 0; i < N; ++i) {
      const auto& field = spec.fields[i];
      auto more = c.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        if (field.rule == Rule::Defaulted) {
          field.assign_default(out);
          continue;
        }
        own_failure = json_errors::invalid_length(i, json_errors::with_elements(spec.name, N));
        break;
      }
      if (auto read = c.read(field.read, out); !read) return read;
    }
  }
  return c.close(object_form, std::move(own_failure), spec.surplus, N);
}

// One record from its source, into `out` (which starts with the record's initial values).
template <class Input, class R, std::size_t N>
Outcome<Input> read_record(std::type_identity_t<Input> source, R& out, const Record<Input, R, N>& spec) {
  Cursor<Input> cursor(source);
  auto form = cursor.open(spec.name);
  if (!form) return std::unexpected(std::move(form.error()));
  return read_fields(cursor, *form, out, spec);
}

}  // namespace quarvel::json
