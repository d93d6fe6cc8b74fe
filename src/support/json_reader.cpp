/*
 * Reads JSON from a text held in memory, with messages and line and column positions worded for
 * the host. Reader walks the text with one position that peek moves past whitespace; value
 * dispatches on the first byte to the literal, number, string, array and object readers and
 * records the byte range each value covers. enter and leave count nesting down to a limit. In skim
 * mode containers are checked but their children dropped, while long arrays have their sizes noted
 * by offset, so json_at can later build the tree for one stretch of the text with those arrays
 * reserved.
 */
#include "support/json_reader.h"

#include "support/utf8.h"

#include "support/json_errors.h"
#include "support/panic.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

namespace quarvel::json {

namespace {

// These texts reach the host as message wording, so they stay exactly as written.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
// Skimmed arrays at least this long have their size noted; shorter ones grow as they are built.
constexpr std::size_t kSizedArray = 8;

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// -1 marks a byte that is not a hex digit; hex_escape masks it and fails only after reading the
// whole block.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace {

// Bytes that end the plain run of a string: the closing quote, an escape, a control character.
constexpr bool ends_run(unsigned char c) {
  // Bytes below 0x20 end a run so string_body can refuse raw control characters; bytes of 0x80 and
  // above stay in the run and are checked as UTF-8 once the string is closed.
  return c == '"' || c == '\\' || c < 0x20;
}

}  // namespace

std::string SyntaxError::display() const {
  // The host-facing form: "<message> at line <line> column <column>".
  return fmt::format("{} at line {} column {}", message, line, column);
}

// The line adds one to Position's starting value for each LF before the offset, and the column
// counts bytes, not characters, since the last LF. For "a\nbc" at offset 3 there is one LF, the
// line starts at 2, and the column is 1. An offset past the end is clamped to the end.
Position position_of(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::string_view before = text.substr(0, offset);
  auto last_lf = before.rfind('\n');
  std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  Position p;
  for (std::size_t i = 0; i < line_start; ++i)
    if (before[i] == '\n') ++p.line;
  p.column = offset - line_start;
  return p;
}

// Only the four JSON whitespace bytes are skipped, and pos_ is left on the byte returned, so a
// following eat consumes exactly that byte.
std::optional<char> Reader::peek() noexcept {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

// error places the message at pos_, just after whatever has been consumed so far.
SyntaxError Reader::error(std::string message) const {
  auto p = position_of(text_, pos_);
  return SyntaxError{std::move(message), p.line, p.column};
}

// peek_error places it one byte further on, as if the offending byte had been consumed; at the end
// of the text position_of clamps the offset.
SyntaxError Reader::peek_error(std::string message) const {
  auto p = position_of(text_, pos_ + 1);
  return SyntaxError{std::move(message), p.line, p.column};
}

std::expected<void, SyntaxError> Reader::enter() {
  // The count is decreased before the test: starting from kMaxDepth + 1, as json_at sets it,
  // kMaxDepth containers may nest and opening one more fails. The failing call returns without
  // restoring the count.
  if (--remaining_depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
  return {};
}

// first records whether a member has been read yet: every key but the first needs a comma before
// it, and a comma followed by `}` is a trailing comma. A `}` ends the object without being
// consumed, which end_object does. key_begin_ keeps the opening quote's offset for the caller's
// key range.
std::expected<bool, SyntaxError> Reader::next_key(bool& first, std::string& key) {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(std::string(kEofObject)));
  if (*c == '}') return false;
  // A comma before the first key falls to the first branch and then fails as "key must be a
  // string".
  if (*c == ',' && !first) {
    eat();
    c = peek();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error("expected `,` or `}`"));
  }
  if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
  if (*c == '}') return std::unexpected(peek_error("trailing comma"));
  if (*c != '"') return std::unexpected(peek_error("key must be a string"));
  key_begin_ = pos_;
  eat();
  if (auto r = string_body(key); !r) return std::unexpected(std::move(r.error()));
  return true;
}

std::expected<void, SyntaxError> Reader::colon() {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(std::string(kEofObject)));
  if (*c != ':') return std::unexpected(peek_error("expected `:`"));
  eat();
  return {};
}

// The same shape as next_key, but the element's first byte is left for value to read.
std::expected<bool, SyntaxError> Reader::next_element(bool& first) {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(std::string(kEofList)));
  if (*c == ']') return false;
  if (*c == ',' && !first) {
    eat();
    c = peek();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error("expected `,` or `]`"));
  }
  if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
  if (*c == ']') return std::unexpected(peek_error("trailing comma"));
  return true;
}

// A comma here is named a trailing comma; any other byte is trailing characters.
std::expected<void, SyntaxError> Reader::end_object() {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(std::string(kEofObject)));
  if (*c == '}') {
    eat();
    return {};
  }
  if (*c == ',') return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error("trailing characters"));
}

std::expected<void, SyntaxError> Reader::end_array() {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(std::string(kEofList)));
  if (*c == ']') {
    eat();
    return {};
  }
  // A comma followed by `]` is consumed first, so the trailing-comma error is placed at the
  // bracket; any other byte is trailing characters.
  if (*c == ',') {
    eat();
    auto next = peek();
    if (next && *next == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

std::expected<void, SyntaxError> Reader::end() {
  // Only whitespace may follow the last value.
  if (peek()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// The rest of a literal is compared byte by byte; the mismatching byte is consumed, so the error
// lands just after it. "nul" at the end of the text is an EOF while parsing a value.
std::expected<void, SyntaxError> Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofValue)));
    char got = text_[pos_++];
    if (got != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

// The first byte (after any '-') is not yet consumed. Errors are placed where a reader that
// consumes the number byte by byte stops.
std::expected<void, SyntaxError> Reader::number(Value& out, bool positive) {
  // digits_begin is after any '-', so from_chars later parses the magnitude and the sign is
  // applied at the end.
  const std::size_t digits_begin = pos_;
  auto first = peek_byte();
  if (!first) return std::unexpected(error(std::string(kEofValue)));
  ++pos_;
  std::uint64_t significand = 0;
  // 18446744073709551615 still fits; a larger integer part stops accumulating and turns the number
  // into a float.
  bool fits = true;  // the integer digits fit in 64 bits
  bool zero_mantissa = true;
  // A leading zero may be followed by '.', an exponent or a non-digit; for "01" the error is
  // placed just past the second digit.
  if (*first == '0') {
    if (auto c = peek_byte(); c && is_digit(*c))
      return std::unexpected(peek_error(std::string(kInvalidNumber)));
  } else if (*first >= '1' && *first <= '9') {
    significand = *first - '0';
    zero_mantissa = false;
    while (auto c = peek_byte()) {
      if (!is_digit(*c)) break;
      auto digit = static_cast<std::uint64_t>(*c - '0');
      // significand * 10 + digit exceeds the 64-bit maximum exactly when significand exceeds (max
      // - digit) / 10, so the test never overflows itself.
      if (fits && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
      if (fits) significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return std::unexpected(error(std::string(kInvalidNumber)));
  }

  bool is_float = !fits;
  if (auto c = peek_byte(); c && *c == '.') {
    is_float = true;
    ++pos_;
    std::size_t frac_begin = pos_;
    while (auto d = peek_byte()) {
      if (!is_digit(*d)) break;
      if (*d != '0') zero_mantissa = false;
      ++pos_;
    }
    // A point with no digit after it is an invalid number when more text follows, or an EOF when
    // the text ends right there.
    if (pos_ == frac_begin) {
      if (pos_ < text_.size()) return std::unexpected(peek_error(std::string(kInvalidNumber)));
      return std::unexpected(peek_error(std::string(kEofValue)));
    }
  }
  if (auto c = peek_byte(); c && (*c == 'e' || *c == 'E')) {
    is_float = true;
    ++pos_;
    bool positive_exp = true;
    if (auto s = peek_byte(); s && (*s == '+' || *s == '-')) {
      positive_exp = *s == '+';
      ++pos_;
    }
    auto d0 = peek_byte();
    // An 'e' or a sign with nothing after it is EOF; a non-digit there is consumed and refused as
    // an invalid number.
    if (!d0) return std::unexpected(error(std::string(kEofValue)));
    ++pos_;
    if (!is_digit(*d0)) return std::unexpected(error(std::string(kInvalidNumber)));
    std::int32_t exp = *d0 - '0';
    while (auto d = peek_byte()) {
      if (!is_digit(*d)) break;
      ++pos_;
      std::int32_t digit = *d - '0';
      if (exp > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
        // An exponent beyond 32 bits: infinity is refused, anything else is zero.
        if (!zero_mantissa && positive_exp) return std::unexpected(error(std::string(kOutOfRange)));
        while (auto rest = peek_byte()) {
          if (!is_digit(*rest)) break;
          ++pos_;
        }
        out.kind = Kind::Float;
        // The zero keeps the number's sign, so "-1e-99999999999" reads -0.0.
        out.float_value = positive ? 0.0 : -0.0;
        return {};
      }
      exp = exp * 10 + digit;
    }
  }

  // Integers without a point or exponent: non-negative ones are Unsigned; negative ones are
  // Negative down to -9223372036854775808, and "-9223372036854775809" becomes a float.
  if (!is_float) {
    if (positive) {
      out.kind = Kind::Unsigned;
      out.unsigned_value = significand;
      return {};
    }
    if (significand != 0 &&
        significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      out.kind = Kind::Negative;
      // The subtraction is done on unsigned values and then cast, which for 2^63 gives the 64-bit
      // minimum without overflowing a signed value.
      out.negative_value = static_cast<std::int64_t>(0 - significand);
      return {};
    }
    // -0 and integers below the 64-bit range are doubles.
  }

  out.kind = Kind::Float;
  // Numbers whose digits are all zero, such as "0.000" or "-0e5", skip from_chars and keep their
  // sign, so "-0.0e3" reads -0.0.
  if (zero_mantissa) {
    out.float_value = positive ? 0.0 : -0.0;
    return {};
  }
  const char* b = text_.data() + digits_begin;
  const char* e = text_.data() + pos_;
  double magnitude = 0.0;
  auto [ptr, ec] = std::from_chars(b, e, magnitude);
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal magnitude of the first significant
    // digit, far from zero in either case.
    std::int64_t int_digits = 0;
    const char* p = b;
    while (p < e && *p == '0') ++p;
    while (p < e && is_digit(static_cast<unsigned char>(*p))) ++int_digits, ++p;
    std::int64_t lead = int_digits;
    if (int_digits == 0 && p < e && *p == '.') {
      ++p;
      while (p < e && *p == '0') --lead, ++p;
    }
    const char* ex = static_cast<const char*>(std::memchr(b, 'e', static_cast<std::size_t>(e - b)));
    if (!ex) ex = static_cast<const char*>(std::memchr(b, 'E', static_cast<std::size_t>(e - b)));
    std::int64_t exp10 = 0;
    if (ex) {
      const char* q = ex + 1;
      bool neg = *q == '-';
      if (*q == '+' || *q == '-') ++q;
      // The exponent digits are read again here; they fit because the loop above already returned
      // for any exponent beyond 32 bits.
      for (; q < e; ++q) exp10 = exp10 * 10 + (*q - '0');
      if (neg) exp10 = -exp10;
    }
    if (lead + exp10 > 0) return std::unexpected(error(std::string(kOutOfRange)));
    magnitude = 0.0;
  } else if (ec != std::errc() || ptr != e) {
    return std::unexpected(error(std::string(kInvalidNumber)));
  }
  out.float_value = positive ? magnitude : -magnitude;
  return {};
}

// After the opening quote. The text must be UTF-8, checked once the closing quote is read.
std::expected<void, SyntaxError> Reader::string_body(std::string& out) {
  // Plain runs are copied in blocks and escapes are decoded in between, so out holds the decoded
  // text; UTF-8 is checked on that text as a whole, and a failure is placed just past the closing
  // quote.
  out.clear();
  std::size_t run = pos_;
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  for (;;) {
    while (pos_ < size && !ends_run(data[pos_])) ++pos_;
    // A string still open at the end of the text is an EOF while parsing a string.
    if (pos_ == size) return std::unexpected(error(std::string(kEofString)));
    unsigned char c = data[pos_];
    if (c == '"') {
      out.append(text_.data() + run, pos_ - run);
      ++pos_;
      if (!is_valid_utf8(out)) return std::unexpected(error("invalid unicode code point"));
      return {};
    }
    if (c == '\\') {
      out.append(text_.data() + run, pos_ - run);
      ++pos_;
      if (auto r = escape(out); !r) return r;
      run = pos_;
      continue;
    }
    // The control character is consumed, so the error is placed just after it.
    ++pos_;
    return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

std::expected<void, SyntaxError> Reader::escape(std::string& out) {
  if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofString)));
  char c = text_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error("invalid escape"));
  }
  auto n = hex_escape();
  if (!n) return std::unexpected(std::move(n.error()));
  // A trailing surrogate (DC00 to DFFF) that comes first, with no leading one before it, fails
  // here.
  if (*n >= 0xdc00 && *n <= 0xdfff) return std::unexpected(error("lone leading surrogate in hex escape"));
  if (*n < 0xd800 || *n > 0xdbff) {
    append_utf8(out, *n);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofString)));
    if (text_[pos_++] != expected) return std::unexpected(error("unexpected end of hex escape"));
  }
  auto n2 = hex_escape();
  if (!n2) return std::unexpected(std::move(n2.error()));
  if (*n2 < 0xdc00 || *n2 > 0xdfff) return std::unexpected(error("lone leading surrogate in hex escape"));
  append_utf8(out, ((static_cast<std::uint32_t>(*n - 0xd800) << 10) | (*n2 - 0xdc00)) + 0x10000);
  return {};
}

// Four hex digits, taken as a block: a short block is the end of the text, a bad digit fails
// after the whole block.
std::expected<std::uint16_t, SyntaxError> Reader::hex_escape() {
  // With fewer than four bytes left, pos_ moves to the end so the EOF is placed at the end of the
  // text.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return std::unexpected(error(std::string(kEofString)));
  }
  int n = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(static_cast<unsigned char>(text_[pos_ + static_cast<std::size_t>(i)]));
    if (h < 0) ok = false;
    // Masking keeps n defined for a bad digit; the block is still consumed and then refused
    // through ok.
    n = (n << 4) | (h & 0xf);
  }
  pos_ += 4;
  if (!ok) return std::unexpected(error("invalid escape"));
  return static_cast<std::uint16_t>(n);
}

std::expected<void, SyntaxError> Reader::array_body(Value& out) {
  // In skim mode the children are checked but not kept.
  if (skimming_) return skim_array_body(out);
  out.kind = Kind::Array;
  bool first = true;
  for (;;) {
    auto more = next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto& item = out.array.emplace_back();
    if (auto r = value(item); !r) return r;
  }
  return end_array();
}

std::expected<void, SyntaxError> Reader::object_body(Value& out) {
  if (skimming_) return skim_object_body(out);
  out.kind = Kind::Object;
  bool first = true;
  std::string key;
  for (;;) {
    auto more = next_key(first, key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto& member = out.object.emplace_back();
    member.key = std::move(key);
    // The key's range runs from its opening quote to just past its closing quote, where
    // string_body left pos_.
    member.key_begin = key_begin_;
    member.key_end = pos_;
    if (auto r = colon(); !r) return r;
    if (auto r = value(member.value); !r) return r;
  }
  return end_object();
}

std::expected<void, SyntaxError> Reader::value(Value& out) {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
  // begin is taken after the whitespace, and end after the value, past the closing bracket for a
  // container; end is set even when r holds a failure.
  out.begin = pos_;
  std::expected<void, SyntaxError> r;
  switch (*c) {
    case 'n':
      eat();
      r = ident("ull");
      out.kind = Kind::Null;
      break;
    case 't':
      eat();
      r = ident("rue");
      out.kind = Kind::Bool;
      out.boolean = true;
      break;
    case 'f':
      eat();
      r = ident("alse");
      out.kind = Kind::Bool;
      out.boolean = false;
      break;
    case '-':
      eat();
      r = number(out, false);
      break;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': r = number(out, true); break;
    case '"':
      eat();
      out.kind = Kind::String;
      r = string_body(out.string);
      break;
    case '[':
      // The depth check comes before the bracket is consumed, so its error is placed just past the
      // bracket; leave runs whether the body succeeds or fails.
      if (auto e = enter(); !e) return e;
      eat();
      r = array_body(out);
      leave();
      break;
    case '{':
      if (auto e = enter(); !e) return e;
      eat();
      r = object_body(out);
      leave();
      break;
    default: return std::unexpected(peek_error("expected value"));
  }
  out.end = pos_;
  return r;
}

// The children are read one by one into a scratch value that is dropped, so a container of any
// size costs only its nesting depth.
std::expected<void, SyntaxError> Reader::skim_array_body(Value& out) {
  out.kind = Kind::Array;
  out.deferred = true;
  // slot remembers this array's entry, since nested arrays push their own entries after it.
  const std::size_t slot = array_sizes_.size();
  array_sizes_.push_back({out.begin, 0});  // now, so the list stays in order of offsets
  Value scratch;
  std::size_t count = 0;
  bool first = true;
  for (;;) {
    auto more = next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto r = value(scratch); !r) return r;
    ++count;
  }
  // A short array drops its entry only while it is still the last one. Once a nested array has
  // pushed after it, the entry stays with its count, so the list stays sorted by offset for
  // json_at's binary search. For [[...ten numbers...]] the outer array keeps its entry with count
  // 1.
  if (count < kSizedArray && slot + 1 == array_sizes_.size())
    array_sizes_.pop_back();
  else
    array_sizes_[slot].count = count;
  return end_array();
}

std::expected<void, SyntaxError> Reader::skim_object_body(Value& out) {
  out.kind = Kind::Object;
  out.deferred = true;
  Value scratch;
  std::string key;
  bool first = true;
  for (;;) {
    auto more = next_key(first, key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto r = colon(); !r) return r;
    if (auto r = value(scratch); !r) return r;
  }
  return end_object();
}

std::expected<void, SyntaxError> Reader::skim(Value& out) {
  // The flag is cleared again whether the read succeeds or fails.
  skimming_ = true;
  auto r = value(out);
  skimming_ = false;
  return r;
}

// Reads from offset at full depth into a new tree, then restores the position and depth, so it can
// be called on text an earlier skim has already passed. Nothing is checked after the value it
// reads.
std::expected<nlohmann::json, SyntaxError> Reader::json_at(std::size_t offset) {
  const std::size_t saved_pos = pos_;
  const std::size_t saved_depth = remaining_depth_;
  pos_ = offset;
  remaining_depth_ = kMaxDepth + 1;
  nlohmann::json out;
  auto r = json_value(out);
  pos_ = saved_pos;
  remaining_depth_ = saved_depth;
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// `value` building the free-form tree directly.
std::expected<void, SyntaxError> Reader::json_value(nlohmann::json& out) {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
  if (*c == '[') {
    const std::size_t begin = pos_;
    if (auto e = enter(); !e) return e;
    eat();
    out = nlohmann::json::array();
    auto& items = out.get_ref<nlohmann::json::array_t&>();
    // The binary search depends on array_sizes_ being sorted by offset, which the skim keeps by
    // pushing each entry when its array opens; only arrays the skim noted get a reserve.
    auto known = std::lower_bound(array_sizes_.begin(), array_sizes_.end(), begin,
                                  [](const ArraySize& a, std::size_t at) { return a.begin < at; });
    if (known != array_sizes_.end() && known->begin == begin) items.reserve(known->count);
    bool first = true;
    for (;;) {
      auto more = next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (auto r = json_value(items.emplace_back()); !r) return r;
    }
    // An error return skips leave; json_at restores the depth it saved in any case.
    leave();
    return end_array();
  }
  if (*c == '{') {
    if (auto e = enter(); !e) return e;
    eat();
    out = nlohmann::json::object();
    auto& members = out.get_ref<nlohmann::json::object_t&>();
    std::string key;
    bool first = true;
    for (;;) {
      auto more = next_key(first, key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (auto r = colon(); !r) return r;
      nlohmann::json member;
      if (auto r = json_value(member); !r) return r;
      members.insert_or_assign(std::move(key), std::move(member));  // a repeated key keeps its last value
    }
    leave();
    return end_object();
  }
  // Scalars go through value, so numbers and strings get the same checks and kinds as in a Value
  // tree before to_json converts them.
  Value scalar;
  if (auto r = value(scalar); !r) return r;
  out = to_json(std::move(scalar));
  return {};
}

std::expected<Value, SyntaxError> Reader::value() {
  Value v;
  if (auto r = value(v); !r) return std::unexpected(std::move(r.error()));
  return v;
}

std::expected<void, SyntaxError> Reader::string(std::string& out, std::string_view expected) {
  auto c = peek();
  if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
  // A value of another type is read and described in the message instead of being left unread.
  if (*c != '"') return std::unexpected(invalid_type(expected));
  eat();
  return string_body(out);
}

// The found value is parsed, and so consumed, to describe it, for example "invalid type: integer
// `5`, expected ...", with the error placed after it. If that value is itself malformed, its
// syntax error is returned instead. Containers are named without being read, and end of text or
// any other byte is "expected value".
SyntaxError Reader::invalid_type(std::string_view expected) {
  auto c = peek();
  std::string found;
  switch (c.value_or('\0')) {
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    case 'n':
    case 't':
    case 'f':
    case '-':
    case '"':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Value v;
      if (auto r = value(v); !r) return std::move(r.error());
      found = describe(v);
      break;
    }
    default: return peek_error("expected value");
  }
  return error(json_errors::invalid_type(found, expected));
}

std::expected<Value, SyntaxError> parse(std::string_view text) {
  // One value, then only whitespace up to the end of the text.
  Reader reader(text);
  auto v = reader.value();
  if (!v) return v;
  if (auto r = reader.end(); !r) return std::unexpected(std::move(r.error()));
  return v;
}

nlohmann::json to_json(const Value& value) {
  // A skimmed container keeps no children, so only a fully read Value can be converted.
  QV_ASSERT(!value.deferred);
  switch (value.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return value.boolean;
    case Kind::Unsigned: return value.unsigned_value;
    case Kind::Negative: return value.negative_value;
    case Kind::Float: return value.float_value;
    case Kind::String: return value.string;
    case Kind::Array: {
      auto out = nlohmann::json::array();
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      items.reserve(value.array.size());
      for (const auto& item : value.array) items.push_back(to_json(item));
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      for (const auto& m : value.object) members.insert_or_assign(m.key, to_json(m.value));
      return out;
    }
  }
  return nullptr;
}

// Strings, keys and children are moved out of the Value; the remaining scalars go through the
// copying overload.
nlohmann::json to_json(Value&& value) {
  QV_ASSERT(!value.deferred);
  switch (value.kind) {
    case Kind::String: return std::move(value.string);
    case Kind::Array: {
      auto out = nlohmann::json::array();
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      items.reserve(value.array.size());
      for (auto& item : value.array) items.push_back(to_json(std::move(item)));
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      for (auto& m : value.object) members.insert_or_assign(std::move(m.key), to_json(std::move(m.value)));
      return out;
    }
    default: return to_json(static_cast<const Value&>(value));
  }
}

// Nested arrays and objects are emptied depth first before their parent. Swapping with a fresh
// array_t frees the vector's storage, which clear alone would keep.
void release(nlohmann::json& value) noexcept {
  if (value.is_array()) {
    auto& items = value.get_ref<nlohmann::json::array_t&>();
    for (auto& item : items)
      if (item.is_structured()) release(item);
    nlohmann::json::array_t().swap(items);
  } else if (value.is_object()) {
    auto& members = value.get_ref<nlohmann::json::object_t&>();
    for (auto& member : members)
      if (member.second.is_structured()) release(member.second);
    members.clear();
  }
}

// The same wording json_errors::describe gives nlohmann values; a skimmed container still reads
// "sequence" or "map".
std::string describe(const Value& value) {
  switch (value.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return value.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return fmt::format("integer `{}`", value.unsigned_value);
    case Kind::Negative: return fmt::format("integer `{}`", value.negative_value);
    case Kind::Float:
      return fmt::format("floating point `{}`", json_errors::describe_float(value.float_value));
    case Kind::String: return json_errors::describe_string(value.string);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

}  // namespace quarvel::json
