// The executable's second mode: started elevated by its parent to prepare an SD card, it serves
// one job over the named pipe given after "--pipe".
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace quarvel::platform {

// Runs the helper to its end. The error is the failure's display text.
std::expected<void, std::string> run_elevated_helper(const std::vector<std::string>& args);

}  // namespace quarvel::platform
