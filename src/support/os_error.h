// The one wording of an operating-system error: the system's own message and its number.
#pragma once

#include <fmt/format.h>

#include <string>
#include <system_error>

namespace quarvel {

inline std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace quarvel
