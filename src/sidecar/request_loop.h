#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quarvel::sidecar {

// The loop's only failure: standard input could not be read. `debug` is the text start-up logs.
struct LoopError {
  std::string debug;
};

std::expected<void, LoopError> run_ipc_loop(const std::filesystem::path& user_data_dir);

}  // namespace quarvel::sidecar
