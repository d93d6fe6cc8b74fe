// The bounded line reader over arbitrary byte streams handed out in arbitrary pieces: it must give
// the lines a plain split gives, stop at the first line past the bound, and never call a line
// with other bytes ASCII.
#include "support/shared_file.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quarvel::BoundedLineReader;

struct Split {
  std::vector<std::string> lines;
  BoundedLineReader::Status last = BoundedLineReader::Status::End;
};

Split reference(std::string_view text, std::size_t max_line) {
  Split out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > max_line) {
      out.last = BoundedLineReader::Status::TooLong;
      return out;
    }
    if (nl == std::string_view::npos) {
      out.lines.emplace_back(line);
      return out;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.lines.emplace_back(line);
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // The first bytes choose the bound, the reader's buffer and the sizes of the pieces.
  const std::size_t max_line = data[0] % 64;
  const std::size_t buffer = 1 + data[1] % 32;
  const std::uint8_t piece_seed = data[2];
  std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);

  std::size_t at = 0;
  std::uint8_t seed = piece_seed;
  BoundedLineReader reader(
      [&](char* out, std::size_t room) -> std::expected<std::size_t, std::error_code> {
        seed = static_cast<std::uint8_t>(seed * 37 + 11);
        std::size_t n = std::min({room, text.size() - at, std::size_t{1} + seed % 17});
        std::copy_n(text.data() + at, n, out);
        at += n;
        return n;
      },
      max_line, buffer);

  Split expected = reference(text, max_line);
  std::size_t count = 0;
  BoundedLineReader::Status status;
  while ((status = reader.next()) == BoundedLineReader::Status::Line) {
    std::string_view line = reader.line();
    if (count >= expected.lines.size() || line != expected.lines[count]) std::abort();
    if (reader.line_is_ascii() &&
        std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      std::abort();
    ++count;
  }
  if (count != expected.lines.size() || status != expected.last) std::abort();
  if (reader.next() != status) std::abort();  // the end and a failure stay
  return 0;
}
