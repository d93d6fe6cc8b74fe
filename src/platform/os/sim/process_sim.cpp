// Processes and the helper's pipe on the simulated machine. The elevated launch starts the
// executable as an ordinary child process (it inherits QUARVEL_SIM_MACHINE, so it sees the same
// machine); the pipe is a Unix socket inside a fresh folder that only this user can enter, and
// the peer's process id comes from SO_PEERCRED.
//
// Switches in the machine's "faults" object: "helper" set to "declined" (the launch fails as a
// declined prompt), "neverConnects" (the helper ends without opening the pipe), "garbageLine"
// (the helper's first line is not an event) or "crashMidJob" (the helper dies after its first
// write to a disk, see os_sim.cpp); "helperConnectDelayMs" makes the helper wait that long before
// it connects.
#include "platform/os/os.h"
#include "platform/os/sim/machine.h"

#include "support/runtime.h"
#include "support/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quarvel::platform::os {

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(50);
constexpr std::uint64_t kMaxFaultDelayMs = 60000;

std::string helper_fault() {
  auto machine = sim::read_machine();
  if (!machine) return {};
  return sim::fault_text(*machine, "helper").value_or("");
}

std::chrono::milliseconds helper_connect_delay() {
  auto machine = sim::read_machine();
  if (!machine) return {};
  auto faults = machine->find("faults");
  if (faults == machine->end() || !faults->is_object()) return {};
  auto delay = faults->find("helperConnectDelayMs");
  if (delay == faults->end() || !delay->is_number_unsigned()) return {};
  return std::chrono::milliseconds(std::min<std::uint64_t>(delay->get<std::uint64_t>(), kMaxFaultDelayMs));
}

OsError broken_pipe() {
  return os_error(kErrorBrokenPipe);
}

OsResult<std::uint32_t> peer_pid(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::unexpected(broken_pipe());
  return static_cast<std::uint32_t>(cred.pid);
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kPollStep.count()));
}

}  // namespace

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

OsResult<std::string> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error(kErrorFileNotFound));
  return path_utf8(path);
}

OsResult<std::uint32_t> parent_process_id() {
  return static_cast<std::uint32_t>(::getppid());
}

// ---- LaunchedProcess -------------------------------------------------------------------------

struct LaunchedProcess::Impl {
  pid_t pid = -1;
  bool exited = false;

  ~Impl() {
    if (pid <= 0 || exited) return;
    // Not waited for, but reaped once it ends so it leaves no zombie behind.
    auto reaper = start_thread([pid = pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
    if (reaper) {
      reaper->detach();
      return;
    }
    // No thread to wait with: reaped now if it has ended, else left to end on its own.
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }
};

LaunchedProcess::LaunchedProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LaunchedProcess::LaunchedProcess(LaunchedProcess&&) noexcept = default;
LaunchedProcess& LaunchedProcess::operator=(LaunchedProcess&&) noexcept = default;
LaunchedProcess::~LaunchedProcess() = default;

OsResult<LaunchedProcess> LaunchedProcess::launch_elevated(std::string_view executable,
                                                           std::span<const std::string> arguments) {
  if (auto counted = sim::count_elevation(); !counted) return std::unexpected(counted.error());
  if (helper_fault() == "declined") return std::unexpected(os_error(kErrorCancelled));
  std::string program(executable);
  std::vector<std::string> owned{program};
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Like an elevated process on Windows, the helper shares no standard stream with its parent
  // (the parent's standard output is the host's channel).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0)
    return std::unexpected(os_error(failed == ENOENT ? kErrorFileNotFound : kErrorAccessDenied));
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  return LaunchedProcess(std::move(impl));
}

std::uint32_t LaunchedProcess::id() const {
  return static_cast<std::uint32_t>(impl_->pid);
}

bool LaunchedProcess::has_exited(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!impl_->exited) {
    int status = 0;
    pid_t got = ::waitpid(impl_->pid, &status, WNOHANG);
    if (got == impl_->pid || (got < 0 && errno != EINTR)) {
      impl_->exited = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(wait, std::chrono::milliseconds(10)));
  }
  return impl_->exited;
}

OsResult<void> LaunchedProcess::terminate() {
  // Not reaped yet, so the id is still this child's, even when it has just ended.
  if (impl_->exited || ::kill(impl_->pid, SIGKILL) == 0) return {};
  return std::unexpected(os_error(kErrorAccessDenied));
}

// ---- PipeConnection --------------------------------------------------------------------------

struct PipeConnection::Impl {
  int fd = -1;
  bool helper_side = false;  // opened with connect(): the end the helper writes its lines to
  bool wrote = false;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

PipeConnection::PipeConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeConnection::PipeConnection(PipeConnection&&) noexcept = default;
PipeConnection& PipeConnection::operator=(PipeConnection&&) noexcept = default;
PipeConnection::~PipeConnection() = default;

OsResult<PipeConnection> PipeConnection::connect(std::string_view name) {
  if (auto delay = helper_connect_delay(); delay.count() > 0) std::this_thread::sleep_for(delay);
  if (helper_fault() == "neverConnects") return std::unexpected(os_error(kErrorFileNotFound));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.empty() || name.size() >= sizeof address.sun_path || name.find('\0') != std::string_view::npos)
    return std::unexpected(os_error(kErrorInvalidParameter));
  std::copy(name.begin(), name.end(), address.sun_path);
  auto impl = std::make_unique<Impl>();
  impl->helper_side = true;
  impl->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->fd < 0) return std::unexpected(os_error(kErrorAccessDenied));
  if (::connect(impl->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(os_error(errno == EACCES ? kErrorAccessDenied : kErrorFileNotFound));
  return PipeConnection(std::move(impl));
}

OsResult<std::size_t> PipeConnection::read(std::span<char> buffer, std::chrono::milliseconds limit) {
  pollfd waiting{impl_->fd, POLLIN, 0};
  for (;;) {
    int ready = ::poll(&waiting, 1, static_cast<int>(std::min<std::int64_t>(limit.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(broken_pipe());
    if (ready == 0) return std::unexpected(os_error(kErrorSemTimeout));
    break;
  }
  for (;;) {
    auto got = ::recv(impl_->fd, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(broken_pipe());
    return static_cast<std::size_t>(got);
  }
}

OsResult<void> PipeConnection::write_all(std::string_view bytes) {
  if (impl_->helper_side && !impl_->wrote && helper_fault() == "garbageLine")
    bytes = "this is not an event line\n";
  impl_->wrote = true;
  while (!bytes.empty()) {
    auto put = ::send(impl_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return std::unexpected(broken_pipe());
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

OsResult<std::uint32_t> PipeConnection::peer_process_id() {
  return peer_pid(impl_->fd);
}

// ---- PipeServer ------------------------------------------------------------------------------

struct PipeServer::Impl {
  std::filesystem::path folder;
  std::string socket_path;
  int fd = -1;

  ~Impl() {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    if (!socket_path.empty()) std::filesystem::remove(utf8_path(socket_path), ec);
    if (!folder.empty()) std::filesystem::remove(folder, ec);
  }
};

PipeServer::PipeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeServer::PipeServer(PipeServer&&) noexcept = default;
PipeServer& PipeServer::operator=(PipeServer&&) noexcept = default;
PipeServer::~PipeServer() = default;

OsResult<PipeServer> PipeServer::create(std::string_view /*name*/) {
  // The Windows name already carries a random part; here a fresh folder that only this user may
  // enter (mkdtemp makes it 0700) plays the pipe's access list, and bind() fails on any existing
  // socket, so this is always the first and only instance.
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(os_error(kErrorPathNotFound));
  std::string pattern = (base / "quarvel-pipe-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(os_error(kErrorAccessDenied));
  auto impl = std::make_unique<Impl>();
  impl->folder = pattern;
  impl->socket_path = pattern + "/pipe";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (impl->socket_path.size() >= sizeof address.sun_path)
    return std::unexpected(os_error(kErrorInvalidParameter));
  std::copy(impl->socket_path.begin(), impl->socket_path.end(), address.sun_path);
  impl->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->fd < 0) return std::unexpected(os_error(kErrorAccessDenied));
  if (::bind(impl->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    impl->socket_path.clear();
    return std::unexpected(os_error(kErrorAccessDenied));
  }
  if (::listen(impl->fd, 4) != 0) return std::unexpected(os_error(kErrorAccessDenied));
  return PipeServer(std::move(impl));
}

const std::string& PipeServer::name() const {
  return impl_->socket_path;
}

OsResult<PipeConnection> PipeServer::accept_from(LaunchedProcess& peer, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd waiting{impl_->fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, remaining_ms(deadline));
    if (ready < 0 && errno != EINTR) return std::unexpected(broken_pipe());
    if (ready > 0) {
      int fd = ::accept4(impl_->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        auto connection = std::make_unique<PipeConnection::Impl>();
        connection->fd = fd;
        auto pid = peer_pid(fd);
        if (pid && *pid == peer.id()) return PipeConnection(std::move(connection));
        // Someone else: closed unheard (the connection's destructor), and the wait goes on.
        continue;
      }
    }
    if (peer.has_exited(std::chrono::milliseconds(0))) return std::unexpected(broken_pipe());
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(os_error(kErrorSemTimeout));
  }
}

}  // namespace quarvel::platform::os
