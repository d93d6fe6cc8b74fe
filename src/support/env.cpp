/*
 * Reads environment variables and the executable's path as UTF-8. On Windows the value comes
 * through the wide API and is converted to UTF-8; elsewhere getenv is used and the bytes are
 * checked as UTF-8, so a value that is not valid text comes back as no value.
 */
#include "support/env.h"

#include "support/utf8.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quarvel::env {

std::optional<std::string> get(const char* name) {
#ifdef _WIN32
  // The wide environment is the real one; the narrow copy is in the ANSI code page.
  std::wstring wname;
  // The name is widened byte by byte, which gives the right wide name for ASCII names only.
  for (const char* p = name; *p; ++p) wname.push_back(static_cast<wchar_t>(*p));
  DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  // A size of zero is "unset" only when the system says the variable was not found; any other
  // error is reported as an empty value.
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
  value.resize(got);
  int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()),
                                  nullptr, 0, nullptr, nullptr);
  // WC_ERR_INVALID_CHARS makes the count fail on unpaired surrogates, so such a value counts as
  // unset; an empty value counts zero bytes and becomes an empty string.
  if (bytes <= 0 && !value.empty()) return std::nullopt;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), out.data(), bytes, nullptr,
                      nullptr);
  return out;
#else
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
#endif
}

}  // namespace quarvel::env

namespace quarvel::env {

std::optional<std::filesystem::path> executable_path() {
#ifdef _WIN32
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A result that fills the whole buffer may be truncated, so it is refused rather than returned.
  if (n == 0 || n >= buffer.size()) return std::nullopt;
  buffer.resize(n);
  return std::filesystem::path(buffer);
#else
  std::error_code ec;
  // Where /proc/self/exe cannot be read as a link, the answer is none.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
#endif
}

}  // namespace quarvel::env
