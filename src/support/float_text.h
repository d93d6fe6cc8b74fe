// The one shortest form of a double: the fewest decimal digits that read back as the same value.
#pragma once

#include <cstdint>
#include <string>

namespace quarvel {

// How the exponent of the scientific form is signed: "1e16" or "1e+16" (negative ones always
// carry their minus).
enum class ExponentSign : std::uint8_t { Bare, Always };

// Plain decimals (with at least one fractional digit) for decimal exponents from
// `lowest_plain_exponent` to 15, else d.ddde<exp>.
struct FloatLayout {
  int lowest_plain_exponent;
  ExponentSign exponent_sign;
};

// Appends a finite value in its shortest form; zero is "0.0" or "-0.0".
void append_shortest_float(std::string& out, double value, FloatLayout layout);

}  // namespace quarvel
