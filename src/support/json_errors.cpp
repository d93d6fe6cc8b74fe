/*
 * Builds the messages for values that do not fit what a reader expected. Descriptions of a found
 * value render floats in shortest form and strings in a quoted form with escapes for invisible
 * characters. Lists of expected names and fixed sentence templates join those pieces into a full
 * message. describe and the templates are built on describe_float and quoted_form, so every
 * message cites numbers and texts the same way.
 */
#include "support/json_errors.h"

#include "support/float_text.h"
#include "support/utf8.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace quarvel::json_errors {

std::string describe_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string text;
  // Plain decimals run from exponent -5 to 15: 0.00001 stays "0.00001", while 0.000001 becomes
  // "1e-6" and 1e16 becomes "1e+16".
  append_shortest_float(text, value, {-5, ExponentSign::Always});
  return text;
}

namespace {

// Characters that a debug rendering shows as \u{..}: controls, format characters and the
// combining marks most likely to appear in paths and names.
bool shown_escaped(char32_t cp) {
  // C0 and C1 controls with DEL, the soft hyphen, combining diacritics, zero-width and direction
  // marks, line and paragraph separators, invisible operators, the byte order mark, interlinear
  // annotation characters, the noncharacters FFFE and FFFF, and the private use area of the basic
  // plane.
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
  if (cp == 0xad) return true;
  if (cp >= 0x300 && cp <= 0x36f) return true;
  if ((cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064))
    return true;
  if (cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb) || cp == 0xfffe || cp == 0xffff) return true;
  if (cp >= 0xe000 && cp <= 0xf8ff) return true;
  return false;
}

}  // namespace

std::string describe_string(std::string_view text) {
  return "string " + quoted_form(text);
}

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    std::size_t len = 1;
    // decode_code_point sets len to the bytes it took, so i always moves forward by at least the
    // one byte len starts at.
    char32_t cp = decode_code_point(text, i, len);
    i += len;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (shown_escaped(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else if (cp == 0xfffd && !(i - start == 3)) {
          out += "\\u{fffd}";
        } else {
          // Every other character is copied as its original bytes, not re-encoded.
          out.append(text.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

std::string describe(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: return "null";
    case T::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case T::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case T::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case T::number_float: return fmt::format("floating point `{}`", describe_float(value.get<double>()));
    case T::string: return describe_string(value.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    case T::binary: return "byte array";
    // A discarded value, like any type the switch does not reach, is described as null.
    case T::discarded: return "null";
  }
  return "null";
}

std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  // An empty list falls through to this branch and yields only "one of ".
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string expected_names(std::initializer_list<std::string_view> names) {
  return expected_names(std::span<const std::string_view>(names.begin(), names.size()));
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::uint64_t count, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", count, expected);
}
std::string with_elements(std::string_view name, std::size_t count) {
  // Only a count of one is singular; zero reads "with 0 elements".
  if (count == 1) return fmt::format("{} with 1 element", name);
  return fmt::format("{} with {} elements", name, count);
}
std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}
std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}
std::string unknown_variant(std::string_view name, std::string_view expected) {
  return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

}  // namespace quarvel::json_errors
