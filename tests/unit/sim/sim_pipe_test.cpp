// The helper's pipe on the simulated machine: who may connect, and how long the server waits;
// ending the launched process.
#include "platform/os/os.h"

#include "../refused_threads.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quarvel::platform::os {
namespace {

using namespace std::chrono_literals;

// Wraps LaunchedProcess::launch_elevated so each test gets the process itself; a failed launch is
// recorded as a non-fatal failure that carries the launch error's text.
LaunchedProcess launch(const char* program, std::vector<std::string> args) {
  auto process = LaunchedProcess::launch_elevated(program, args);
  EXPECT_TRUE(process) << (process ? "" : process.error().text());
  return std::move(*process);
}

// Each case pins one way accept_from returns without a connection. /bin/true exits at once, so the
// wait ends with kErrorBrokenPipe well before its 60 s limit. /bin/sleep 5 outlives its 300 ms
// limit, so the wait ends with kErrorSemTimeout. The 10 s bound on elapsed time shows that the
// first case ends on the process's exit rather than on its limit.
TEST(SimPipe, TheWaitEndsWhenTheLaunchedProcessEndsOrTheLimitPasses) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::chrono::milliseconds limit;
    std::uint32_t code;
  };
  const std::vector<Case> cases = {
      {"/bin/true", {}, 60s, kErrorBrokenPipe},
      {"/bin/sleep", {"5"}, 300ms, kErrorSemTimeout},
  };
  for (const auto& c : cases) {
    // A new server is made on each pass; the previous pass's server and connection are destroyed
    // at the end of the loop body, before this one is created.
    auto server = PipeServer::create(R"(\\.\pipe\test)");
    ASSERT_TRUE(server);
    auto process = launch(c.program, c.args);
    auto started = std::chrono::steady_clock::now();
    auto connection = server->accept_from(process, c.limit);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().code, c.code) << c.program;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.program;
  }
}

// has_exited(0ms) only polls, so a 30 s sleep must still be reported as running. After the process
// has ended, terminate must still report success, and the process must stay reported as exited.
TEST(SimPipe, ALaunchedProcessIsEndedOnRequestAndOneThatEndedStaysEnded) {
  auto running = launch("/bin/sleep", {"30"});
  EXPECT_FALSE(running.has_exited(0ms));
  ASSERT_TRUE(running.terminate());
  EXPECT_TRUE(running.has_exited(10s));

  auto ended = launch("/bin/true", {});
  ASSERT_TRUE(ended.has_exited(10s));
  EXPECT_TRUE(ended.terminate());
  EXPECT_TRUE(ended.has_exited(0ms));
}

TEST(SimPipe, OnlyTheLaunchedProcessIsServedAndTheFolderIsTheUsersAlone) {
  auto server = PipeServer::create(R"(\\.\pipe\test)");
  ASSERT_TRUE(server);
  const std::filesystem::path socket_path = server->name();
  struct stat folder {};
  ASSERT_EQ(::stat(socket_path.parent_path().c_str(), &folder), 0);
  // Masking with 0777 drops the file-type and special bits, so 0700 means read, write and search
  // for the owner, and nothing for group or others.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  auto process = launch("/bin/sleep", {"5"});
  // This test's own process connects: it is not the launched one, so it is closed unheard.
  int foreign = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The server's name is the socket's filesystem path. The address is value-initialised, so a path
  // shorter than sun_path stays NUL-terminated after the copy.
  std::copy(server->name().begin(), server->name().end(), address.sun_path);
  ASSERT_EQ(::connect(foreign, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // This process's connection is already pending when the wait starts. It must not be taken as the
  // launched process, so the wait runs its full 500 ms and times out.
  auto connection = server->accept_from(process, 500ms);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().code, kErrorSemTimeout);
  std::array<char, 16> buffer{};
  // recv returning 0 is an orderly close by the peer: the server shut the foreign connection
  // without sending any byte.
  EXPECT_EQ(::recv(foreign, buffer.data(), buffer.size(), 0), 0);
  ::close(foreign);

  // Replacing the server destroys the old one. The check then needs the old folder gone, which
  // holds only if the new server does not reuse that folder.
  server = PipeServer::create(R"(\\.\pipe\test)");  // the old one's socket and folder go
  EXPECT_FALSE(std::filesystem::exists(socket_path.parent_path()));
}

// Dropping a LaunchedProcess must reap an ended child on the spot. This runs inside a
// RefusedThreadStarts scope, so no thread may do the reaping.
TEST(SimProcess, WithoutAThreadToReapItAnEndedChildIsStillReaped) {
  auto ended = launch("/bin/true", {});
  auto running = launch("/bin/sleep", {"5"});
  auto pid = static_cast<pid_t>(ended.id());
  // Until /bin/true has ended, without reaping it.
  siginfo_t info{};
  // WNOHANG returns at once, with si_pid left 0 while the child still runs. WNOWAIT leaves the
  // child waitable, so it is still unreaped when it is dropped below. The loop polls every 10 ms
  // for up to 10 s.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       info.si_pid == 0 && std::chrono::steady_clock::now() < deadline;) {
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    if (info.si_pid == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(info.si_pid, pid);
  testing_support::RefusedThreadStarts refusal(0, 2);
  { auto dropped = std::move(ended); }
  { auto dropped = std::move(running); }  // left to end on its own
  errno = 0;
  // Signal 0 only checks that the pid exists. ESRCH means it is gone, which holds only once the
  // zombie has been reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace quarvel::platform::os
