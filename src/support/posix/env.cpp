/*
 * Reads environment variables, the executable's path and the command-line arguments on POSIX
 * systems.
 */
#include "support/env.h"

#include "support/utf8.h"

#include <cstdlib>

namespace quarvel::env {

std::optional<std::string> get(const char* name) {
  const char* value = std::getenv(name);
  // A value that is not valid UTF-8 is treated the same as an unset variable.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  // Resolving this link only works where /proc is mounted; if it fails there is no path.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace quarvel::env
