#include "platform/os/sim/machine.h"

#include "support/atomic_file.h"
#include "support/env.h"
#include "support/utf8.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvel::platform::os::sim {

namespace {

// A description is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxDescriptionBytes = 4 * 1024 * 1024;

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

// What tells one machine.json from another: the file is replaced whole on every change, and the
// cache keeps the file it read open, so its inode number cannot pass to a newer file meanwhile;
// the times and size catch a file edited in place, unless it was edited again within the clock
// tick of its last change (see read_machine_generation).
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FileStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

FileStamp stamp_of(const struct stat& info) {
  return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

struct Loaded {
  nlohmann::json doc;
  Descriptor fd{-1};  // the file read, kept open
  FileStamp stamp;
  std::string text;
  timespec read_at{};  // when the text was read (the file system's clock)
};

timespec now() {
  timespec at{};
  ::clock_gettime(CLOCK_REALTIME, &at);
  return at;
}

// The text of the file, at most kMaxDescriptionBytes of it.
std::string read_text(int fd) {
  std::string text;
  char buffer[16384];
  for (;;) {
    auto n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() + static_cast<std::size_t>(n) > kMaxDescriptionBytes) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::expected<Loaded, OsError> load(const std::filesystem::path& folder) {
  auto file = folder / "machine.json";
  // Never waits: a FIFO in its place is no description.
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (fd.get() < 0) {
    // A file that cannot be opened reads as empty text.
    std::error_code ec;
    return std::unexpected(bad_machine(folder, std::filesystem::is_regular_file(file, ec)
                                                   ? "machine.json is not a JSON object"
                                                   : "machine.json is not a file"));
  }
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::unexpected(bad_machine(folder, "machine.json is not a file"));
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxDescriptionBytes)
    return std::unexpected(bad_machine(folder, "machine.json is too large"));
  Loaded loaded{{}, std::move(fd), stamp_of(info), {}, now()};
  loaded.text = read_text(loaded.fd.get());
  loaded.doc = nlohmann::json::parse(loaded.text, nullptr, false);
  if (loaded.doc.is_discarded() || !loaded.doc.is_object())
    return std::unexpected(bad_machine(folder, "machine.json is not a JSON object"));
  return loaded;
}

// The last description read, kept until machine.json changes: reading and parsing it for every
// file a copy opens cost more than writing the file.
struct DescriptionCache {
  std::mutex mutex;
  std::filesystem::path folder;
  Loaded loaded;
  std::uint64_t generation = 0;
};

DescriptionCache& description_cache() {
  static DescriptionCache cache;
  return cache;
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

std::expected<std::pair<nlohmann::json, std::uint64_t>, OsError> read_machine_generation() {
  auto folder = machine_folder();
  if (!folder) return std::pair{nlohmann::json::object(), std::uint64_t{0}};
  auto& cache = description_cache();
  std::lock_guard guard(cache.mutex);
  struct stat info {};
  if (cache.loaded.fd.get() >= 0 && cache.folder == *folder &&
      ::stat((*folder / "machine.json").c_str(), &info) == 0 && stamp_of(info) == cache.loaded.stamp) {
    // A file changed less than a few clock ticks before it was read may have been edited in
    // place since, keeping its size and times: its text tells. Once the text was found the
    // same well after the change, the times alone do.
    constexpr time_t kTickMargin = 2;
    if (info.st_mtim.tv_sec + kTickMargin < cache.loaded.read_at.tv_sec)
      return std::pair{cache.loaded.doc, cache.generation};
    auto checked_at = now();
    if (read_text(cache.loaded.fd.get()) == cache.loaded.text) {
      cache.loaded.read_at = checked_at;
      return std::pair{cache.loaded.doc, cache.generation};
    }
  }
  auto lock = MachineLock::take(*folder, LockMode::Shared);
  if (!lock) return std::unexpected(lock.error());
  auto loaded = load(*folder);
  if (!loaded) return std::unexpected(loaded.error());
  cache.folder = *folder;
  cache.loaded = std::move(*loaded);
  return std::pair{cache.loaded.doc, ++cache.generation};
}

std::expected<nlohmann::json, OsError> read_machine() {
  auto read = read_machine_generation();
  if (!read) return std::unexpected(read.error());
  return std::move(read->first);
}

std::expected<void, OsError> change_machine(
    const std::function<std::expected<bool, OsError>(nlohmann::json&)>& change) {
  auto folder = machine_folder();
  if (!folder) return std::unexpected(os_error(kErrorFileNotFound));
  auto lock = MachineLock::take(*folder, LockMode::Exclusive);
  if (!lock) return std::unexpected(lock.error());
  auto loaded = load(*folder);
  if (!loaded) return std::unexpected(loaded.error());
  auto* doc = &loaded->doc;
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
