// User-path redaction on arbitrary lines: the one-pass redaction must give exactly what replacing
// each prefix in turn gives (the plain definition, kept here as the reference).
#include "logfiles/redaction.h"
#include "support/utf8.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kReplacement = "<USER_PATH>";
constexpr std::array<std::string_view, 7> kPrefixes = {
    "/Users/", "/home/", "/root/", "C:\\Users\\", "C:\\users\\", "C:\\\\Users\\\\", "C:\\\\users\\\\"};

std::size_t path_end(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == ' ' || (c >= 0x09 && c <= 0x0d) || c == '"' || c == '\'') return i;
      ++i;
      continue;
    }
    std::size_t len = 1;
    if (quarvel::is_unicode_white_space(quarvel::decode_code_point(text, i, len))) return i;
    i += len;
  }
  return text.size();
}

// For each prefix in order, as long as the text holds it: its first occurrence up to the end of
// the path becomes the replacement.
std::string reference(std::string text) {
  for (std::string_view prefix : kPrefixes) {
    for (std::size_t at; (at = text.find(prefix)) != std::string::npos;)
      text.replace(at, path_end(text, at) - at, kReplacement);
  }
  return text;
}

// Random bytes seldom spell a prefix: with the first byte odd, each byte picks a piece instead.
constexpr std::array<std::string_view, 20> kPieces = {"/Users/",
                                                      "/home/",
                                                      "/root/",
                                                      "C:\\Users\\",
                                                      "C:\\users\\",
                                                      "C:\\\\Users\\\\",
                                                      "C:\\\\users\\\\",
                                                      "/",
                                                      "C:",
                                                      "\\",
                                                      "Users",
                                                      " ",
                                                      "\"",
                                                      "'",
                                                      "a",
                                                      "\xC2\xA0",
                                                      "\xE3\x80\x80",
                                                      "\xC2",
                                                      "<USER_PATH>",
                                                      "\t"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string line;
  if (data[0] & 1) {
    for (std::size_t i = 1; i < size; ++i) line += kPieces[data[i] % kPieces.size()];
  } else {
    line.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  if (quarvel::logfiles::redact_user_paths(line) != reference(line)) std::abort();
  return 0;
}
