// Request payload records: the readers of a request's free-form value tree, and the tree's
// cursor for the one record engine (support/json_record_table.h), where records are declared.
//
// A payload record is an object keyed by field name, whose entries the tree holds in ascending
// key order, or an array of field values in declaration order; anything else is an invalid type
// naming the record. Every failure is one self-contained text (no position inside the payload),
// built with support/json_errors.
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

#include "ipc/payload_values.h"
#include "support/json_errors.h"
#include "support/json_record_table.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel::ipc {

// The declaration of payload records.
using quarvel::json::defaulted_field;
using quarvel::json::optional_field;
using quarvel::json::record;
using quarvel::json::required_field;
using quarvel::json::SurplusText;

namespace detail {

// The value type T of a reader `Decoded<T>(const json&)`.
using quarvel::json::detail::reader_value_t;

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

}  // namespace quarvel::ipc

// ---- Records --------------------------------------------------------------------------------

namespace quarvel::json {

// The cursor of a payload tree: the entries of a map in ascending key order, or a run of elements (a whole
// array, or the elements after a leading tag).
template <>
class Cursor<const nlohmann::json&> {
 public:
  using Entries = nlohmann::json::object_t;

  explicit Cursor(const nlohmann::json& value) noexcept : value_(&value) {}
  explicit Cursor(const Entries& entries) noexcept;
  explicit Cursor(std::span<const nlohmann::json> elements) noexcept : elements_(elements) {}

  Decoded<bool> open(std::string_view name);
  Decoded<bool> next_key();
  std::string_view key() const noexcept { return key_; }
  Decoded<void> colon() { return {}; }
  Decoded<void> skip() { return {}; }
  template <class R>
  Decoded<void> read(Decoded<void> (*f)(const nlohmann::json&, R&), R& out) {
    return f(*current_, out);
  }
  Decoded<bool> next_element();
  Decoded<void> close(bool object_form, std::optional<std::string> own_failure, SurplusText surplus,
                      std::size_t fields);

 private:
  const nlohmann::json* value_ = nullptr;
  Entries::const_iterator entry_{};
  Entries::const_iterator entries_end_{};
  std::span<const nlohmann::json> elements_;
  std::size_t index_ = 0;
  std::string_view key_;
  const nlohmann::json* current_ = nullptr;
};

}  // namespace quarvel::json

namespace quarvel::ipc {

template <class Rec, std::size_t N>
using PayloadRecord = quarvel::json::Record<const nlohmann::json&, Rec, N>;

namespace detail {

// The fields of a record in the form the cursor stands at (true: object).
template <class Rec, std::size_t N>
Decoded<Rec> decode_fields(quarvel::json::Cursor<const nlohmann::json&>& cursor, bool object_form,
                           const PayloadRecord<Rec, N>& spec) {
  Rec out{};
  if (auto read = quarvel::json::read_fields(cursor, object_form, out, spec); !read)
    return std::unexpected(std::move(read.error()));
  return out;
}

}  // namespace detail

template <class Rec, std::size_t N>
Decoded<Rec> decode_record(const nlohmann::json& value, const PayloadRecord<Rec, N>& spec) {
  quarvel::json::Cursor<const nlohmann::json&> cursor(value);
  auto form = cursor.open(spec.name);
  if (!form) return std::unexpected(std::move(form.error()));
  return detail::decode_fields(cursor, *form, spec);
}

// The object form over the entries of a map, or the array form over a run of elements: for a
// record whose form was judged beforehand.
template <class Rec, std::size_t N>
Decoded<Rec> decode_fields_from_map(const nlohmann::json::object_t& entries,
                                    const PayloadRecord<Rec, N>& spec) {
  quarvel::json::Cursor<const nlohmann::json&> cursor(entries);
  return detail::decode_fields(cursor, true, spec);
}

template <class Rec, std::size_t N>
Decoded<Rec> decode_fields_from_seq(std::span<const nlohmann::json> elements,
                                    const PayloadRecord<Rec, N>& spec) {
  quarvel::json::Cursor<const nlohmann::json&> cursor(elements);
  return detail::decode_fields(cursor, false, spec);
}

// Reader form of a record spec, for nested fields and lists.
template <const auto& Spec>
auto record_reader(const nlohmann::json& value) {
  return decode_record(value, Spec);
}

}  // namespace quarvel::ipc
