// Runs one operating-system routine of a platform operation on the calling thread, catching what
// it throws (the request loop or a job's own thread, both allowed to block, call it). An exception
// escaping it means its result was lost: the outer error, "<label> join: <what>", which callers
// tell apart from the routine's own answer (the inner value).
#pragma once

#include "platform/platform_error.h"

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quarvel::platform {

template <class Routine>
auto run_catching(std::string_view label, Routine&& routine)
    -> std::expected<decltype(routine()), PlatformError> {
  try {
    return std::forward<Routine>(routine)();
  } catch (const std::exception& error) {
    return std::unexpected(PlatformError::internal(std::string(label) + " join: " + error.what()));
  } catch (...) {
    return std::unexpected(PlatformError::internal(std::string(label) + " join: unknown failure"));
  }
}

}  // namespace quarvel::platform
