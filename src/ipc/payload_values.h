// What a request payload's readers give, the scalar readers and the enumerations read by name:
// all a header declaring decoders needs, without the JSON library itself (ipc/payload_decoder.h
// holds the composite readers and the records).
#pragma once

#include "support/json_record_table.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarvel::ipc {

// A decoded value or the error text that the method answers behind its own prefix.
using quarvel::json::Decoded;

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

}  // namespace quarvel::ipc
