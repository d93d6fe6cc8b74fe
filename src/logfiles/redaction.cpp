#include "logfiles/redaction.h"

#include "support/shared_file.h"
#include "support/utf8.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <expected>
#include <system_error>

namespace quarvel::logfiles {

namespace {

// In this order. The last two are the Windows ones as a JSON text writes them (each backslash
// doubled): the daily files are JSON lines, and the export is meant to be sent to others.
constexpr std::array<std::string_view, 7> kUserPathPrefixes = {
    "/Users/", "/home/", "/root/", "C:\\Users\\", "C:\\users\\", "C:\\\\Users\\\\", "C:\\\\users\\\\"};
constexpr std::string_view kUserPathReplacement = "<USER_PATH>";

bool ends_user_path(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0d) || cp == '"' || cp == '\'';
  return is_unicode_white_space(cp);
}

// A line source over text in memory.
BoundedLineReader::Source text_source(std::string_view text) {
  return [text](char* buffer, std::size_t size) mutable -> std::expected<std::size_t, std::error_code> {
    std::size_t n = std::min(size, text.size());
    std::memcpy(buffer, text.data(), n);
    text.remove_prefix(n);
    return n;
  };
}

}  // namespace

// A user path runs from a prefix to the end of its word (up to white space, a double quote or an
// apostrophe), so each word is redacted on its own. Replacing each prefix in turn, all of its
// occurrences before the next prefix is looked for, leaves the word cut at the first occurrence
// of the first prefix in the list that has one; a later prefix then cuts it shorter only where its
// first occurrence ends before that cut ("/home/Users/x" keeps "/home", since "/Users/" is
// replaced before "/home/" is looked for). That is what this computes from where each prefix
// first occurs in the word.
void append_redacted(std::string_view text, std::string& out) {
  constexpr std::size_t kNone = std::string_view::npos;
  std::array<std::size_t, kUserPathPrefixes.size()> first;
  first.fill(kNone);
  bool found = false;
  std::size_t word_start = 0;
  auto end_word = [&](std::size_t word_end) {
    if (!found) {
      out.append(text.substr(word_start, word_end - word_start));
      return;
    }
    std::size_t cut = word_end;
    for (std::size_t k = 0; k < kUserPathPrefixes.size(); ++k) {
      if (first[k] != kNone && first[k] + kUserPathPrefixes[k].size() <= cut) cut = first[k];
    }
    out.append(text.substr(word_start, cut - word_start));
    out.append(kUserPathReplacement);
    first.fill(kNone);
    found = false;
  };

  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    char32_t cp = c;
    if (c >= 0x80) {
      cp = decode_code_point(text, i, len);
    } else if (c == '/' || c == 'C') {
      std::string_view rest = text.substr(i);
      for (std::size_t k = 0; k < kUserPathPrefixes.size(); ++k) {
        if (first[k] == kNone && rest.starts_with(kUserPathPrefixes[k])) {
          first[k] = i;
          found = true;
        }
      }
    }
    if (ends_user_path(cp)) {
      end_word(i);
      out.append(text.substr(i, len));
      word_start = i + len;
    }
    i += len;
  }
  end_word(text.size());
}

std::string redact_user_paths(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  append_redacted(line, out);
  return out;
}

std::vector<std::string> redact_lines(std::string_view text) {
  std::vector<std::string> lines;
  BoundedLineReader reader(text_source(text), text.size());
  while (reader.next() == BoundedLineReader::Status::Line) lines.push_back(redact_user_paths(reader.line()));
  return lines;
}

}  // namespace quarvel::logfiles
