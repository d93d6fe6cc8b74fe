// Compact JSON written straight into a line, and records written from a table of fields.
//
// A record is a constant table of its members, each a key and the writer of its value from the
// record. `sorted_record` is for lines whose keys the peer expects in ascending byte order (the
// order of the value tree's own objects): a table out of that order does not build.
// `declared_record` writes the members in the order given. A member may be left out when its
// value is absent (`present_member`), or be a fixed text such as a variant tag (`fixed_member`).
//
// Writing fails only on text that is not UTF-8 (the failure is worded by the value tree's
// writer); a failed write leaves the line as it was.
//
//   inline constexpr auto kPoint =
//       sorted_record<Point>(member<&Point::x>("x"), member<&Point::y>("y"));
//   std::string out;
//   write_record(out, point, kPoint);  // {"x":1,"y":2}
#pragma once

#include "support/member_traits.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quarvel::json {

using Written = std::expected<void, std::string>;

// ---- Values ---------------------------------------------------------------------------------

// A JSON string: quote and backslash escaped, \b \t \n \f \r, other bytes below 0x20 as \u00xx,
// everything else as UTF-8. Text that is not UTF-8 fails.
Written write_string(std::string& out, std::string_view text);
// The same, with each byte that is not UTF-8 written as U+FFFD: for peers that must always get a
// readable line.
void write_string_lossy(std::string& out, std::string_view text);
// A free value as the value tree writes it (object keys sorted).
Written write_value(std::string& out, const nlohmann::json& value);
// The shortest digits that read back as the same double: plain decimals with at least one
// fractional digit from 0.00001 below 1e16, else d.ddde<exp> ("1e-7", "1.5e16"). Not finite: null.
void write_float(std::string& out, double value);
void write_bool(std::string& out, bool value);
void write_unsigned(std::string& out, std::uint64_t value);
void write_signed(std::string& out, std::int64_t value);

// The writer of one value type; `put` overloads are what a `member` uses unless told otherwise.
inline Written put(std::string& out, const std::string& value) {
  return write_string(out, value);
}
inline Written put(std::string& out, const nlohmann::json& value) {
  return write_value(out, value);
}
template <class T>
requires std::is_same_v<T, bool> Written put(std::string& out, T value) {
  write_bool(out, value);
  return {};
}
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Written put(std::string& out, T value) {
  if constexpr (std::is_signed_v<T>) {
    write_signed(out, value);
  } else {
    write_unsigned(out, value);
  }
  return {};
}
inline Written put(std::string& out, double value) {
  write_float(out, value);
  return {};
}
inline Written put_lossy(std::string& out, const std::string& value) {
  write_string_lossy(out, value);
  return {};
}

// ---- Records --------------------------------------------------------------------------------

template <class R>
struct MemberSpec {
  std::string_view key;
  Written (*write)(std::string& out, const R& record);
  bool (*present)(const R& record);  // nullptr: always written
  // `"key":`, filled in when the record's table is built, so a member's key is one append.
  std::array<char, 40> quoted{};
  std::size_t quoted_size = 0;
};

template <class R, std::size_t N>
struct RecordWriter {
  using record_type = R;
  std::array<MemberSpec<R>, N> members;
};

// A list whose elements `Put` writes: `member<&R::names, list_of<put_lossy, std::string>>`.
template <auto Put, class T>
Written list_of(std::string& out, const std::vector<T>& values) {
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (auto w = Put(out, values[i]); !w) return w;
  }
  out.push_back(']');
  return {};
}

namespace detail {

template <auto Member>
using record_of = typename member_pointer<decltype(Member)>::record;
template <auto Member>
using type_of = typename member_pointer<decltype(Member)>::member;

// The default writer of a value: `put`, null for an absent optional, an array for a list.
template <class T>
struct Default {
  static Written write(std::string& out, const T& value) { return put(out, value); }
};
template <class T>
struct Default<std::optional<T>> {
  static Written write(std::string& out, const std::optional<T>& value) {
    if (!value) {
      out += "null";
      return {};
    }
    return Default<T>::write(out, *value);
  }
};
template <class T>
struct Default<std::vector<T>> {
  static Written write(std::string& out, const std::vector<T>& values) {
    return list_of<&Default<T>::write, T>(out, values);
  }
};

}  // namespace detail

// A member always written; `Put(out, value)` writes the value (the default writer otherwise).
template <auto Member, auto Put = nullptr>
consteval MemberSpec<detail::record_of<Member>> member(std::string_view key) {
  using R = detail::record_of<Member>;
  using T = detail::type_of<Member>;
  if constexpr (std::is_null_pointer_v<decltype(Put)>) {
    return {key, [](std::string& out, const R& r) { return detail::Default<T>::write(out, r.*Member); },
            nullptr};
  } else {
    return {key, [](std::string& out, const R& r) -> Written { return Put(out, r.*Member); }, nullptr};
  }
}

// An optional member left out when it has no value.
template <auto Member, auto Put = nullptr>
consteval MemberSpec<detail::record_of<Member>> present_member(std::string_view key) {
  using R = detail::record_of<Member>;
  using T = detail::type_of<Member>;
  static_assert(is_optional_v<T>, "only an optional member can be absent");
  auto present = [](const R& r) { return (r.*Member).has_value(); };
  if constexpr (std::is_null_pointer_v<decltype(Put)>) {
    return {key,
            [](std::string& out, const R& r) {
              return detail::Default<typename T::value_type>::write(out, *(r.*Member));
            },
            present};
  } else {
    return {key, [](std::string& out, const R& r) -> Written { return Put(out, *(r.*Member)); }, present};
  }
}

// A member whose value is the fixed JSON text `Text` (a variant's tag, `"request"`).
template <class R, const std::string_view& Text>
consteval MemberSpec<R> fixed_member(std::string_view key) {
  return {key,
          [](std::string& out, const R&) -> Written {
            out += Text;
            return {};
          },
          nullptr};
}

template <class R, class... Members>
consteval RecordWriter<R, sizeof...(Members)> declared_record(Members... members) {
  static_assert((std::is_same_v<Members, MemberSpec<R>> && ...), "every member must belong to the record");
  RecordWriter<R, sizeof...(Members)> spec{{members...}};
  for (std::size_t i = 0; i < spec.members.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j)
      if (spec.members[j].key == spec.members[i].key) throw "duplicate member key";
    auto& m = spec.members[i];
    if (m.key.size() + 3 > m.quoted.size()) throw "member key too long";
    m.quoted[0] = '"';
    for (std::size_t k = 0; k < m.key.size(); ++k) m.quoted[k + 1] = m.key[k];
    m.quoted[m.key.size() + 1] = '"';
    m.quoted[m.key.size() + 2] = ':';
    m.quoted_size = m.key.size() + 3;
  }
  return spec;
}

// Keys in ascending byte order, checked when the table is built: a table out of order, or with a
// key given twice, does not build.
template <class R, class... Members>
consteval RecordWriter<R, sizeof...(Members)> sorted_record(Members... members) {
  auto spec = declared_record<R>(members...);
  for (std::size_t i = 1; i < spec.members.size(); ++i)
    if (!(spec.members[i - 1].key < spec.members[i].key)) throw "keys out of ascending order";
  return spec;
}

namespace detail {
template <class R, std::size_t N>
Written write_members(std::string& out, const R& record, const RecordWriter<R, N>& spec) {
  char separator = '{';
  for (const auto& m : spec.members) {
    if (m.present && !m.present(record)) continue;
    out.push_back(separator);
    separator = ',';
    out.append(m.quoted.data(), m.quoted_size);  // keys are plain ASCII names
    if (auto w = m.write(out, record); !w) return w;
  }
  if (separator == '{') out.push_back('{');
  out.push_back('}');
  return {};
}
}  // namespace detail

// Appends the record's compact JSON; on a failure `out` is cut back to where it was.
template <class R, std::size_t N>
Written write_record(std::string& out, const R& record, const RecordWriter<R, N>& spec) {
  const auto size = out.size();
  auto w = detail::write_members(out, record, spec);
  if (!w) out.resize(size);
  return w;
}

// Writer form of a record table, for nested members and lists: `member<&R::x, nested_record<kX>>`.
template <const auto& Spec>
Written nested_record(std::string& out,
                      const typename std::remove_cvref_t<decltype(Spec)>::record_type& record) {
  return detail::write_members(out, record, Spec);
}

}  // namespace quarvel::json
