// The helper's pipe and the elevated launch, with the test executable started again as the peer.
#include "win32_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace quarvel::win32_test {
namespace {

using namespace std::chrono_literals;

// A pipe server and the peer launched against it, which is ended and waited for whatever the
// test's outcome.
struct Pair {
  os::PipeServer server;
  os::LaunchedProcess peer;
  ~Pair() { end_process(peer); }
};

std::optional<os::PipeServer> new_server(std::string_view label) {
  auto server = os::PipeServer::create(unique_pipe_name(label));
  EXPECT_TRUE(server) << server.error().text();
  if (!server) return std::nullopt;
  return std::move(*server);
}

std::optional<Pair> launch_against(std::optional<os::PipeServer> server, std::string_view role) {
  if (!server) return std::nullopt;
  auto peer = launch_peer(role, server->name());
  EXPECT_TRUE(peer) << peer.error().text();
  if (!peer) return std::nullopt;
  return std::optional<Pair>(std::in_place, std::move(*server), std::move(*peer));
}

// The launched peer's connection, checked to come from it.
std::optional<os::PipeConnection> accept_peer(Pair& pair) {
  auto pipe = pair.server.accept_from(pair.peer, kPatience);
  EXPECT_TRUE(pipe) << pipe.error().text();
  if (!pipe) return std::nullopt;
  EXPECT_EQ(pipe->peer_process_id(), pair.peer.id());
  return std::move(*pipe);
}

// The serving peer's first line: the server's id and its own parent's (both this process), its
// own id, and how its read of a server that wrote nothing ended.
std::string first_line_of(const Pair& pair) {
  auto self = os::current_process_id();
  return fmt::format("{} {} {} {}\n", self, self, pair.peer.id(), os::kErrorSemTimeout);
}

TEST(Win32Pipe, TheLaunchedPeerAndTheServerEachSeeTheOtherAndExchangeLines) {
  // The space in the name must reach the peer inside one argument.
  auto pair = launch_against(new_server("served pair"), "serve");
  ASSERT_TRUE(pair);
  {
    auto pipe = accept_peer(*pair);
    ASSERT_TRUE(pipe);
    std::string pending;
    EXPECT_EQ(read_line(*pipe, pending), first_line_of(*pair));

    // A line longer than the pipe's buffers goes out in several writes and comes back whole.
    std::string long_line(200'000, 'x');
    for (std::size_t i = 0; i < long_line.size(); i += 97) long_line[i] = static_cast<char>('a' + i % 26);
    long_line += '\n';
    for (const std::string& line : {long_line, std::string("short\n")}) {
      ASSERT_TRUE(pipe->write_all(line));
      EXPECT_EQ(read_line(*pipe, pending), line);
    }
  }
  // Closing our end ends the peer's reading, and with it the peer.
  EXPECT_TRUE(pair->peer.has_exited(kPatience));
}

TEST(Win32Pipe, AForeignClientIsDroppedUnheardAndTheLaunchedPeerServed) {
  auto server = new_server("foreign");
  ASSERT_TRUE(server);
  // This process is not the launched peer: it takes the one instance first.
  auto foreign = os::PipeConnection::connect(server->name());
  ASSERT_TRUE(foreign) << foreign.error().text();
  EXPECT_EQ(foreign->peer_process_id(), os::current_process_id());
  auto pair = launch_against(std::move(server), "serve");
  ASSERT_TRUE(pair);
  auto pipe = accept_peer(*pair);
  ASSERT_TRUE(pipe);
  std::string pending;
  EXPECT_EQ(read_line(*pipe, pending), first_line_of(*pair));

  // The dropped client's end is no longer connected: nothing reaches it, nothing it writes goes anywhere.
  ASSERT_TRUE(pipe->write_all("for the peer only\n"));
  std::array<char, 64> buffer{};
  auto heard = foreign->read(buffer, kShortWait);
  EXPECT_FALSE(heard && *heard > 0) << std::string(buffer.data(), *heard);
  EXPECT_FALSE(foreign->write_all("let me in\n"));
  EXPECT_EQ(read_line(*pipe, pending), "for the peer only\n");
}

TEST(Win32Pipe, AClientThreadOfTheServersOwnProcessIsRefusedUntilTheWaitEnds) {
  auto pair = launch_against(new_server("thread"), "idle");
  ASSERT_TRUE(pair);
  // The thread connects while the server waits for the launched peer, which never connects.
  std::optional<os::OsResult<std::size_t>> heard;
  std::thread client([&, name = pair->server.name()] {
    std::this_thread::sleep_for(200ms);
    auto pipe = os::PipeConnection::connect(name);
    if (!pipe) {
      heard = std::unexpected(pipe.error());
      return;
    }
    std::array<char, 64> buffer{};
    heard = pipe->read(buffer, kPatience);
  });
  auto accepted = pair->server.accept_from(pair->peer, 4 * kShortWait);
  client.join();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().code, os::kErrorSemTimeout);
  // The thread got in, and was disconnected without a byte.
  ASSERT_TRUE(heard.has_value());
  EXPECT_FALSE(*heard && **heard > 0);
  if (!*heard) {
    EXPECT_NE(heard->error().code, os::kErrorSemTimeout) << heard->error().text();
  }
}

TEST(Win32Pipe, TheWaitForAPeerEndsWhenItDiesOrTheLimitPasses) {
  struct Case {
    std::string_view role;
    std::chrono::milliseconds limit;
    std::uint32_t code;
  } cases[] = {
      {"idle", kShortWait, os::kErrorSemTimeout},  // never connects
      {"exit", kPatience, os::kErrorBrokenPipe},   // ends before connecting
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    auto pair = launch_against(new_server(c.role), c.role);
    ASSERT_TRUE(pair);
    auto pipe = pair->server.accept_from(pair->peer, c.limit);
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().code, c.code) << pipe.error().text();
  }
}

TEST(Win32Pipe, ASilentPeerTimesOutEachReadAndADeadOneEndsTheStream) {
  auto pair = launch_against(new_server("silent"), "silent");
  ASSERT_TRUE(pair);
  auto pipe = accept_peer(*pair);
  ASSERT_TRUE(pipe);
  std::array<char, 64> buffer{};
  for (int i = 0; i < 2; ++i) {  // a timed-out read leaves the pipe usable
    auto got = pipe->read(buffer, kShortWait);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, os::kErrorSemTimeout);
  }
  ASSERT_TRUE(pair->peer.terminate());
  ASSERT_TRUE(pair->peer.has_exited(kPatience));
  EXPECT_EQ(pipe->read(buffer, kPatience), std::size_t{0});
  // Ending a process that has ended already is no failure.
  EXPECT_TRUE(pair->peer.terminate());
}

TEST(Win32Pipe, ANameThatIsTakenOrThatNamesNoPipe) {
  auto name = unique_pipe_name("taken");
  auto first = os::PipeServer::create(name);
  ASSERT_TRUE(first) << first.error().text();
  auto second = os::PipeServer::create(name);
  ASSERT_FALSE(second);
  // Windows refuses the first-instance flag with access denied, Wine as a busy pipe.
  EXPECT_EQ(second.error().code, under_wine() ? kErrorPipeBusy : os::kErrorAccessDenied)
      << second.error().text();
  auto nobody = os::PipeConnection::connect(unique_pipe_name("nobody"));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().code, os::kErrorFileNotFound) << nobody.error().text();
}

TEST(Win32Launch, TheRunningExecutableAndOneThatDoesNotExist) {
  auto self = os::current_executable_path();
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_TRUE(self->ends_with("\\quarvel_win32_tests.exe")) << *self;
  const std::array<std::string, 1> arguments = {"x"};
  auto missing = os::LaunchedProcess::launch_elevated(*self + ".missing.exe", arguments);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, os::kErrorFileNotFound) << missing.error().text();
}

}  // namespace
}  // namespace quarvel::win32_test
