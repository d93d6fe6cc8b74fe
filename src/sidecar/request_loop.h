#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace quarvel::sidecar {

// The loop's failures: standard input could not be read, or the loop could not start (the system
// refused the writer's thread). `debug` is the text start-up reports.
struct LoopError {
  enum class Kind : std::uint8_t { Input, StartUp };
  Kind kind = Kind::Input;
  std::string debug;
};

std::expected<void, LoopError> run_ipc_loop(const std::filesystem::path& user_data_dir);

}  // namespace quarvel::sidecar
