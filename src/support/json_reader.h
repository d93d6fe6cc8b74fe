// Our strict JSON reader. The host and the manifest server see our failures as text, so the reader
// words and places every fault exactly: the error texts are fixed, and a position is the line
// (from 1) and the count of bytes of that line consumed when the reader stopped.
//
// Two layers:
//  - `Reader`, a pull reader over one text that decoders drive token by token, so that a record
//    decoder can fail on a bad field as soon as it is read, before a later syntax fault;
//  - `parse`, which reads one whole text into a raw tree (`Value`): object members in text order
//    with repeated keys kept, numbers with their kind, and the byte offsets of every value.
// `to_json` turns a raw value into the free-form value tree (a repeated key keeps its last value).
// A large text is best read with `Reader::skim` and `Reader::json_at`: checked once, then built
// once, straight into the free-form tree, without a raw tree beside it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::json {

// Arrays and objects nest at most this deep, counting the outermost one.
inline constexpr std::size_t kMaxDepth = 127;

struct SyntaxError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}"
  std::string display() const;
};

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Line (from 1) and column (bytes of that line before `offset`) of a byte offset into `text`.
// An offset past the end is taken as the end.
Position position_of(std::string_view text, std::size_t offset);

enum class Kind : std::uint8_t {
  Null,
  Bool,
  Unsigned,  // 0 ..= 18446744073709551615
  Negative,  // -9223372036854775808 ..= -1
  Float,     // a fraction, an exponent, an integer outside both ranges, or -0 (read as -0.0)
  String,
  Array,
  Object,
};

struct Member;

// One value of the raw tree. Only the fields of its kind are meaningful.
struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  // An array or object read by `Reader::skim`: checked, but its children were not kept.
  bool deferred = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0.0;
  std::string string;
  std::vector<Value> array;
  std::vector<Member> object;  // text order, repeated keys kept
  // Byte offsets into the text read: the value's first byte and the byte just past its last.
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct Member {
  std::string key;
  // Offsets of the key's opening quote and of the byte just past its closing quote.
  std::size_t key_begin = 0;
  std::size_t key_end = 0;
  Value value;
};

// The element count of an array a reader skimmed, by the offset of its '['.
struct ArraySize {
  std::size_t begin = 0;
  std::size_t count = 0;
};

// Reads exactly one JSON value; only white space (space, tab, CR, LF) may follow it.
std::expected<Value, SyntaxError> parse(std::string_view text);

// The free-form value tree: a repeated key keeps its last value; Unsigned, Negative and Float
// become number_unsigned, number_integer and number_float.
// (Not for a deferred value: see `Reader::json_at`.)
nlohmann::json to_json(const Value& value);
nlohmann::json to_json(Value&& value);

// Empties a free-form tree from the leaves up. The tree's own destructor first gathers every child
// of a container into a second list, which briefly doubles the memory of a large request; a tree
// emptied this way is dropped for free. (Recursion is bounded by the reader's depth limit.)
void release(nlohmann::json& value) noexcept;

// Description of a value found, worded as json_errors::describe words it: "null",
// "boolean `true`", "integer `5`", "floating point `-0.0`", "string \"x\"", "sequence", "map".
std::string describe(const Value& value);

// A pull reader over one text. Each operation works at the current offset and mirrors one step
// of a streaming decoder; the failures carry the reader's position at the moment it stopped.
//
// Driving an object:
//   auto peek = r.peek();                 // '{'
//   r.enter(); r.eat();
//   bool first = true; std::string key;
//   while (*r.next_key(first, key)) { r.colon(); ... read the member's value ... }
//   r.end_object(); r.leave();
// (every call that returns std::expected must be checked; a failure ends the read).
class Reader {
 public:
  explicit Reader(std::string_view text) noexcept : text_(text) {}

  std::string_view text() const noexcept { return text_; }
  std::size_t offset() const noexcept { return pos_; }

  // Skips white space and returns the next byte without consuming it; nullopt at the end.
  std::optional<char> peek() noexcept;
  // Consumes the byte last returned by `peek`.
  void eat() noexcept { ++pos_; }

  // A failure at the current place: `error` counts the bytes consumed so far; `peek_error` also
  // counts the next byte, the one the reader looked at and refused.
  SyntaxError error(std::string message) const;
  SyntaxError peek_error(std::string message) const;

  // Call when `peek` returned an opening bracket, before eating it; fails on the 128th level
  // with "recursion limit exceeded". `leave` after the matching end_object/end_array.
  std::expected<void, SyntaxError> enter();
  void leave() noexcept { ++remaining_depth_; }

  // Inside an object (its '{' eaten): moves to the next member and reads its key into `key`.
  // Returns false at the closing brace, which stays unconsumed. `first` starts true.
  std::expected<bool, SyntaxError> next_key(bool& first, std::string& key);
  // Offset of the opening quote of the key `next_key` read last.
  std::size_t key_begin() const noexcept { return key_begin_; }
  // The ':' after a key.
  std::expected<void, SyntaxError> colon();
  // Inside an array (its '[' eaten): moves to the next element's first byte. Returns false at
  // the closing bracket, which stays unconsumed. `first` starts true.
  std::expected<bool, SyntaxError> next_element(bool& first);
  // Consume the closing bracket. Also called after a decoder gave up inside the container, to
  // put the reader where a failure of that container is reported.
  std::expected<void, SyntaxError> end_object();
  std::expected<void, SyntaxError> end_array();

  // One complete value, any kind.
  std::expected<Value, SyntaxError> value();
  std::expected<void, SyntaxError> value(Value& out);

  // Like `value`, but an array or object is checked to its end without being built: `out` gets
  // its kind and offsets, `deferred` is set and its children stay empty. Failures are the same,
  // at the same places, as `value`'s.
  std::expected<void, SyntaxError> skim(Value& out);
  // The free-form tree of the value that starts at `offset`, a value this reader read before
  // (typically one it skimmed; arrays it skimmed get their exact size up front). The reader is
  // left where it was.
  std::expected<nlohmann::json, SyntaxError> json_at(std::size_t offset);

  // A value that must be a string: its text goes to `out`. Any other value is read (a scalar
  // whole, an array or object not at all) and fails with "invalid type: {}, expected {expected}".
  std::expected<void, SyntaxError> string(std::string& out, std::string_view expected);

  // Reads the value at the current place far enough to describe it and returns
  // "invalid type: {description}, expected {expected}" at the place reached: after a scalar,
  // before an array's or object's opening bracket. A syntax fault in the scalar wins.
  SyntaxError invalid_type(std::string_view expected);

  // Only white space may be left; else "trailing characters".
  std::expected<void, SyntaxError> end();

 private:
  std::optional<unsigned char> peek_byte() const noexcept {
    if (pos_ < text_.size()) return static_cast<unsigned char>(text_[pos_]);
    return std::nullopt;
  }
  std::expected<void, SyntaxError> ident(std::string_view rest);
  std::expected<void, SyntaxError> number(Value& out, bool positive);
  std::expected<void, SyntaxError> string_body(std::string& out);
  std::expected<void, SyntaxError> escape(std::string& out);
  std::expected<std::uint16_t, SyntaxError> hex_escape();
  std::expected<void, SyntaxError> array_body(Value& out);
  std::expected<void, SyntaxError> object_body(Value& out);
  std::expected<void, SyntaxError> skim_array_body(Value& out);
  std::expected<void, SyntaxError> skim_object_body(Value& out);
  std::expected<void, SyntaxError> json_value(nlohmann::json& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t remaining_depth_ = kMaxDepth + 1;
  std::size_t key_begin_ = 0;
  bool skimming_ = false;
  // Arrays of at least kSizedArray elements seen while skimming, in order of their offsets.
  std::vector<ArraySize> array_sizes_;
};

}  // namespace quarvel::json
