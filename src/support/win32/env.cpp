#include "support/env.h"

#include "support/utf8.h"

#include <windows.h>
// shellapi.h needs the declarations of windows.h before it.
#include <shellapi.h>

namespace quarvel::env {

std::optional<std::string> get(const char* name) {
  // The wide environment is the real one; the narrow copy is in the ANSI code page.
  std::wstring wname;
  for (const char* p = name; *p; ++p) wname.push_back(static_cast<wchar_t>(*p));
  DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
  value.resize(got);
  int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()),
                                  nullptr, 0, nullptr, nullptr);
  if (bytes <= 0 && !value.empty()) return std::nullopt;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), out.data(), bytes, nullptr,
                      nullptr);
  return out;
}

std::optional<std::filesystem::path> executable_path() {
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0 || n >= buffer.size()) return std::nullopt;
  buffer.resize(n);
  return std::filesystem::path(buffer);
}

std::vector<std::string> arguments(int, char**) {
  // The narrow argv is in the ANSI code page; take the wide one.
  std::vector<std::string> args;
  int count = 0;
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) args.push_back(path_utf8(std::filesystem::path(wide[i])));
    LocalFree(wide);
  }
  return args;
}

}  // namespace quarvel::env
