#include "platform/os/sim/machine.h"

#include "support/atomic_file.h"
#include "support/env.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quarvel::platform::os::sim {

namespace {

// A description is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxDescriptionBytes = 4 * 1024 * 1024;
constexpr std::uint32_t kErrorInvalidData = 13;

OsError bad_machine(const std::filesystem::path& folder, std::string_view why) {
  return OsError{kErrorInvalidData, fmt::format("simulated machine {}: {}", path_utf8(folder), why)};
}

OsError from_errno(int err) {
  // The few numbers the machine's own files can meet, in Win32 terms.
  switch (err) {
    case ENOENT: return os_error(kErrorFileNotFound);
    case EACCES:
    case EPERM: return os_error(kErrorAccessDenied);
    case ENOSPC:
    case EDQUOT: return os_error(kErrorDiskFull);
    default: return OsError{kErrorInvalidFunction, std::generic_category().message(err)};
  }
}

std::expected<nlohmann::json, OsError> load(const std::filesystem::path& folder) {
  auto file = folder / "machine.json";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    return std::unexpected(bad_machine(folder, "machine.json is not a file"));
  auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxDescriptionBytes)
    return std::unexpected(bad_machine(folder, "machine.json is too large"));
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return std::unexpected(bad_machine(folder, "machine.json is not a JSON object"));
  return doc;
}

}  // namespace

std::optional<std::filesystem::path> machine_folder() {
  auto value = env::get(std::string(kMachineVariable).c_str());
  if (!value || value->empty()) return std::nullopt;
  return utf8_path(*value);
}

std::expected<MachineLock, OsError> MachineLock::take(const std::filesystem::path& folder, LockMode mode) {
  auto path = folder / "machine.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(from_errno(errno));
  while (::flock(fd, mode == LockMode::Shared ? LOCK_SH : LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return std::unexpected(from_errno(err));
  }
  return MachineLock(fd);
}

MachineLock::MachineLock(MachineLock&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

MachineLock::~MachineLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

std::expected<nlohmann::json, OsError> read_machine() {
  auto folder = machine_folder();
  if (!folder) return nlohmann::json::object();
  auto lock = MachineLock::take(*folder, LockMode::Shared);
  if (!lock) return std::unexpected(lock.error());
  return load(*folder);
}

std::expected<void, OsError> change_machine(
    const std::function<std::expected<bool, OsError>(nlohmann::json&)>& change) {
  auto folder = machine_folder();
  if (!folder) return std::unexpected(os_error(kErrorFileNotFound));
  auto lock = MachineLock::take(*folder, LockMode::Exclusive);
  if (!lock) return std::unexpected(lock.error());
  auto doc = load(*folder);
  if (!doc) return std::unexpected(doc.error());
  auto changed = change(*doc);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return {};
  if (auto saved = write_file_atomic(*folder / "machine.json", doc->dump(2) + "\n"); !saved)
    return std::unexpected(from_errno(saved.error().value()));
  return {};
}

std::optional<OsError> fault(const nlohmann::json& machine, std::string_view group, std::string_view key) {
  auto faults = machine.find("faults");
  if (faults == machine.end() || !faults->is_object()) return std::nullopt;
  auto in_group = faults->find(group);
  if (in_group == faults->end() || !in_group->is_object()) return std::nullopt;
  auto number = in_group->find(key);
  if (number == in_group->end() || !number->is_number_unsigned()) return std::nullopt;
  return os_error(number->get<std::uint32_t>());
}

std::optional<std::string> fault_text(const nlohmann::json& machine, std::string_view name) {
  auto faults = machine.find("faults");
  if (faults == machine.end() || !faults->is_object()) return std::nullopt;
  auto text = faults->find(name);
  if (text == faults->end() || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

namespace {

std::expected<void, OsError> count_in(std::string_view name) {
  auto folder = machine_folder();
  if (!folder) return {};
  auto lock = MachineLock::take(*folder, LockMode::Exclusive);
  if (!lock) return std::unexpected(lock.error());
  auto file = *folder / name;
  std::uint64_t count = 0;
  {
    std::ifstream in(file);
    in >> count;  // a missing or unreadable file counts from 0
  }
  if (auto saved = write_file_atomic(file, std::to_string(count + 1) + "\n"); !saved)
    return std::unexpected(from_errno(saved.error().value()));
  return {};
}

}  // namespace

std::expected<void, OsError> count_enumeration() {
  return count_in("enumerations");
}

std::expected<void, OsError> count_elevation() {
  return count_in("elevations");
}

std::expected<void, OsError> record_device_operation(std::string_view operation, std::string_view path) {
  auto folder = machine_folder();
  if (!folder) return {};
  auto lock = MachineLock::take(*folder, LockMode::Exclusive);
  if (!lock) return std::unexpected(lock.error());
  int fd =
      ::open((*folder / "devices.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(from_errno(errno));
  auto line = fmt::format("{} {} {}\n", ::getpid(), operation, path);
  std::string_view left = line;
  while (!left.empty()) {
    auto n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(from_errno(err));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace quarvel::platform::os::sim
