/*
 * Checks, decodes, trims and re-encodes UTF-8 text, and turns it into filesystem paths. Validation
 * is strict: it walks ASCII in word-sized strides, then checks multi-byte sequences byte by byte.
 * Decoding applies the same rules to one code point and yields U+FFFD of length 1 on any fault,
 * which lets the trimming loops step over bad bytes. to_utf8_lossy uses the validator on the whole
 * text and then on each single sequence.
 */
#include "support/utf8.h"

#include <cstdint>
#include <cstring>

namespace quarvel {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // Request lines and log files are mostly ASCII: skip it 32 and then eight bytes at a time.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  // memcpy reads unaligned words without alignment faults. A word with any high bit set stops the
  // stride, and the next loop resumes at the start of that word, not at the offending byte.
  while (end - p >= 32) {
    std::uint64_t words[4];
    std::memcpy(words, p, 32);
    if ((words[0] | words[1] | words[2] | words[3]) & kHighBits) break;
    p += 32;
  }
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & kHighBits) break;
    p += 8;
  }
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    // Only the second byte gets a narrowed range. E0 needs A0 or more, which rules out overlong
    // three-byte forms. ED allows at most 9F, which rules out surrogates. F0 needs 90 or more,
    // which rules out overlong four-byte forms. F4 allows at most 8F, which rules out anything
    // past U+10FFFF. C0, C1 and F5..FF never lead a sequence.
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((p[k] & 0xc0) != 0x80) return false;
    p += len;
  }
  return true;
}

}  // namespace quarvel

namespace quarvel {

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

char32_t decode_code_point(std::string_view text, std::size_t i, std::size_t& len) {
  auto c = static_cast<unsigned char>(text[i]);
  // A continuation byte or F8..FF in lead position gives length 0. F5..F7 get length 4 and are
  // caught by the range check below.
  len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
  if (len == 1) return c;
  // i must be below text.size(); this is not checked.
  if (len == 0 || i + len > text.size()) {
    len = 1;
    return 0xfffd;
  }
  char32_t cp = len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xc0) != 0x80) {
      len = 1;
      return 0xfffd;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters: an overlong quote or
  // space must not read as one.
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[len] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
    len = 1;
    return 0xfffd;
  }
  return cp;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t len = 0;
  while (!text.empty() && is_unicode_white_space(decode_code_point(text, 0, len))) text.remove_prefix(len);
  return trim_trailing_unicode_whitespace(text);
}

std::string_view trim_trailing_unicode_whitespace(std::string_view text) {
  std::size_t len = 0;
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    if (!is_unicode_white_space(decode_code_point(text, start, len))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// Going through std::u8string makes the bytes read as UTF-8 rather than in the narrow native
// encoding.
std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::expected<std::filesystem::path, std::string> host_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("path contains a NUL character"));
  return utf8_path(text);
}

std::string to_utf8_lossy(std::string_view bytes) {
  // Valid text is copied whole, without running the per-sequence loop.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = 1;
    auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte fixes how many bytes to test. If they do not form one valid sequence, only the
    // lead byte is replaced, and the scan resumes on the next byte. Example: "a\xC3(" becomes "a",
    // U+FFFD, "(".
    if (c >= 0x80) len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 1;
    if (i + len <= bytes.size() && is_valid_utf8(bytes.substr(i, len))) {
      out.append(bytes, i, len);
    } else {
      out += "\xEF\xBF\xBD";
      len = 1;
    }
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // The form is chosen by range alone; surrogates and values past U+10FFFF are not checked.
  // Example: U+00E9 gives 0xC0|3 = C3, then 0x80|0x29 = A9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace quarvel
