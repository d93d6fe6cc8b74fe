// Typed records read from JSON text and raw trees: the value readers of JSON text, the record
// engine's cursors over text and over a raw tree (records are declared with
// support/json_record_table.h), and the tagged values whose variant is named by one member.
#pragma once

#include "support/json_errors.h"
#include "support/json_reader.h"
#include "support/json_record_table.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel::json {

inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";

inline std::unexpected<SyntaxError> fail(SyntaxError error) {
  return std::unexpected(std::move(error));
}

// ---- Values ---------------------------------------------------------------------------------

inline Step read_string(Reader& r, std::string& out) {
  return r.string(out, "a string");
}

// An integer of the range of T named `expected` ("u64", "u32", "i32"). Integers outside it are
// invalid values; fractions, exponents and integers beyond 64 bits are floating point, and those
// and every other kind are invalid types. Placed after the value read.
template <class T>
Step read_integer(Reader& r, T& out, std::string_view expected) {
  auto c = r.peek();
  if (!c) return fail(r.peek_error(std::string(kEofWhileParsingValue)));
  if (*c != '-' && (*c < '0' || *c > '9')) return fail(r.invalid_type(expected));
  Value v;
  if (auto read = r.value(v); !read) return read;
  if (v.kind == Kind::Unsigned) {
    if (v.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(v.unsigned_value);
      return {};
    }
  } else if (v.kind == Kind::Negative) {
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (v.negative_value >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        out = static_cast<T>(v.negative_value);
        return {};
      }
    }
  } else {
    return fail(r.error(json_errors::invalid_type(describe(v), expected)));
  }
  return fail(r.error(json_errors::invalid_value(describe(v), expected)));
}

inline Step read_u64(Reader& r, std::uint64_t& out) {
  return read_integer(r, out, "u64");
}
inline Step read_u32(Reader& r, std::uint32_t& out) {
  return read_integer(r, out, "u32");
}
inline Step read_i32(Reader& r, std::int32_t& out) {
  return read_integer(r, out, "i32");
}

inline Step read_bool(Reader& r, bool& out) {
  auto c = r.peek();
  if (!c) return fail(r.peek_error(std::string(kEofWhileParsingValue)));
  if (*c != 't' && *c != 'f') return fail(r.invalid_type("a boolean"));
  Value v;
  if (auto read = r.value(v); !read) return read;
  out = v.boolean;
  return {};
}

// null is "not given"; anything else is read as the value.
template <class T, Step (*Read)(Reader&, T&)>
Step read_optional(Reader& r, std::optional<T>& out) {
  auto c = r.peek();
  if (c && *c == 'n') {
    Value v;
    if (auto read = r.value(v); !read) return read;
    out.reset();
    return {};
  }
  T value{};
  if (auto read = Read(r, value); !read) return read;
  out = std::move(value);
  return {};
}

template <class T, Step (*Read)(Reader&, T&)>
Step read_list(Reader& r, std::vector<T>& out) {
  auto c = r.peek();
  if (!c) return fail(r.peek_error(std::string(kEofWhileParsingValue)));
  if (*c != '[') return fail(r.invalid_type("a sequence"));
  if (auto e = r.enter(); !e) return e;
  r.eat();
  out.clear();
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    if (auto read = Read(r, out.emplace_back()); !read) return read;
  }
  auto end = r.end_array();
  r.leave();
  return end;
}

// ---- Records --------------------------------------------------------------------------------
// The cursors of JSON text and of a raw tree (support/json_record_table.h declares records).

template <>
class Cursor<Reader&> {
 public:
  explicit Cursor(Reader& reader) noexcept : r_(reader) {}

  std::expected<bool, SyntaxError> open(std::string_view name) {
    auto c = r_.peek();
    if (!c) return std::unexpected(r_.peek_error(std::string(kEofWhileParsingValue)));
    if (*c != '{' && *c != '[') return std::unexpected(r_.invalid_type(name));
    if (auto e = r_.enter(); !e) return std::unexpected(std::move(e.error()));
    r_.eat();
    return *c == '{';
  }
  std::expected<bool, SyntaxError> next_key() { return r_.next_key(first_, key_); }
  std::string_view key() const noexcept { return key_; }
  Step colon() { return r_.colon(); }
  Step skip() {
    Value skipped;
    return r_.value(skipped);
  }
  template <class R>
  Step read(Step (*f)(Reader&, R&), R& out) {
    return f(r_, out);
  }
  std::expected<bool, SyntaxError> next_element() { return r_.next_element(first_); }
  // Surplus elements are the reader's trailing characters.
  Step close(bool object_form, std::optional<std::string> own_failure, SurplusText, std::size_t) {
    auto end = object_form ? r_.end_object() : r_.end_array();
    r_.leave();
    if (own_failure) return fail(r_.error(std::move(*own_failure)));
    return end;
  }

 private:
  Reader& r_;
  bool first_ = true;
  std::string key_;
};

template <>
class Cursor<Value&> {
 public:
  explicit Cursor(Value& value) noexcept : value_(&value) {}

  Decoded<bool> open(std::string_view name) {
    if (value_->kind == Kind::Object) return true;
    if (value_->kind == Kind::Array) return false;
    return std::unexpected(json_errors::invalid_type(describe(*value_), name));
  }
  Decoded<bool> next_key() {
    if (index_ == value_->object.size()) return false;
    Member& member = value_->object[index_++];
    key_ = member.key;
    current_ = &member.value;
    return true;
  }
  std::string_view key() const noexcept { return key_; }
  Decoded<void> colon() { return {}; }
  Decoded<void> skip() { return {}; }
  template <class R>
  Decoded<void> read(Decoded<void> (*f)(Value&, R&), R& out) {
    return f(*current_, out);
  }
  Decoded<bool> next_element() {
    if (index_ == value_->array.size()) return false;
    current_ = &value_->array[index_++];
    return true;
  }
  Decoded<void> close(bool object_form, std::optional<std::string> own_failure, SurplusText surplus,
                      std::size_t fields) {
    if (own_failure) return std::unexpected(std::move(*own_failure));
    if (!object_form && value_->array.size() > index_)
      return std::unexpected(surplus_failure(surplus, value_->array.size(), fields));
    return {};
  }

 private:
  Value* value_;
  std::size_t index_ = 0;
  std::string_view key_;
  Value* current_ = nullptr;
};

// A whole text: one record, then only white space. The failure is its display text.
template <class R, std::size_t N>
std::expected<R, std::string> read_document(std::string_view text, const Record<Reader&, R, N>& spec) {
  Reader reader(text);
  R out{};
  auto read = read_record<Reader&>(reader, out, spec);
  if (read) read = reader.end();
  if (!read) return std::unexpected(read.error().display());
  return out;
}

// ---- Tagged records -------------------------------------------------------------------------
//
// A value whose variant is named by one member: anywhere among an object's members, or first in
// an array. The value is read whole first: the tag is judged as soon as it is read, the other
// members are set aside, and the variant's record is read from them once the value has
// ended. A tag given twice or not at all is the value's own failure, placed where the reader
// stands once the value's end has been looked for.

struct TagSpec {
  std::string_view key;                     // "type"
  std::span<const std::string_view> names;  // the variants, in declaration order
  std::string_view expecting;               // "internally tagged enum IpcMessage"
};

// How the set-aside values are kept: read whole, or (arrays and objects) only checked.
enum class SetAside : std::uint8_t { Read, Skim };

struct Tagged {
  std::size_t variant = 0;  // index into TagSpec::names
  // The other members (an object) or elements (an array), the tag left out: the variant's record
  // is read from it over the raw tree's cursor.
  Value rest;
};

std::expected<Tagged, SyntaxError> read_tagged(Reader& r, const TagSpec& spec, SetAside set_aside);

// ---- Raw-tree values ------------------------------------------------------------------------

inline Decoded<std::string> take_string(Value& value) {
  if (value.kind != Kind::String)
    return std::unexpected(json_errors::invalid_type(describe(value), "a string"));
  return std::move(value.string);
}

}  // namespace quarvel::json
