/*
 * Formats a double in its shortest round-trip form under a chosen layout. to_chars in scientific
 * form supplies the fewest digits and the decimal exponent; those digits are then either placed
 * around a decimal point as a plain number or written back out as d.ddde<exp> with the exponent
 * sign the layout asks for.
 */
#include "support/float_text.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string_view>

namespace quarvel {

void append_shortest_float(std::string& out, double value, FloatLayout layout) {
  if (std::signbit(value)) out.push_back('-');
  value = std::fabs(value);
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto epos = sci.find('e');
  char digits[24];
  std::size_t length = 0;
  // The mantissa's digits without its point: "1.2345e+03" gives digits "12345", length 5, exponent
  // 3.
  for (char c : sci.substr(0, epos))
    if (c != '.') digits[length++] = c;
  const char* exponent_text = sci.data() + epos + 1;
  if (*exponent_text == '+') ++exponent_text;
  int exponent = 0;
  std::from_chars(exponent_text, sci.data() + sci.size(), exponent);

  if (exponent >= layout.lowest_plain_exponent && exponent <= 15) {
    // value = 0.d1d2d3... * 10^point
    const auto point = exponent + 1;
    // With point = exponent + 1: 1.5e3 has point 4 past both digits, so "15" plus two zeros and
    // ".0" gives "1500.0"; 1.2345e3 splits at 4 into "1234.5"; 1.5e-3 has point -2, giving "0."
    // plus two zeros plus "15", that is "0.0015".
    if (point >= static_cast<int>(length)) {
      out.append(digits, length);
      out.append(static_cast<std::size_t>(point) - length, '0');
      out += ".0";
    } else if (point > 0) {
      out.append(digits, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits + point, length - static_cast<std::size_t>(point));
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out.append(digits, length);
    }
    return;
  }
  out.push_back(digits[0]);
  if (length > 1) {
    out.push_back('.');
    out.append(digits + 1, length - 1);
  }
  out.push_back('e');
  // Outside the plain range 1e16 becomes "1e16" or "1e+16" and 1.5e-7 becomes "1.5e-7"; the
  // exponent is written without leading zeros.
  if (exponent < 0) {
    out.push_back('-');
  } else if (layout.exponent_sign == ExponentSign::Always) {
    out.push_back('+');
  }
  char exp_buf[8];
  auto exp_end = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, exponent < 0 ? -exponent : exponent).ptr;
  out.append(exp_buf, static_cast<std::size_t>(exp_end - exp_buf));
}

}  // namespace quarvel
