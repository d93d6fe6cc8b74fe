// What the program was built for, as the handshake and the log export report it.
#pragma once

#include <string_view>

namespace quarvel {

#if defined(_WIN32)
inline constexpr std::string_view kTargetOs = "windows";
#elif defined(__linux__)
inline constexpr std::string_view kTargetOs = "linux";
#elif defined(__APPLE__)
inline constexpr std::string_view kTargetOs = "macos";
#else
#error "unknown target platform"
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kTargetArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kTargetArch = "aarch64";
#else
#error "unknown target architecture"
#endif

}  // namespace quarvel
