// Table-driven decoding of request payload records.
//
// A record is declared once as a constant table: its expecting name (the text the error messages
// use, such as "struct Payload") and its fields in declaration order, each with its JSON key, its
// kind (required, optional or defaulted) and the reader of its value. The one generic decoder then
// accepts both payload forms the host may send:
//   - an object keyed by field name: entries are taken in ascending key order, entries whose key
//     names no field are passed over unexamined, the first bad value ends decoding, then the first
//     absent required field (in declaration order) is reported;
//   - an array of field values in declaration order: a missing element of a required or optional
//     field reports its position, a defaulted field takes its default, surplus elements are
//     reported only after every field decoded.
// Anything else is an invalid type naming the record. Every failure is one self-contained text
// (no position inside the payload), built with support/json_errors.
//
// Example:
//
//   struct CopyPayload {
//     std::string source_path;
//     std::string dest_path;
//     bool dry_run = false;
//   };
//   inline constexpr auto kCopyPayloadRecord = record<CopyPayload>(
//       "struct Payload",
//       required_field<&CopyPayload::source_path, string_from_value>("sourcePath"),
//       required_field<&CopyPayload::dest_path, string_from_value>("destPath"),
//       defaulted_field<&CopyPayload::dry_run, bool_from_value>("dryRun"));
//
//   Decoded<CopyPayload> decode_copy_payload(const nlohmann::json& value) {
//     return decode_record(value, kCopyPayloadRecord);
//   }
//
// Every decoder has the reader signature `Decoded<T>(const nlohmann::json&)`, so a nested record
// is a field whose reader is that record's decoder (or `record_reader<kSpec>`), and readers compose:
// `list_from_value<decode_entry_payload>`, `optional_from_value<enum_reader<kFsTypeNames>>`.
// Decoding reads the value in place; only the field values themselves are copied out.
#pragma once

#include "support/json_errors.h"
#include "support/member_traits.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarvel::ipc {

// A decoded value or the error text that the method answers behind its own prefix.
template <class T>
using Decoded = std::expected<T, std::string>;

// ---- Scalar field readers -------------------------------------------------------------------
// Numbers never convert to text or booleans, strings never to numbers, and a floating-point number
// with a whole value (2.0) is not an integer.

Decoded<std::string> string_from_value(const nlohmann::json& value);
Decoded<std::optional<std::string>> option_string_from_value(const nlohmann::json& value);
Decoded<bool> bool_from_value(const nlohmann::json& value);
Decoded<std::uint32_t> u32_from_value(const nlohmann::json& value);
Decoded<std::uint64_t> u64_from_value(const nlohmann::json& value);
Decoded<std::size_t> usize_from_value(const nlohmann::json& value);
Decoded<std::int64_t> i64_from_value(const nlohmann::json& value);

namespace detail {

template <class R>
struct decoded_value;
template <class T>
struct decoded_value<Decoded<T>> {
  using type = T;
};

// The value type T of a reader `Decoded<T>(const json&)`.
template <auto Reader>
using reader_value_t =
    typename decoded_value<std::invoke_result_t<decltype(Reader), const nlohmann::json&>>::type;

using quarvel::is_optional_v;
using quarvel::member_pointer;

}  // namespace detail

// ---- Composite readers ----------------------------------------------------------------------

// null gives none; any other value is read by Reader.
template <auto Reader>
Decoded<std::optional<detail::reader_value_t<Reader>>> optional_from_value(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<detail::reader_value_t<Reader>>{};
  auto read = Reader(value);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<detail::reader_value_t<Reader>>{std::move(*read)};
}

// An array whose elements are read by Reader in order; the first failing element ends the list
// with its own text.
template <auto Reader>
Decoded<std::vector<detail::reader_value_t<Reader>>> list_from_value(const nlohmann::json& value) {
  if (!value.is_array())
    return std::unexpected(json_errors::invalid_type(json_errors::describe(value), "a sequence"));
  const auto& elements = value.get_ref<const nlohmann::json::array_t&>();
  std::vector<detail::reader_value_t<Reader>> out;
  out.reserve(elements.size());
  for (const auto& element : elements) {
    auto read = Reader(element);
    if (!read) return std::unexpected(std::move(read.error()));
    out.push_back(std::move(*read));
  }
  return out;
}

// ---- Enumerations read by name --------------------------------------------------------------

// What an enumeration accepts as the value of its one-entry map form. Only null normally; the
// entries of "catalog.merge" also accept an empty map.
enum class UnitForm : std::uint8_t { NullOnly, NullOrEmptyMap };

template <class E, std::size_t N>
struct EnumSpec {
  std::array<std::string_view, N> names;  // declaration order: the order of "expected" lists
  std::array<E, N> values;
  UnitForm unit = UnitForm::NullOnly;

  // The same enumeration with another unit form, for the contexts that accept it.
  [[nodiscard]] constexpr EnumSpec with_unit(UnitForm form) const {
    EnumSpec copy = *this;
    copy.unit = form;
    return copy;
  }
};

template <class E>
struct EnumVariant {
  std::string_view name;
  E value;
};

// enumeration<FsType>({{"fat16", FsType::Fat16}, {"fat32", FsType::Fat32}})
template <class E, std::size_t N>
consteval EnumSpec<E, N> enumeration(const EnumVariant<E> (&variants)[N]) {
  // A duplicate name fails the build: the throw is not allowed in a constant expression.
  static_assert(N > 0, "an enumeration needs at least one variant");
  EnumSpec<E, N> spec{};
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < i; ++j)
      if (variants[j].name == variants[i].name) throw "duplicate variant name";
    spec.names[i] = variants[i].name;
    spec.values[i] = variants[i].value;
  }
  return spec;
}

// The position of the named variant: a string names it; a map with exactly one entry names it by
// the key (entry count checked first, then the name, then the value); anything else is refused.
Decoded<std::size_t> variant_index_from_value(const nlohmann::json& value,
                                              std::span<const std::string_view> names, UnitForm unit);

template <class E, std::size_t N>
Decoded<E> enum_from_value(const nlohmann::json& value, const EnumSpec<E, N>& spec) {
  auto index = variant_index_from_value(value, spec.names, spec.unit);
  if (!index) return std::unexpected(std::move(index.error()));
  return spec.values[*index];
}

// Reader form, for field tables: `required_field<&R::fs, enum_reader<kFsTypeNames>>("fs")`.
template <const auto& Spec>
auto enum_reader(const nlohmann::json& value) {
  return enum_from_value(value, Spec);
}

// ---- Fields and records ---------------------------------------------------------------------

enum class FieldKind : std::uint8_t {
  Required,   // absent key: missing field; missing element: invalid length
  Optional,   // absent key: none; missing element: invalid length
  Defaulted,  // absent key or missing element: the default
};

template <class Rec>
struct FieldSpec {
  std::string_view key;
  FieldKind kind;
  Decoded<void> (*read)(Rec& record, const nlohmann::json& value);
  void (*assign_default)(Rec& record);  // Optional and Defaulted only
};

namespace detail {

template <auto Member, auto Reader>
Decoded<void> read_into(typename member_pointer<decltype(Member)>::record& record,
                        const nlohmann::json& value) {
  auto read = Reader(value);
  if (!read) return std::unexpected(std::move(read.error()));
  record.*Member = std::move(*read);
  return {};
}

template <auto Member>
void assign_value_initialized(typename member_pointer<decltype(Member)>::record& record) {
  record.*Member = typename member_pointer<decltype(Member)>::member{};
}

template <auto Member, auto MakeDefault>
void assign_made(typename member_pointer<decltype(Member)>::record& record) {
  record.*Member = MakeDefault();
}

template <auto Member, auto Reader>
consteval void check_field() {
  using M = typename member_pointer<decltype(Member)>::member;
  // Exact type: an assignable-but-different type (a bool into a string) would convert silently.
  static_assert(std::is_same_v<M, reader_value_t<Reader>>,
                "the reader's value type must be the member's type");
}

}  // namespace detail

template <auto Member, auto Reader>
consteval FieldSpec<typename detail::member_pointer<decltype(Member)>::record> required_field(
    std::string_view key) {
  detail::check_field<Member, Reader>();
  return {key, FieldKind::Required, &detail::read_into<Member, Reader>, nullptr};
}

// An optional type without a default: absent key gives none, but the array form needs the element.
template <auto Member, auto Reader>
consteval FieldSpec<typename detail::member_pointer<decltype(Member)>::record> optional_field(
    std::string_view key) {
  detail::check_field<Member, Reader>();
  static_assert(detail::is_optional_v<typename detail::member_pointer<decltype(Member)>::member>,
                "an optional field needs a std::optional member");
  return {key, FieldKind::Optional, &detail::read_into<Member, Reader>,
          &detail::assign_value_initialized<Member>};
}

// Defaulted field. Without MakeDefault the default is the member type's value-initialised value
// (false, none, zero, or a nested record's own defaults); otherwise MakeDefault() names it.
template <auto Member, auto Reader, auto MakeDefault = nullptr>
consteval FieldSpec<typename detail::member_pointer<decltype(Member)>::record> defaulted_field(
    std::string_view key) {
  detail::check_field<Member, Reader>();
  if constexpr (std::is_null_pointer_v<decltype(MakeDefault)>) {
    return {key, FieldKind::Defaulted, &detail::read_into<Member, Reader>,
            &detail::assign_value_initialized<Member>};
  } else {
    return {key, FieldKind::Defaulted, &detail::read_into<Member, Reader>,
            &detail::assign_made<Member, MakeDefault>};
  }
}

// How an array form with elements beyond the last field is worded.
enum class SurplusText : std::uint8_t {
  FewerElementsInArray,  // "invalid length {total}, expected fewer elements in array"
  ElementsInSequence,    // "invalid length {total}, expected {N} elements in sequence"
};

template <class Rec, std::size_t N>
struct RecordSpec {
  using record_type = Rec;
  std::string_view expecting;
  std::array<FieldSpec<Rec>, N> fields;
  SurplusText surplus = SurplusText::FewerElementsInArray;

  [[nodiscard]] constexpr RecordSpec with_surplus(SurplusText text) const {
    RecordSpec copy = *this;
    copy.surplus = text;
    return copy;
  }
};

inline constexpr std::size_t kMaxRecordFields = 64;

template <class Rec, class... Fields>
consteval RecordSpec<Rec, sizeof...(Fields)> record(std::string_view expecting, Fields... fields) {
  static_assert(sizeof...(Fields) > 0, "a record needs at least one field");
  static_assert(sizeof...(Fields) <= kMaxRecordFields, "too many fields for one record");
  static_assert((std::is_same_v<Fields, FieldSpec<Rec>> && ...), "every field must belong to the record");
  static_assert(std::is_default_constructible_v<Rec>, "records are built field by field");
  // A duplicate key fails the build, as in enumeration().
  RecordSpec<Rec, sizeof...(Fields)> spec{expecting, {fields...}};
  for (std::size_t i = 0; i < spec.fields.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (spec.fields[j].key == spec.fields[i].key) throw "duplicate field key";
  return spec;
}

// Object form over the entries of a map.
template <class Rec, std::size_t N>
Decoded<Rec> decode_fields_from_map(const nlohmann::json::object_t& entries, const RecordSpec<Rec, N>& spec) {
  Rec out{};
  std::uint64_t seen = 0;
  for (const auto& [key, value] : entries) {  // ascending byte order of keys
    for (std::size_t i = 0; i < N; ++i) {
      if (spec.fields[i].key != key) continue;
      if (auto read = spec.fields[i].read(out, value); !read) return std::unexpected(std::move(read.error()));
      seen |= std::uint64_t{1} << i;
      break;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (seen & (std::uint64_t{1} << i)) continue;
    const auto& field = spec.fields[i];
    if (field.kind == FieldKind::Required) return std::unexpected(json_errors::missing_field(field.key));
    field.assign_default(out);
  }
  return out;
}

// Array form over a run of elements (a whole array, or the elements after a leading tag).
template <class Rec, std::size_t N>
Decoded<Rec> decode_fields_from_seq(std::span<const nlohmann::json> elements,
                                    const RecordSpec<Rec, N>& spec) {
  Rec out{};
  for (std::size_t i = 0; i < N; ++i) {
    const auto& field = spec.fields[i];
    if (i < elements.size()) {
      if (auto read = field.read(out, elements[i]); !read) return std::unexpected(std::move(read.error()));
    } else if (field.kind == FieldKind::Defaulted) {
      field.assign_default(out);
    } else {
      return std::unexpected(json_errors::invalid_length(i, json_errors::with_elements(spec.expecting, N)));
    }
  }
  if (elements.size() > N) {
    if (spec.surplus == SurplusText::ElementsInSequence)
      return std::unexpected(
          json_errors::invalid_length(elements.size(), std::to_string(N) + " elements in sequence"));
    return std::unexpected(json_errors::invalid_length(elements.size(), "fewer elements in array"));
  }
  return out;
}

template <class Rec, std::size_t N>
Decoded<Rec> decode_record(const nlohmann::json& value, const RecordSpec<Rec, N>& spec) {
  if (value.is_object())
    return decode_fields_from_map(value.get_ref<const nlohmann::json::object_t&>(), spec);
  if (value.is_array()) {
    const auto& elements = value.get_ref<const nlohmann::json::array_t&>();
    return decode_fields_from_seq(std::span<const nlohmann::json>(elements.data(), elements.size()), spec);
  }
  return std::unexpected(json_errors::invalid_type(json_errors::describe(value), spec.expecting));
}

// Reader form of a record spec, for nested fields and lists.
template <const auto& Spec>
auto record_reader(const nlohmann::json& value) {
  return decode_record(value, Spec);
}

}  // namespace quarvel::ipc
