/*
 * Renders a path as UTF-8. If the conversion throws, ASCII units are kept and every other unit
 * becomes '?'.
 */
#include "support/utf8.h"

namespace quarvel {

std::string path_utf8(const std::filesystem::path& path) {
  try {
    auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
  } catch (...) {
    std::string out;
    for (wchar_t c : path.native()) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
  }
}

}  // namespace quarvel
