#include "fs/fat_label.h"

#include "support/ascii_case.h"

#include <algorithm>

namespace quarvel::fs {

namespace {

constexpr std::size_t kLabelLength = 11;

bool is_label_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ') return true;
  return std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
}

}  // namespace

std::string normalize_fat_label(std::string_view label) {
  std::string out;
  // Bytes of a non-ASCII character are never label characters, so walking bytes drops the whole
  // character.
  for (char c : label) {
    if (out.size() == kLabelLength) break;
    // Leading spaces are dropped as well: the formatter refuses them, and a check must not expect
    // what no card can hold.
    if (c == ' ' && out.empty()) continue;
    if (is_label_char(c)) out += ascii_upper(c);
  }
  out.erase(out.find_last_not_of(' ') + 1);
  return out;
}

bool is_writable_fat_label(std::string_view label) {
  // A label of spaces only is no label; one that starts with a space is refused by checkers.
  const auto first = label.find_first_not_of(' ');
  if (first != 0 && first != std::string_view::npos) return false;
  return std::ranges::all_of(label, is_label_char);
}

FatLabel fat_label_bytes(std::string_view label) {
  const std::string text = normalize_fat_label(label);
  if (text.empty()) return kNoNameLabel;
  FatLabel bytes;
  bytes.fill(' ');
  std::copy(text.begin(), text.end(), bytes.begin());
  return bytes;
}

}  // namespace quarvel::fs
