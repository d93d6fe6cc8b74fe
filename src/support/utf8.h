// UTF-8 text helpers. Paths are built from and rendered to UTF-8 explicitly, since a narrow
// std::string path means the ANSI code page on Windows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quarvel {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Removes Unicode White_Space characters from both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

std::filesystem::path utf8_path(std::string_view text);
// The path as UTF-8; what cannot be represented becomes U+FFFD.
std::string path_utf8(const std::filesystem::path& path);

}  // namespace quarvel
