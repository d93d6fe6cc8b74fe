// UTF-8 text helpers. Paths are built from and rendered to UTF-8 explicitly, since a narrow
// std::string path means the ANSI code page on Windows.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarvel {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The code point that starts at byte `i` and its length in `len`; a malformed or cut-short
// sequence reads as U+FFFD of length 1.
char32_t decode_code_point(std::string_view text, std::size_t i, std::size_t& len);

// Unicode White_Space, ASCII included.
bool is_unicode_white_space(char32_t cp);

// Removes Unicode White_Space characters from both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);
// Removes them from the end only.
std::string_view trim_trailing_unicode_whitespace(std::string_view text);

// The bytes as UTF-8: each byte that does not begin a valid sequence becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t cp);

std::filesystem::path utf8_path(std::string_view text);
// A path text sent by the host. The operating system would read a NUL as the end of the path and
// open another file than the one named, so such a text is refused ("path contains a NUL
// character"). Every path that arrives in a request goes through here.
std::expected<std::filesystem::path, std::string> host_path(std::string_view text);
// The path as UTF-8; what cannot be represented becomes U+FFFD.
std::string path_utf8(const std::filesystem::path& path);

}  // namespace quarvel
