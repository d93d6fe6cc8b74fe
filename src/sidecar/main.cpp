/*
 * Starts the sidecar process. It installs panic handling, stream setup and the log filter and
 * layer. It then either runs the elevated helper when "--elevated" is among the arguments, or
 * prepares the user data directory and runs the IPC loop. Every exit from main goes through
 * std::_Exit, with 0 or 1.
 */
#include "logfiles/daily_files.h"
#include "logfiles/export.h"
#include "platform/elevated/helper.h"
#include "sidecar/log_layer.h"
#include "sidecar/request_loop.h"
#include "support/env.h"
#include "support/log.h"
#include "support/panic.h"
#include "support/stdio.h"
#include "support/utf8.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace quarvel;

std::filesystem::path resolve_user_data_dir() {
  // The environment variable wins; otherwise the executable's directory is used, and "." when
  // neither is known.
  if (auto dir = env::get("QUARVEL_USER_DATA")) return utf8_path(*dir);
  if (auto exe = env::executable_path(); exe && exe->has_parent_path()) return exe->parent_path();
  return ".";
}

}  // namespace

int main(int argc, char** argv) {
  install_panic_hook();
  stdio::prepare_streams();
  auto filter = env::get("QUARVEL_LOG");
  log::init_filter(filter ? filter->c_str() : nullptr);
  // The layer is installed before argument handling, so the elevated helper's failure record also
  // reaches standard output as a log event.
  sidecar::install_log_layer();

  auto args = env::arguments(argc, argv);
  for (const auto& arg : args) {
    if (arg != "--elevated") continue;
    auto done = platform::run_elevated_helper(args);
    if (!done) {
      log::event(log::Level::Error, "quarvel_sidecar", "elevated prepare helper failed",
                 {{"error", done.error()}});
      std::_Exit(1);
    }
    std::_Exit(0);
  }

  std::filesystem::path user_data = resolve_user_data_dir();
  std::error_code ignored;
  // A failure to create the logs directory is ignored; pruning and the loop still run.
  std::filesystem::create_directories(user_data / "logs", ignored);
  logfiles::prune_old_logs(user_data, logfiles::kLogAgeLimitDays);
  logfiles::remove_export_temporaries(user_data);

  auto outcome = sidecar::run_ipc_loop(user_data, sidecar::standard_streams());
  if (!outcome && outcome.error().kind == sidecar::LoopError::Kind::StartUp) {
    // The threads the process runs on could not be had: written directly, like a panic line.
    stdio::write_stderr_line(
        fmt::format(R"({{"level":"ERROR","target":"startup","message":{}}})",
                    nlohmann::json("failed to build the runtime: " + outcome.error().debug).dump()));
    std::_Exit(1);
  }
  if (!outcome) {
    log::event(log::Level::Error, "quarvel_sidecar", "sidecar terminated with error",
               {{"error", outcome.error().debug}});
    std::_Exit(1);
  }
  // Every line went out with its own write; nothing is buffered. Exit without running static
  // destructors while detached threads may still exist.
  std::_Exit(0);
}
