// Environment variables as UTF-8 text. A value that is not valid text counts as unset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarvel::env {

std::optional<std::string> get(const char* name);

}  // namespace quarvel::env

#include <filesystem>
#include <vector>

namespace quarvel::env {

// The running executable's path, when the system can tell.
std::optional<std::filesystem::path> executable_path();

// The arguments main() was given; on Windows those of the wide command line, in UTF-8.
std::vector<std::string> arguments(int argc, char** argv);

}  // namespace quarvel::env
