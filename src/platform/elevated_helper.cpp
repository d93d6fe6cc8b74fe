#include "platform/elevated_helper.h"

#include "platform/platform_error.h"

#include <algorithm>

namespace quarvel::platform {

std::expected<void, std::string> run_elevated_helper(const std::vector<std::string>& args) {
  auto pipe = std::find(args.begin(), args.end(), "--pipe");
  if (pipe == args.end() || std::next(pipe) == args.end()) {
    return std::unexpected(PlatformError::internal("--elevated requires --pipe <name>").display());
  }
  // Disk preparation is not part of this build yet; refuse instead of pretending to serve.
  return std::unexpected(
      PlatformError::internal("the elevated helper is not available in this build").display());
}

}  // namespace quarvel::platform
