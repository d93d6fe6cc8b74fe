// Programming errors. A panic writes one line to standard error and ends the process with 101,
// whatever thread raised it; nothing unwinds and no other handler runs.
#pragma once

#include <source_location>
#include <string_view>

namespace quarvel {

[[noreturn]] void panic(std::string_view text, std::source_location where = std::source_location::current());

// Routes exceptions that escape a thread (std::terminate) into the panic line.
void install_panic_hook();

}  // namespace quarvel

#define QV_PANIC(text) ::quarvel::panic(text)
#define QV_ASSERT(cond)                                        \
  do {                                                         \
    if (!(cond)) ::quarvel::panic("assertion failed: " #cond); \
  } while (0)
