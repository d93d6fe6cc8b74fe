// What the Win32 backend's tests share: the peer roles the test executable plays when it starts
// itself, the settings the Wine wrapper hands over, and bounds for every wait.
#pragma once

#include "platform/os/os.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::win32_test {

namespace os = platform::os;

// The switch that makes the test executable a pipe peer instead of a test run:
// `<exe> --pipe-peer <role> <pipe name>`.
inline constexpr std::string_view kPeerSwitch = "--pipe-peer";

inline constexpr std::uint32_t kErrorPipeBusy = 231;

// Long enough for Wine on two loaded cores to start a process or answer; only a hang reaches it.
inline constexpr auto kPatience = std::chrono::seconds(60);
// The bound of a wait that is meant to run out.
inline constexpr auto kShortWait = std::chrono::milliseconds(1500);

// Runs one peer role to its end; the process's exit code.
int run_peer(std::string_view role, std::string_view pipe_name);

// Whether the executable runs under Wine (whose ntdll names its version), where some calls end
// differently from Windows.
bool under_wine();

// The next line from the pipe with its line feed, each read bounded by kPatience; without one,
// what ended the stream ("end of stream", "read failed: ...").
std::string read_line(os::PipeConnection& pipe, std::string& pending);

// A pipe name no other test or run uses.
std::string unique_pipe_name(std::string_view label);

// The value of an environment variable the wrapper sets; nothing when unset or empty.
std::optional<std::string> setting(const char* name);

// The test executable started again in `role` against `pipe_name`, through the elevated launch.
os::OsResult<os::LaunchedProcess> launch_peer(std::string_view role, std::string_view pipe_name);

// Ends a launched process that is still running and waits for it, so no test leaves one behind.
void end_process(os::LaunchedProcess& process);

}  // namespace quarvel::win32_test
