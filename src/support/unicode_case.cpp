/*
 * Lowercases UTF-8 text. ASCII bytes are mapped directly; other sequences are decoded, looked up
 * by binary search in a sorted table of runs, and re-encoded. U+0130 is the one code point here
 * that expands, into two.
 */
#include "support/unicode_case.h"

#include "support/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace quarvel {

namespace {

struct LowerRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t stride;  // 0: a run of one
};

constexpr LowerRun kLowerRuns[] = {
#include "support/unicode_case_table.inc"
};

constexpr bool runs_sorted() {
  for (std::size_t i = 1; i < std::size(kLowerRuns); ++i)
    if (kLowerRuns[i].first <= kLowerRuns[i - 1].last) return false;
  return true;
}
// The binary search in lower_code_point relies on this order.
static_assert(runs_sorted(), "the lowercase runs must be sorted and disjoint");

char32_t lower_code_point(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  // upper_bound finds the first run starting after cp, so only the run before it can hold cp.
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                             [](char32_t value, const LowerRun& run) { return value < run.first; });
  if (it == std::begin(kLowerRuns)) return cp;
  const LowerRun& run = *(it - 1);
  if (cp > run.last) return cp;
  // A stride of 0 or 1 maps every code point in the run. A run with stride 2 that starts at an
  // even point leaves each odd offset unchanged.
  if (run.stride > 1 && (cp - run.first) % run.stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int32_t>(cp) + run.delta);
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>((byte >= 'A' && byte <= 'Z') ? byte + 32 : byte));
      ++i;
      continue;
    }
    std::size_t len = 1;
    char32_t cp = decode_code_point(text, i, len);
    i += len;
    if (cp == 0x130) {  // capital I with dot above: "i" and a combining dot
      out.push_back('i');
      append_utf8(out, 0x307);
      continue;
    }
    append_utf8(out, lower_code_point(cp));
  }
  return out;
}

}  // namespace quarvel
