/*
 * Writes compact JSON pieces onto the end of a caller's string. Strings are escaped here, free
 * values go through nlohmann's serializer, floats use the shortest digits, and integers use
 * to_chars. Text that is not UTF-8 is passed to nlohmann's strict dump so that its failure is
 * worded the same as for other values. write_value cuts the string back after a failure.
 */
#include "support/json_writer.h"

#include "support/float_text.h"
#include "support/utf8.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace quarvel::json {

Written write_string(std::string& out, std::string_view s) {
  if (!is_valid_utf8(s)) {
    // The failure is worded as the value tree's writer words it, as for any other value.
    try {
      out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
      return {};
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // run marks the first byte not yet copied, so plain bytes go out in one append per stretch. For
  // a"b: at i=1 "a" is appended, then \", run becomes 2, and the final append copies b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
  return {};
}

void write_string_lossy(std::string& out, std::string_view text) {
  // Only text that is not UTF-8 fails, and the lossy form always is UTF-8.
  if (is_valid_utf8(text)) {
    (void)write_string(out, text);
  } else {
    (void)write_string(out, to_utf8_lossy(text));
  }
}

Written write_value(std::string& out, const nlohmann::json& value) {
  const auto size = out.size();
  try {
    // Straight into the line (what dump() does, without its temporary string).
    nlohmann::detail::serializer<nlohmann::json> writer(
        nlohmann::detail::output_adapter<char, std::string>(out), ' ',
        nlohmann::json::error_handler_t::strict);
    // Not pretty-printed, non-ASCII kept as UTF-8, indent 0.
    writer.dump(value, false, false, 0);
    return {};
  } catch (const nlohmann::json::exception& e) {
    out.resize(size);
    return std::unexpected(std::string(e.what()));
  }
}

void write_float(std::string& out, double value) {
  // JSON has no number for NaN or infinity.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  append_shortest_float(out, value, {-5, ExponentSign::Bare});
}

void write_bool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

void write_unsigned(std::string& out, std::uint64_t value) {
  // 24 bytes holds the 20 digits of the largest uint64, or 19 digits plus a sign for int64.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void write_signed(std::string& out, std::int64_t value) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

}  // namespace quarvel::json
