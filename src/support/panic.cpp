/*
 * Writes a panic as a single JSON line on standard error, then ends the process with status 101
 * without unwinding the stack. install_panic_hook sends std::terminate through the same path,
 * using the text of the escaping exception where there is one.
 */
#include "support/panic.h"

#include "support/stdio.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <exception>
#include <string>

namespace quarvel {

namespace {
std::string json_text(std::string_view text) {
  // The replace handler keeps invalid UTF-8 in a message from throwing while a panic is under way.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

void panic(std::string_view text, std::source_location where) {
  std::string message = fmt::format("panicked at {}:{}:{}", where.file_name(), where.line(), where.column());
  // With empty text, the message is only the location.
  if (!text.empty()) message += fmt::format(":\n{}", text);
  std::string location = fmt::format("{}:{}", where.file_name(), where.line());
  stdio::write_stderr_line(
      fmt::format(R"({{"level":"ERROR","target":"panic_hook","message":{},"location":{}}})",
                  json_text(message), json_text(location)));
  // _Exit runs no atexit handlers and no static destructors, so no other thread's state is touched
  // on the way out.
  std::_Exit(101);
}

void install_panic_hook() {
  std::set_terminate([] {
    std::string text = "terminate called";
    // terminate can be called with no exception in flight; the text then stays "terminate called".
    if (auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& error) {
        text = error.what();
      } catch (...) {
        text = "unknown exception";
      }
    }
    panic(text);
  });
}

}  // namespace quarvel
