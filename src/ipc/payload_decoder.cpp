/*
 * Scalar readers turn a JSON value into a typed field or a self-contained error text. A variant
 * lookup finds an enumeration's position by name. A cursor lets the record engine walk a payload
 * tree. The integer readers go through integer_view, which splits a number into a non-negative
 * magnitude, a negative value or a non-integer, so each reader only has to check range. The cursor
 * is opened on a value to settle object or array form, or built directly over map entries or an
 * element run. It is then stepped with next_key or next_element, each step pointing current_ at
 * the value that read hands to a field reader, and finally closed.
 */
#include "ipc/payload_decoder.h"

#include <fmt/format.h>

#include <limits>

namespace quarvel::ipc {

namespace {

using json_errors::describe;
using json_errors::invalid_type;
using json_errors::invalid_value;
using nlohmann::json;

// The integer held by a number, split by sign. Tests and other code may build values from signed
// ints, so a non-negative number_integer counts as unsigned, as the reader of a request line would
// have produced it.
struct IntegerView {
  // Exactly one of magnitude or negative is meaningful, chosen by kind; the other stays 0.
  enum class Kind : std::uint8_t { Unsigned, Negative, NotInteger } kind;
  std::uint64_t magnitude = 0;  // Unsigned
  std::int64_t negative = 0;    // Negative
};

IntegerView integer_view(const json& value) {
  if (value.is_number_unsigned()) return {IntegerView::Kind::Unsigned, value.get<std::uint64_t>(), 0};
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // A signed 5 becomes Unsigned 5, the same as an unsigned 5 parsed from a request line, so both
    // forms pass the same range checks.
    if (v >= 0) return {IntegerView::Kind::Unsigned, static_cast<std::uint64_t>(v), 0};
    return {IntegerView::Kind::Negative, 0, v};
  }
  return {IntegerView::Kind::NotInteger, 0, 0};
}

// u32, u64 and usize share one rule: the unsigned range up to `max`; a negative integer or a
// larger one is an invalid value, everything else an invalid type.
Decoded<std::uint64_t> unsigned_from_value(const json& value, std::uint64_t max, std::string_view name) {
  auto view = integer_view(value);
  switch (view.kind) {
    case IntegerView::Kind::Unsigned:
      // For u32: 4294967295 passes, while 4294967296 and -1 are invalid values; 2.0, "5" and true
      // are invalid types.
      if (view.magnitude <= max) return view.magnitude;
      return std::unexpected(invalid_value(describe(value), name));
    case IntegerView::Kind::Negative: return std::unexpected(invalid_value(describe(value), name));
    case IntegerView::Kind::NotInteger: return std::unexpected(invalid_type(describe(value), name));
  }
  // Reached only if kind holds none of the three enumerators; it keeps every path returning.
  return std::unexpected(invalid_type(describe(value), name));
}

}  // namespace

Decoded<std::string> string_from_value(const json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  return std::unexpected(invalid_type(describe(value), "a string"));
}

Decoded<std::optional<std::string>> option_string_from_value(const json& value) {
  return optional_from_value<string_from_value>(value);
}

Decoded<bool> bool_from_value(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::unexpected(invalid_type(describe(value), "a boolean"));
}

Decoded<std::uint32_t> u32_from_value(const json& value) {
  auto read = unsigned_from_value(value, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!read) return std::unexpected(std::move(read.error()));
  // The range check against the u32 maximum makes this narrowing cast lossless.
  return static_cast<std::uint32_t>(*read);
}

Decoded<std::uint64_t> u64_from_value(const json& value) {
  return unsigned_from_value(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Decoded<std::size_t> usize_from_value(const json& value) {
  // The assertion guarantees that the cast below loses nothing.
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "usize is read as a 64-bit integer");
  auto read = unsigned_from_value(value, std::numeric_limits<std::uint64_t>::max(), "usize");
  if (!read) return std::unexpected(std::move(read.error()));
  return static_cast<std::size_t>(*read);
}

Decoded<std::int64_t> i64_from_value(const json& value) {
  auto view = integer_view(value);
  switch (view.kind) {
    case IntegerView::Kind::Unsigned:
      // 9223372036854775807 passes; 9223372036854775808 arrives as an unsigned number above the
      // i64 maximum and is an invalid value.
      if (view.magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(view.magnitude);
      return std::unexpected(invalid_value(describe(value), "i64"));
    case IntegerView::Kind::Negative: return view.negative;
    case IntegerView::Kind::NotInteger: return std::unexpected(invalid_type(describe(value), "i64"));
  }
  return std::unexpected(invalid_type(describe(value), "i64"));
}

Decoded<std::size_t> variant_index_from_value(const json& value, std::span<const std::string_view> names,
                                              UnitForm unit) {
  // Linear search returning the first equal name. An unknown name's error lists every accepted
  // name in declaration order.
  auto index_of = [&](std::string_view name) -> Decoded<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::unexpected(json_errors::unknown_variant(name, json_errors::expected_names(names)));
  };
  if (value.is_string()) return index_of(value.get_ref<const std::string&>());
  if (value.is_object()) {
    const auto& entries = value.get_ref<const json::object_t&>();
    // The entry count is checked before any name, so {"fat16":null,"fat32":null} fails as a map
    // with the wrong shape, not as a bad name.
    if (entries.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
    const auto& [name, content] = *entries.begin();
    auto index = index_of(name);
    if (!index) return index;
    // {"fat32": null} is always accepted. {"fat32": {}} is accepted only under NullOrEmptyMap.
    // {"fat32": 1} is an invalid type against "unit".
    bool unit_ok =
        content.is_null() || (unit == UnitForm::NullOrEmptyMap && content.is_object() && content.empty());
    if (!unit_ok) return std::unexpected(invalid_type(describe(content), "unit"));
    return index;
  }
  return std::unexpected(invalid_type(describe(value), "string or map"));
}

}  // namespace quarvel::ipc

namespace quarvel::json {

// Starts in object form over the given entries; value_ stays null, so a cursor built this way is
// used without open.
Cursor<const nlohmann::json&>::Cursor(const Entries& entries) noexcept
    : entry_(entries.begin()), entries_end_(entries.end()) {}

// Answers true for the object form and false for the array form; any other value is an invalid
// type naming the record.
Decoded<bool> Cursor<const nlohmann::json&>::open(std::string_view name) {
  if (value_->is_object()) {
    const auto& entries = value_->get_ref<const Entries&>();
    entry_ = entries.begin();
    entries_end_ = entries.end();
    return true;
  }
  if (value_->is_array()) {
    const auto& elements = value_->get_ref<const nlohmann::json::array_t&>();
    // The span views the array's own storage, so the tree must outlive the cursor.
    elements_ = std::span<const nlohmann::json>(elements.data(), elements.size());
    return false;
  }
  return std::unexpected(json_errors::invalid_type(json_errors::describe(*value_), name));
}

Decoded<bool> Cursor<const nlohmann::json&>::next_key() {
  if (entry_ == entries_end_) return false;
  // key_ views the key string held in the tree. Advancing after the capture makes the next call
  // move on to the following entry.
  key_ = entry_->first;
  current_ = &entry_->second;
  ++entry_;
  return true;
}

Decoded<bool> Cursor<const nlohmann::json&>::next_element() {
  // index_ reaching the run's length ends the array form.
  if (index_ == elements_.size()) return false;
  current_ = &elements_[index_++];
  return true;
}

Decoded<void> Cursor<const nlohmann::json&>::close(bool object_form, std::optional<std::string> own_failure,
                                                   SurplusText surplus, std::size_t fields) {
  // A failure already recorded by the record engine takes priority over the surplus check.
  if (own_failure) return std::unexpected(std::move(*own_failure));
  // Only the array form is checked for leftovers: four elements for a three-field record leave
  // index_ at 3, below 4, and yield the surplus error.
  if (!object_form && elements_.size() > index_)
    return std::unexpected(surplus_failure(surplus, elements_.size(), fields));
  return {};
}

}  // namespace quarvel::json
