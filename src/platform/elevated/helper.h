// The executable's second mode: started elevated by its parent to prepare an SD card, it serves
// one job over the named pipe given after "--pipe".
#pragma once

#include "platform/platform_error.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::platform {

// Runs the helper to its end. The error is the failure's display text.
std::expected<void, std::string> run_elevated_helper(const std::vector<std::string>& args);

// Connects to the pipe, reads and checks the job, prepares the disk and reports by event lines.
std::expected<void, PlatformError> run_elevated_worker(std::string_view pipe_name);

}  // namespace quarvel::platform
