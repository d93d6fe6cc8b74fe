/*
 * Implements the helpers the Win32 backend tests share. A child started with the peer switch runs
 * run_peer, which connects to the test's pipe, retrying while the pipe is busy. In the "serve"
 * role it reports the peer, parent and own process ids and the error of a read meant to time out,
 * then echoes lines until the stream ends. The test side makes unique pipe names, launches peers
 * elevated, reads replies line by line through a shared pending buffer, and ends leftover peers.
 */
#include "win32_support.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>

#include <windows.h>

namespace quarvel::win32_test {

namespace {

// Opens the pipe, waiting while another client holds its one instance.
os::OsResult<os::PipeConnection> connect_patiently(std::string_view name) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    auto pipe = os::PipeConnection::connect(name);
    // Only a busy pipe is retried; past the deadline the busy error itself is returned.
    if (pipe || pipe.error().code != kErrorPipeBusy || std::chrono::steady_clock::now() > deadline)
      return pipe;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::uint32_t code_of(const os::OsResult<std::uint32_t>& result) {
  // A failed query becomes 0, so the report still has four fields.
  return result ? *result : 0;
}

}  // namespace

int run_peer(std::string_view role, std::string_view pipe_name) {
  // Each failure path has its own exit code (2 no pipe, 4 unknown role, 5 and 6 write failures),
  // so a test can tell outcomes apart.
  if (role == "exit") return 3;
  if (role == "idle") {
    std::this_thread::sleep_for(kPatience);
    return 0;
  }
  auto pipe = connect_patiently(pipe_name);
  if (!pipe) return 2;
  if (role == "hangup") return 0;
  if (role == "silent") {
    std::array<char, 64> buffer{};
    (void)pipe->read(buffer, kPatience);
    return 0;
  }
  if (role != "serve") return 4;
  // What this end learns of the server, then how a read of a server that writes nothing ends.
  std::array<char, 64> buffer{};
  // The server writes nothing yet, so this read should run out; its error code is reported, or 0
  // if it succeeded.
  auto quiet = pipe->read(buffer, kShortWait);
  std::uint32_t quiet_code = quiet ? 0 : quiet.error().code;
  auto report = fmt::format("{} {} {} {}\n", code_of(pipe->peer_process_id()),
                            code_of(os::parent_process_id()), os::current_process_id(), quiet_code);
  if (!pipe->write_all(report)) return 5;
  std::string pending;
  // The loop stops at the first result without a line feed, which is an end-of-stream or
  // read-failure message.
  for (auto line = read_line(*pipe, pending); line.ends_with('\n'); line = read_line(*pipe, pending))
    if (!pipe->write_all(line)) return 6;
  return 0;
}

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string read_line(os::PipeConnection& pipe, std::string& pending) {
  for (;;) {
    // Bytes after the first line stay in pending for the next call, so callers must pass the same
    // string each time. With "a\nb" this returns "a\n" and leaves "b".
    if (auto end = pending.find('\n'); end != std::string::npos) {
      std::string line = pending.substr(0, end + 1);
      pending.erase(0, end + 1);
      return line;
    }
    std::array<char, 8192> buffer{};
    auto got = pipe.read(buffer, kPatience);
    if (!got) return "read failed: " + got.error().text();
    if (*got == 0) return "end of stream";
    pending.append(buffer.data(), *got);
  }
}

std::string unique_pipe_name(std::string_view label) {
  // The process id separates parallel runs, and the counter separates calls within one process.
  static std::atomic<unsigned> counter{0};
  return fmt::format("\\\\.\\pipe\\quarvel-win32-test-{}-{}-{}", os::current_process_id(), label, ++counter);
}

std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

os::OsResult<os::LaunchedProcess> launch_peer(std::string_view role, std::string_view pipe_name) {
  auto self = os::current_executable_path();
  if (!self) return std::unexpected(self.error());
  const std::array<std::string, 3> arguments = {std::string(kPeerSwitch), std::string(role),
                                                std::string(pipe_name)};
  return os::LaunchedProcess::launch_elevated(*self, arguments);
}

void end_process(os::LaunchedProcess& process) {
  // A zero wait only polls the process; the terminate result is ignored, and the final wait is
  // bounded by kPatience.
  if (process.has_exited(std::chrono::milliseconds(0))) return;
  (void)process.terminate();
  (void)process.has_exited(kPatience);
}

}  // namespace quarvel::win32_test
