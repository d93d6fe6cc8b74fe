// The simulated machine behind the sim backend: a folder named by QUARVEL_SIM_MACHINE holding
// machine.json (disks, partitions, volumes, CIM-value overrides, fault switches), the disks'
// image files and the mounted volumes' folders. The format is described in the README.
//
// Several processes may share one machine (the elevated helper is a second process), so every
// read takes a shared lock and every change an exclusive one on the file "machine.lock", and
// machine.json is replaced whole, never edited in place.
#pragma once

#include "platform/os/os.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace quarvel::platform::os::sim {

// A descriptor closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

inline constexpr std::string_view kMachineVariable = "QUARVEL_SIM_MACHINE";

// The machine folder; none when the variable is unset or empty (a machine without disks).
std::optional<std::filesystem::path> machine_folder();

enum class LockMode : std::uint8_t { Shared, Exclusive };

// flock() on <folder>/machine.lock for the life of the object.
class MachineLock {
 public:
  static std::expected<MachineLock, OsError> take(const std::filesystem::path& folder, LockMode mode);
  MachineLock(MachineLock&& other) noexcept;
  MachineLock& operator=(MachineLock&&) = delete;
  ~MachineLock();

 private:
  explicit MachineLock(int fd) : fd_(fd) {}
  int fd_;
};

// The description as read under a shared lock; the empty machine when there is no folder.
std::expected<nlohmann::json, OsError> read_machine();
// The same, with the number of the description read: it moves whenever machine.json changed.
// A description is read again only then.
std::expected<std::pair<nlohmann::json, std::uint64_t>, OsError> read_machine_generation();

// Reads the description under an exclusive lock, lets `change` edit it and writes it back when
// `change` answers true. The error of `change` (a Win32 number) is passed on unchanged.
std::expected<void, OsError> change_machine(
    const std::function<std::expected<bool, OsError>(nlohmann::json&)>& change);

// The fault switch "faults"/<group>/<key> as a Win32 error, when it is set.
std::optional<OsError> fault(const nlohmann::json& machine, std::string_view group, std::string_view key);
// The fault switch "faults"/<name> as a text, when it is set (the WMI client's description).
std::optional<std::string> fault_text(const nlohmann::json& machine, std::string_view name);

// Adds one to the enumeration counter (the file "enumerations": a decimal number).
std::expected<void, OsError> count_enumeration();
// Adds one to the counter of elevated launches (the file "elevations").
std::expected<void, OsError> count_elevation();
// Appends "<process id> <operation> <device path>" to the file "devices.log", so tests can tell
// in what order a process locked, wrote, flushed, rescanned and let go of a device.
std::expected<void, OsError> record_device_operation(std::string_view operation, std::string_view path);

}  // namespace quarvel::platform::os::sim
