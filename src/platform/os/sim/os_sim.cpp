// The OS primitives over the simulated machine (see machine.h and the README).
#include "platform/os/os.h"
#include "platform/os/sim/machine.h"

#include "support/ascii_case.h"
#include "support/utf8.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvel::platform::os {

using nlohmann::json;

namespace {

// The one namespace connect accepts, compared without regard to ASCII case, so
// "root\microsoft\windows\storage" passes too.
constexpr std::string_view kStorageNamespace = "ROOT\\Microsoft\\Windows\\Storage";

// One row of the table os_error searches by number; the text points at a string literal, so the
// table needs no storage of its own.
struct Message {
  std::uint32_t code;
  std::string_view text;
};
// The system's messages for the numbers the simulated machine produces or its tests switch on.
constexpr std::array kMessages = {
    Message{kErrorInvalidFunction, "Incorrect function."},
    Message{kErrorFileNotFound, "The system cannot find the file specified."},
    Message{kErrorPathNotFound, "The system cannot find the path specified."},
    Message{kErrorAccessDenied, "Access is denied."},
    Message{kErrorInvalidHandle, "The handle is invalid."},
    Message{kErrorInvalidData, "The data is invalid."},
    Message{kErrorInvalidDrive, "The system cannot find the drive specified."},
    Message{kErrorWriteProtect, "The media is write protected."},
    Message{kErrorNotReady, "The device is not ready."},
    Message{kErrorCrc, "Data error (cyclic redundancy check)."},
    Message{kErrorSharingViolation,
            "The process cannot access the file because it is being used by another process."},
    Message{kErrorHandleEof, "Reached the end of the file."},
    Message{kErrorHandleDiskFull, "The disk is full."},
    Message{kErrorInvalidParameter, "The parameter is incorrect."},
    Message{kErrorBrokenPipe, "The pipe has been ended."},
    Message{kErrorDiskFull, "There is not enough space on the disk."},
    Message{kErrorSemTimeout, "The semaphore timeout period has expired."},
    Message{kErrorAlreadyExists, "Cannot create a file when that file already exists."},
    Message{kErrorFileTooLarge, "The file size exceeds the limit allowed and cannot be saved."},
    Message{kErrorIoDevice, "The request could not be performed because of an I/O device error."},
    Message{kErrorDeviceNotConnected, "The device is not connected."},
    Message{kErrorCancelled, "The operation was canceled by the user."},
    Message{kErrorRequestAborted, "The request was aborted."},
};

// Hands back a shared static null for a missing key or a non-object, so lookups can be chained, as
// in member(member(machine, "faults"), "queries"), without checking each level; a found value is a
// reference into `object` and lives only as long as it does.
const json& member(const json& object, std::string_view key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

// Entries that are not objects are skipped silently, so an index into the result need not match
// the index in the JSON array. The pointers point into `object` and must not outlive it or survive
// a change to it.
std::vector<const json*> items(const json& object, std::string_view key) {
  std::vector<const json*> out;
  const auto& list = member(object, key);
  if (list.is_array())
    for (const auto& item : list)
      if (item.is_object()) out.push_back(&item);
  return out;
}

// Only a non-negative integer counts: nlohmann stores those as unsigned, so -1, 2.5 or "7" all
// give `fallback`.
std::uint64_t number_or(const json& value, std::uint64_t fallback) {
  return value.is_number_unsigned() ? value.get<std::uint64_t>() : fallback;
}

// Only a JSON true is set; the text "true" or the number 1 reads as unset.
bool flag(const json& value) {
  return value.is_boolean() && value.get<bool>();
}

// Any non-text value, a number included, becomes a CIM null rather than being converted to text.
CimValue text_or_null(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return CimNull{};
}

// Arrays and objects keep only their kind (CimArray, CimObject) and lose their content; the
// default branch covers the remaining JSON value types, such as discarded or binary values.
CimValue to_cim(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return CimNull{};
    case json::value_t::boolean: return value.get<bool>();
    case json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case json::value_t::number_integer: return value.get<std::int64_t>();
    case json::value_t::number_float: return value.get<double>();
    case json::value_t::string: return value.get<std::string>();
    case json::value_t::array: return CimArray{};
    case json::value_t::object: return CimObject{};
    default: return CimEmpty{};
  }
}

// Takes either a number as it stands or a bus name matched without regard to case, so "sd" and
// "SD" both give 12; an unknown name or any other JSON type gives 0.
std::uint64_t bus_code(const json& bus) {
  if (bus.is_number_unsigned()) return bus.get<std::uint64_t>();
  if (!bus.is_string()) return 0;
  constexpr std::array<std::pair<std::string_view, std::uint64_t>, 5> kCodes = {
      {{"USB", 7}, {"SATA", 11}, {"SD", 12}, {"MMC", 13}, {"NVMe", 17}}};
  for (const auto& [name, code] : kCodes)
    if (ascii_iequals(name, bus.get<std::string>())) return code;
  return 0;
}

// An ejected disk reports 0 even when "size" is set; otherwise an explicit "size" wins over the
// image file's length, and a disk whose image is named but missing reports 0.
std::uint64_t disk_size(const std::filesystem::path& folder, const json& disk) {
  if (flag(member(disk, "ejected"))) return 0;  // a reader without its card
  const auto& size = member(disk, "size");
  if (size.is_number_unsigned()) return size.get<std::uint64_t>();
  const auto& image = member(disk, "image");
  if (!image.is_string()) return 0;
  std::error_code ec;
  auto bytes = std::filesystem::file_size(folder / utf8_path(image.get<std::string>()), ec);
  return ec ? 0 : bytes;
}

// The requested properties of one object: its natural values, then the description's "cim"
// overrides (which may also add a property the natural values lack).
CimRow make_row(std::span<const std::string_view> properties, const std::vector<CimProperty>& natural,
                const json& object) {
  // An absent or non-object "cim" member makes every property fall through to its natural value.
  const auto& overrides = member(object, "cim");
  CimRow row;
  for (auto name : properties) {
    const auto& over = member(overrides, name);
    // The contains test is needed because member gives null both for a missing key and for an
    // explicit null: with it, "cim": {"Size": null} yields a CIM null instead of the natural size.
    if (overrides.is_object() && overrides.contains(name)) {
      row.push_back({std::string(name), to_cim(over)});
      continue;
    }
    // A requested property with neither an override nor a natural value becomes a CIM null rather
    // than being left out, so every row has exactly the requested properties in the requested
    // order.
    auto found =
        std::find_if(natural.begin(), natural.end(), [&](const CimProperty& p) { return p.name == name; });
    row.push_back({std::string(name), found == natural.end() ? CimValue{CimNull{}} : found->value});
  }
  return row;
}

// An unknown class gives an empty list, not an error; query has already refused malformed queries
// by then.
std::vector<CimRow> rows_of(std::string_view wmi_class, std::span<const std::string_view> properties,
                            const std::filesystem::path& folder, const json& machine) {
  std::vector<CimRow> rows;
  auto disks = items(machine, "disks");
  if (wmi_class == "MSFT_Disk") {
    // Ejected disks still get a row here, with Size 0, while the partition and volume branches
    // below skip them.
    for (const auto* disk : disks) {
      rows.push_back(make_row(properties,
                              {{"Number", number_or(member(*disk, "number"), 0)},
                               {"FriendlyName", text_or_null(member(*disk, "model"))},
                               {"SerialNumber", text_or_null(member(*disk, "serial"))},
                               {"Size", disk_size(folder, *disk)},
                               {"BusType", bus_code(member(*disk, "bus"))},
                               {"BootFromDisk", flag(member(*disk, "boot"))},
                               {"IsSystem", flag(member(*disk, "system"))}},
                              *disk));
    }
  } else if (wmi_class == "MSFT_Partition") {
    for (const auto* disk : disks) {
      if (flag(member(*disk, "ejected"))) continue;
      // Counts only object entries of "partitions", so a partition without "number" gets its
      // 1-based place among them: the second object entry defaults to PartitionNumber 2.
      std::uint64_t position = 0;
      for (const auto* part : items(*disk, "partitions")) {
        ++position;
        rows.push_back(make_row(properties,
                                {{"DiskNumber", number_or(member(*disk, "number"), 0)},
                                 {"PartitionNumber", number_or(member(*part, "number"), position)},
                                 {"Size", number_or(member(*part, "size"), 0)},
                                 {"Offset", number_or(member(*part, "offset"), 0)},
                                 {"DriveLetter", text_or_null(member(*part, "letter"))}},
                                *part));
      }
    }
  } else if (wmi_class == "MSFT_Volume") {
    // Shared by the three sources of volumes below, so each produces a row with the same natural
    // properties and its own "cim" overrides.
    auto volume_row = [&](const json& letter, const json& volume) {
      rows.push_back(make_row(properties,
                              {{"DriveLetter", text_or_null(letter)},
                               {"FileSystem", text_or_null(member(volume, "fs"))},
                               {"FileSystemLabel", text_or_null(member(volume, "label"))}},
                              volume));
    };
    // Rows come in a fixed order: volumes of partitions disk by disk, then the top-level "volumes"
    // rows, then boards in boot mode.
    for (const auto* disk : disks) {
      if (flag(member(*disk, "ejected"))) continue;
      for (const auto* part : items(*disk, "partitions"))
        if (member(*part, "volume").is_object()) volume_row(member(*part, "letter"), member(*part, "volume"));
    }
    for (const auto* volume : items(machine, "volumes")) volume_row(member(*volume, "letter"), *volume);
    // A board in its boot mode shows its boot volume.
    for (const auto* board : items(machine, "boards")) {
      // A board without a text "letter" is out of its boot mode and contributes no volume.
      if (!member(*board, "letter").is_string()) continue;
      // A board's volume is built on the spot; as it has no "cim" member, its row has no
      // overrides.
      json volume = {
          {"fs", "FAT"},
          {"label", member(*board, "label").is_string() ? member(*board, "label") : json("RPI-RP2")}};
      volume_row(member(*board, "letter"), volume);
    }
  }
  return rows;
}

// What a device path names on the machine: a whole disk, or the byte range of a lettered
// partition.
struct Target {
  // The "number" of the disk, or 0 for a lettered partition's disk that has none.
  std::uint64_t disk_number = 0;
  std::filesystem::path image;  // empty: the disk has no contents file
  // Where the target starts inside the image file: 0 for a whole disk, the partition's "offset"
  // for a volume.
  std::uint64_t base = 0;
  // The readable length from base: the disk size (0 when ejected) or the partition's "size"; reads
  // stop and writes fail at it.
  std::uint64_t length = 0;
};

// Accepts one to nine decimal digits after the prefix, so the value fits easily in 64 bits;
// "\\.\PhysicalDrive01" gives 1, while an empty tail or "\\.\PhysicalDrive1a" gives nothing.
std::optional<std::uint64_t> drive_number(std::string_view path) {
  constexpr std::string_view kPrefix = "\\\\.\\PhysicalDrive";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  auto digits = path.substr(kPrefix.size());
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// An empty path stands for "no image", which makes reads give zeros and writes fail with
// kErrorWriteProtect.
std::filesystem::path image_of(const std::filesystem::path& folder, const json& disk) {
  const auto& image = member(disk, "image");
  return image.is_string() ? folder / utf8_path(image.get<std::string>()) : std::filesystem::path{};
}

// Resolves either a whole-disk path or a volume path to a byte range of one disk image; anything
// else, including top-level "volumes" rows and boards, is not found here.
std::optional<Target> resolve(const std::filesystem::path& folder, const json& machine,
                              std::string_view path) {
  auto disks = items(machine, "disks");
  if (auto number = drive_number(path)) {
    // A disk without "number" defaults to the largest 64-bit value, which nine digits can never
    // reach, so such a disk matches no drive path. Ejected disks are matched, with length 0.
    for (const auto* disk : disks)
      if (number_or(member(*disk, "number"), ~std::uint64_t{0}) == *number)
        return Target{*number, image_of(folder, *disk), 0, disk_size(folder, *disk)};
    return std::nullopt;
  }
  // "\\.\E:" (drive letters name volumes whatever their case)
  if (path.size() == 6 && path.starts_with("\\\\.\\") && path[5] == ':') {
    for (const auto* disk : disks) {
      if (flag(member(*disk, "ejected"))) continue;
      for (const auto* part : items(*disk, "partitions")) {
        const auto& letter = member(*part, "letter");
        if (letter.is_string() && ascii_iequals(letter.get<std::string>(), path.substr(4, 1)))
          return Target{number_or(member(*disk, "number"), 0), image_of(folder, *disk),
                        number_or(member(*part, "offset"), 0), number_or(member(*part, "size"), 0)};
      }
    }
  }
  return std::nullopt;
}

// Turns a failure to read the description into text, because the WMI functions report their
// failures as the client's description rather than as an OsError.
std::expected<json, std::string> machine_for_wmi() {
  auto machine = sim::read_machine();
  if (!machine) return std::unexpected(machine.error().text());
  return std::move(*machine);
}

}  // namespace

// Linear search of kMessages; a number that is not listed gets "Unknown error." but keeps its
// code.
OsError os_error(std::uint32_t code) {
  auto found =
      std::find_if(kMessages.begin(), kMessages.end(), [&](const Message& m) { return m.code == code; });
  return OsError{code, std::string(found == kMessages.end() ? "Unknown error." : found->text)};
}

// ---- WMI -------------------------------------------------------------------------------------

struct WmiConnection::Impl {};

// Reads the description first, so a malformed machine.json already fails here; with no machine
// folder the description is empty and this succeeds.
std::expected<void, std::string> com_initialize() {
  auto machine = machine_for_wmi();
  if (!machine) return std::unexpected(machine.error());
  if (auto text = sim::fault_text(*machine, "comInit")) return std::unexpected(*text);
  return {};
}

// The special members are defined here, where Impl is complete, as unique_ptr requires to destroy
// it.
WmiConnection::WmiConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WmiConnection::WmiConnection(WmiConnection&&) noexcept = default;
WmiConnection& WmiConnection::operator=(WmiConnection&&) noexcept = default;
WmiConnection::~WmiConnection() = default;

// The "wmiConnect" switch is checked before the namespace, so it fails every connection, even one
// to a wrong namespace.
std::expected<WmiConnection, std::string> WmiConnection::connect(std::string_view wmi_namespace) {
  auto machine = machine_for_wmi();
  if (!machine) return std::unexpected(machine.error());
  if (auto text = sim::fault_text(*machine, "wmiConnect")) return std::unexpected(*text);
  if (!ascii_iequals(wmi_namespace, kStorageNamespace))
    return std::unexpected("Invalid namespace (0x8004100e)");
  return WmiConnection(std::make_unique<Impl>());
}

// Reads the description afresh for each query, so changes to machine.json between queries show in
// the next rows.
std::expected<std::vector<CimRow>, std::string> WmiConnection::query(
    std::string_view wql, std::span<const std::string_view> properties) {
  // Only "SELECT <the properties> FROM <class>" is understood, spelled exactly so.
  auto from = wql.find(" FROM ");
  // The class is everything after the first " FROM ", so "SELECT Size FROM MSFT_Disk WHERE x"
  // takes "MSFT_Disk WHERE x" as its class and then fails the comparison below.
  std::string_view wmi_class = from == std::string_view::npos ? std::string_view{} : wql.substr(from + 6);
  // Rebuilds the only accepted spelling from the properties: {"Number", "Size"} with MSFT_Disk
  // gives "SELECT Number,Size FROM MSFT_Disk", with no space after the comma; lower-case keywords
  // or extra spaces are refused.
  std::string expected = "SELECT ";
  for (std::size_t i = 0; i < properties.size(); ++i) {
    if (i > 0) expected += ',';
    expected += properties[i];
  }
  expected += " FROM " + std::string(wmi_class);
  if (wmi_class.empty() || wql != expected) return std::unexpected("Invalid query (0x80041017)");

  // The count is taken before the description is read and before any fault switch, so a disk query
  // that then fails still counts as an enumeration.
  if (wmi_class == "MSFT_Disk") {
    if (auto counted = sim::count_enumeration(); !counted) return std::unexpected(counted.error().text());
  }
  auto machine = machine_for_wmi();
  if (!machine) return std::unexpected(machine.error());
  // "slowQueryMs" delays each query, capped at 60000 ms so a large value cannot stall a test for
  // longer.
  const auto& slow = member(member(*machine, "faults"), "slowQueryMs");
  if (slow.is_number_unsigned())
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::min<std::uint64_t>(slow.get<std::uint64_t>(), 60000)));
  // "faults"/"queries"/<class> as text makes that class's query fail with exactly that
  // description.
  const auto& failing = member(member(member(*machine, "faults"), "queries"), wmi_class);
  if (failing.is_string()) return std::unexpected(failing.get<std::string>());
  auto folder = sim::machine_folder();
  // A description read without a machine folder is the empty object, so there are no disks whose
  // images the empty path would have to locate.
  return rows_of(wmi_class, properties, folder.value_or(std::filesystem::path{}), *machine);
}

// ---- Devices ---------------------------------------------------------------------------------

namespace {

// The operation names that devices.log records for each control request.
std::string_view control_name(DeviceControl request) {
  switch (request) {
    case DeviceControl::EjectMedia: return "eject";
    case DeviceControl::UpdateProperties: return "rescan";
    case DeviceControl::LockVolume: return "lock";
    case DeviceControl::DismountVolume: return "dismount";
  }
  // Only reached for a value outside the enumerators.
  return "control";
}

}  // namespace

struct DeviceHandle::Impl {
  std::string path;
  DeviceAccess access;
  Target target;
  int fd = -1;  // the disk's image file, when it has one
  std::uint64_t position = 0;
  // Set only from string literals ("open", "read", the control names), which live for the whole
  // program.
  std::string_view last_recorded;  // a run of reads or of writes is recorded once

  // Closes the image, then logs "close"; a successful open has already logged "open", so every
  // opened handle logs its close.
  ~Impl() {
    if (fd >= 0) ::close(fd);
    // Nothing to tell a destructor's caller if this cannot be recorded.
    if (!last_recorded.empty()) (void)sim::record_device_operation("close", path);
  }

  // A run of reads or writes is logged once: open, read, read, write, read logs "open", "read",
  // "write", "read". Seeks are not logged, so they do not break a run; every other operation is
  // logged each time.
  OsResult<void> record(std::string_view operation) {
    if (operation == last_recorded && (operation == "read" || operation == "write")) return {};
    last_recorded = operation;
    return sim::record_device_operation(operation, path);
  }
};

DeviceHandle::DeviceHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DeviceHandle::DeviceHandle(DeviceHandle&&) noexcept = default;
DeviceHandle& DeviceHandle::operator=(DeviceHandle&&) noexcept = default;
DeviceHandle::~DeviceHandle() = default;

// Steps run in a fixed order: the folder, the description, the "open" fault switch, the path's
// target, then the image file, so a switched-on fault wins over a path that would not resolve.
OsResult<DeviceHandle> DeviceHandle::open(std::string_view path, DeviceAccess access) {
  auto folder = sim::machine_folder();
  if (!folder) return std::unexpected(os_error(kErrorFileNotFound));
  auto machine = sim::read_machine();
  if (!machine) return std::unexpected(machine.error());
  // The switch is keyed by the path exactly as given, e.g. "faults"/"open"/"\\.\PhysicalDrive1".
  if (auto failure = sim::fault(*machine, "open", path)) return std::unexpected(*failure);
  auto target = resolve(*folder, *machine, path);
  if (!target) return std::unexpected(os_error(kErrorFileNotFound));
  auto impl = std::make_unique<Impl>(Impl{std::string(path), access, *target, -1, 0, {}});
  if (!target->image.empty()) {
    // Opening for writing creates a missing image file; opening for reading leaves it missing, and
    // the handle then reads zeros.
    int flags = (access == DeviceAccess::ReadWrite ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW;
    impl->fd = ::open(target->image.c_str(), flags, 0644);
    // A missing image is not an error here; any other failure to open it reports access denied
    // whatever the host's reason.
    if (impl->fd < 0 && errno != ENOENT) return std::unexpected(os_error(kErrorAccessDenied));
  }
  // Logged only after the image opened, so a failed open leaves no "open" line.
  if (auto recorded = impl->record("open"); !recorded) return std::unexpected(recorded.error());
  return DeviceHandle(std::move(impl));
}

// The offset is not checked against the length: a position past the end makes reads return 0 and
// writes fail with kErrorDiskFull.
OsResult<void> DeviceHandle::seek(std::uint64_t offset) {
  auto machine = sim::read_machine();
  if (!machine) return std::unexpected(machine.error());
  if (auto failure = sim::fault(*machine, "seek", impl_->path)) return std::unexpected(*failure);
  impl_->position = offset;
  return {};
}

// The fault switch is checked before the read is logged, so a failing read leaves no "read" line.
OsResult<std::size_t> DeviceHandle::read(std::span<std::byte> buffer) {
  auto machine = sim::read_machine();
  if (!machine) return std::unexpected(machine.error());
  if (auto failure = sim::fault(*machine, "read", impl_->path)) return std::unexpected(*failure);
  if (auto recorded = impl_->record("read"); !recorded) return std::unexpected(recorded.error());
  auto& t = impl_->target;
  // At or past the end of the target the read returns 0, the end-of-device answer.
  if (impl_->position >= t.length) return 0;
  // Clipped to the target: length 1000, position 900 and a 512-byte buffer give n = 100.
  auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), t.length - impl_->position));
  std::size_t got = 0;
  if (impl_->fd >= 0) {
    while (got < n) {
      // The image offset adds the partition's base, so a read through "\\.\E:" lands inside its
      // disk's image.
      auto r = ::pread(impl_->fd, buffer.data() + got, n - got,
                       static_cast<off_t>(t.base + impl_->position + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(os_error(kErrorIoDevice));
      // A short image ends the loop; the rest of n is zero-filled below rather than reported
      // short.
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
  }
  // Bytes past the end of the image file read as zeros, like a freshly wiped disk.
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(got),
            buffer.begin() + static_cast<std::ptrdiff_t>(n), std::byte{0});
  // Advances by the full n, zero-filled bytes included, matching the count returned.
  impl_->position += n;
  return n;
}

// The access check comes before the description is read and before the fault switch, so writing
// through a read-only handle gives access denied whatever the switches say.
OsResult<std::size_t> DeviceHandle::write(std::span<const std::byte> bytes) {
  if (impl_->access != DeviceAccess::ReadWrite) return std::unexpected(os_error(kErrorAccessDenied));
  auto machine = sim::read_machine();
  if (!machine) return std::unexpected(machine.error());
  if (auto failure = sim::fault(*machine, "write", impl_->path)) return std::unexpected(*failure);
  // A disk with no image file cannot be written.
  if (impl_->fd < 0) return std::unexpected(os_error(kErrorWriteProtect));
  if (auto recorded = impl_->record("write"); !recorded) return std::unexpected(recorded.error());
  auto& t = impl_->target;
  // At or past the end, a write fails; a write that crosses the end is clipped: length 1000,
  // position 900 and 512 bytes write and return 100.
  if (impl_->position >= t.length) return std::unexpected(os_error(kErrorDiskFull));
  auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), t.length - impl_->position));
  std::size_t put = 0;
  while (put < n) {
    auto w =
        ::pwrite(impl_->fd, bytes.data() + put, n - put, static_cast<off_t>(t.base + impl_->position + put));
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a device error, so the loop cannot spin without progress.
    if (w <= 0) return std::unexpected(os_error(kErrorIoDevice));
    put += static_cast<std::size_t>(w);
  }
  impl_->position += n;
  // The elevated helper dies in the middle of its work: right after its first write to a disk.
  if (drive_number(impl_->path) && sim::fault_text(*machine, "helper") == "crashMidJob") std::_Exit(86);
  return n;
}

// No fault switch and no description read; without an image only the log line is written.
OsResult<void> DeviceHandle::flush() {
  if (impl_->fd >= 0 && ::fsync(impl_->fd) != 0) return std::unexpected(os_error(kErrorIoDevice));
  return impl_->record("flush");
}

// The request is logged before its fault switch is checked, so devices.log shows attempted
// requests even when they fail.
OsResult<void> DeviceHandle::control(DeviceControl request) {
  auto machine = sim::read_machine();
  if (!machine) return std::unexpected(machine.error());
  if (auto recorded = impl_->record(control_name(request)); !recorded)
    return std::unexpected(recorded.error());
  switch (request) {
    case DeviceControl::EjectMedia: {
      if (auto failure = sim::fault(*machine, "eject", impl_->path)) return std::unexpected(*failure);
      auto number = impl_->target.disk_number;
      // Marks every disk with the handle's number as ejected; from then on its size reads 0 and
      // its partitions and volumes disappear from queries and letter lookups.
      return sim::change_machine([number](json& doc) -> std::expected<bool, OsError> {
        auto disks = doc.find("disks");
        // No "disks" array: answering false leaves machine.json unwritten.
        if (disks == doc.end() || !disks->is_array()) return false;
        for (auto& disk : *disks)
          if (disk.is_object() && number_or(member(disk, "number"), ~std::uint64_t{0}) == number)
            disk["ejected"] = true;
        // True even when no disk matched, so the description is written back unchanged in that
        // case.
        return true;
      });
    }
    case DeviceControl::UpdateProperties: {
      // "helperDelayMs": the disk takes that long to re-read its table, so the helper works a while.
      const auto& delay = member(member(*machine, "faults"), "helperDelayMs");
      if (delay.is_number_unsigned())
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min<std::uint64_t>(delay.get<std::uint64_t>(), 60000)));
      if (auto failure = sim::fault(*machine, "control", impl_->path)) return std::unexpected(*failure);
      return {};
    }
    case DeviceControl::LockVolume:
    case DeviceControl::DismountVolume:
      if (auto failure = sim::fault(*machine, "control", impl_->path)) return std::unexpected(*failure);
      return {};
  }
  // Reached only for a value outside the enumerators.
  return std::unexpected(os_error(kErrorInvalidFunction));
}

// The "deleteMountPoint" fault switch is checked before the argument's form, keyed by the mount
// point as given.
OsResult<void> delete_volume_mount_point(std::string_view mount_point) {
  auto machine = sim::read_machine();
  if (!machine) return std::unexpected(machine.error());
  if (auto failure = sim::fault(*machine, "deleteMountPoint", mount_point)) return std::unexpected(*failure);
  // Only a bare drive root such as "E:\" is accepted; folder mount points and "E:" without the
  // backslash give kErrorInvalidParameter.
  if (mount_point.size() != 3 || mount_point.substr(1) != ":\\" ||
      !std::isalpha(static_cast<unsigned char>(mount_point[0])))
    return std::unexpected(os_error(kErrorInvalidParameter));
  auto letter = mount_point.substr(0, 1);
  bool found = false;
  // Removes the letter from every matching partition of present disks and every matching "volumes"
  // row, not just the first; boards are not searched, so a board's letter gives
  // kErrorFileNotFound. A failure from the lambda leaves machine.json unwritten.
  auto changed = sim::change_machine([&](json& doc) -> std::expected<bool, OsError> {
    auto drop_letter = [&](json& object) {
      auto it = object.find("letter");
      if (it != object.end() && it->is_string() && ascii_iequals(it->get<std::string>(), letter)) {
        object.erase(it);
        found = true;
      }
    };
    if (auto disks = doc.find("disks"); disks != doc.end() && disks->is_array()) {
      for (auto& disk : *disks) {
        if (!disk.is_object() || flag(member(disk, "ejected"))) continue;
        auto parts = disk.find("partitions");
        if (parts == disk.end() || !parts->is_array()) continue;
        for (auto& part : *parts)
          if (part.is_object()) drop_letter(part);
      }
    }
    if (auto volumes = doc.find("volumes"); volumes != doc.end() && volumes->is_array())
      for (auto& volume : *volumes)
        if (volume.is_object()) drop_letter(volume);
    if (!found) return std::unexpected(os_error(kErrorFileNotFound));
    return true;
  });
  return changed;
}

}  // namespace quarvel::platform::os

// ---- Boards: USB records and boot volumes ------------------------------------------------------
// A board is a USB record ("vid", "pid", "serial") and, while it has a "letter", a boot volume
// whose files live in the folder volumes/<letter>/. A completed image copy makes it reboot: the
// letter goes, the product id becomes "rebootPid" and the volume folder moves to
// flashed/<name>/, where tests find what was written. Switches: "hang" ("present", "writable" or
// "copy") blocks that operation for "hangMs"; "readOnly" refuses creating files;
// "neverReboots" keeps the volume; "vanishesDuringFlush" reboots while the copy is written through.

namespace quarvel::platform::os {

namespace {

// The product id a board takes on reboot when it has no "rebootPid".
constexpr std::uint64_t kDefaultRebootPid = 0x000A;
// How long a "hang" switch blocks when the board has no "hangMs"; hang_if caps any value at 120000
// ms.
constexpr std::uint64_t kDefaultHangMs = 30000;

// A path on a lettered volume, resolved to the host file under <machine folder>/volumes/<letter>/.
struct VolumeFile {
  std::filesystem::path host;           // where the file lives on this machine
  std::filesystem::path root;           // the volume's folder
  std::vector<std::string> components;  // the path below the root
  std::string letter;                   // upper case
  // A copy taken when the path was resolved, so switches such as "readOnly" or "quotaBytes" are
  // read from that description even if machine.json changes later.
  json board;                    // what owns the letter: a board, a partition's "volume" or a "volumes" row
  bool partition = false;        // a card's volume, whose folder appears with its first file
  std::uint64_t generation = 0;  // of the description it was found in
};

// The object that owns a drive letter: a board in boot mode, a lettered partition of a present
// disk, or a further volume row.
std::optional<std::pair<json, bool>> letter_owner(const json& machine, std::string_view letter) {
  // Owners are searched in order boards, partitions of present disks, then "volumes" rows, so a
  // board in boot mode wins a letter shared with a partition. For a partition the owner is its
  // "volume" member, null when it has none.
  auto has_letter = [&](const json& object) {
    const auto& own = member(object, "letter");
    return own.is_string() && ascii_iequals(own.get<std::string>(), letter);
  };
  for (const auto* board : items(machine, "boards"))
    if (has_letter(*board)) return std::pair{*board, false};
  for (const auto* disk : items(machine, "disks")) {
    if (flag(member(*disk, "ejected"))) continue;
    for (const auto* part : items(*disk, "partitions"))
      if (has_letter(*part)) return std::pair{member(*part, "volume"), true};
  }
  for (const auto* volume : items(machine, "volumes"))
    if (has_letter(*volume)) return std::pair{*volume, true};
  return std::nullopt;
}

// "E:\" or "E:\rest": the volume with that letter and the file inside its folder. Components
// are separated by backslashes only; ".", ".." and empty ones (but a final one) are refused.
OsResult<VolumeFile> volume_file(std::string_view path) {
  // The path must begin with a letter, a colon and a backslash; "E:" alone or "1:\" gives
  // kErrorInvalidDrive.
  if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path.substr(1, 2) != ":\\")
    return std::unexpected(os_error(kErrorInvalidDrive));
  auto folder = sim::machine_folder();
  if (!folder) return std::unexpected(os_error(kErrorPathNotFound));
  auto machine = sim::read_machine_generation();
  if (!machine) return std::unexpected(machine.error());
  // Upper-cased so "e:\a" and "E:\a" reach the same folder volumes/E.
  std::string letter(1, ascii_upper(path[0]));
  auto owner = letter_owner(machine->first, letter);
  if (!owner) return std::unexpected(os_error(kErrorPathNotFound));
  VolumeFile file{
      {}, *folder / "volumes" / letter, {}, letter, std::move(owner->first), owner->second, machine->second};
  auto rest = path.substr(3);
  // Forward slashes and NULs are refused, so no component can carry a separator or terminator on
  // the host side.
  if (rest.find('/') != std::string_view::npos || rest.find('\0') != std::string_view::npos)
    return std::unexpected(os_error(kErrorInvalidParameter));
  // "E:\a\b\" gives components a and b; "E:\a\\b" has an empty middle component and is refused;
  // "E:\" gives none and names the volume root itself.
  while (!rest.empty()) {
    auto cut = rest.find('\\');
    auto part = rest.substr(0, cut);
    bool last = cut == std::string_view::npos || cut + 1 == rest.size();
    if (part == "." || part == ".." || (part.empty() && !last))
      return std::unexpected(os_error(kErrorInvalidParameter));
    if (!part.empty()) file.components.emplace_back(part);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  }
  // Built from the checked components only, so the host path stays inside the volume's folder as
  // far as its text goes.
  file.host = file.root;
  for (const auto& part : file.components) file.host /= utf8_path(part);
  return file;
}

// A call that hangs on a volume stays bound to that volume: when it resumes after its board has
// gone (and the letter may name another board by now), it fails as Windows fails a call on a
// vanished volume.
OsResult<void> hang_if(const VolumeFile& file, std::string_view operation) {
  // Only the operation named by the owner's "hang" switch blocks; other operations on the same
  // volume pass at once.
  const auto& hang = member(file.board, "hang");
  if (!hang.is_string() || hang.get<std::string>() != operation) return {};
  auto ms = std::min<std::uint64_t>(number_or(member(file.board, "hangMs"), kDefaultHangMs), 120000);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  // After the wait the letter is looked up again in the current description; the call resumes only
  // if the letter still resolves and its owner has the same "name", with two nameless owners
  // counting as the same.
  auto again = volume_file(fmt::format("{}:\\", file.letter));
  if (!again || member(again->board, "name") != member(file.board, "name"))
    return std::unexpected(os_error(kErrorPathNotFound));
  return {};
}

// The board with this letter reboots out of its boot mode.
OsResult<void> reboot_board(const std::string& letter) {
  // Without a machine folder there is nothing to reboot and this succeeds.
  auto folder = sim::machine_folder();
  if (!folder) return {};
  return sim::change_machine([&](json& doc) -> std::expected<bool, OsError> {
    auto boards = doc.find("boards");
    if (boards == doc.end() || !boards->is_array()) return false;
    // Only the first board holding the letter reboots; answering false when none does leaves
    // machine.json unwritten.
    for (auto& board : *boards) {
      if (!board.is_object()) continue;
      const auto& own = member(board, "letter");
      if (!own.is_string() || !ascii_iequals(own.get<std::string>(), letter)) continue;
      // A board without "name" is filed under its letter, e.g. flashed/E.
      auto name = member(board, "name").is_string() ? board["name"].get<std::string>() : letter;
      // Failures to create, clear or move the folders are ignored through ec; the description is
      // changed regardless.
      std::error_code ec;
      auto flashed = *folder / "flashed" / utf8_path(name);
      std::filesystem::create_directories(flashed.parent_path(), ec);
      // An earlier result with the same name is removed first, so flashed/<name>/ holds only the
      // latest copy.
      std::filesystem::remove_all(flashed, ec);
      std::filesystem::rename(*folder / "volumes" / letter, flashed, ec);
      board.erase("letter");
      board["pid"] = number_or(member(board, "rebootPid"), kDefaultRebootPid);
      return true;
    }
    return false;
  });
}

// Maps host failures on volume files to Win32 numbers; unlike the machine's own mapping, anything
// unlisted becomes kErrorIoDevice.
OsError from_host_errno(int err) {
  switch (err) {
    case ENOENT: return os_error(kErrorFileNotFound);
    case ENOTDIR: return os_error(kErrorPathNotFound);
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP: return os_error(kErrorAccessDenied);  // a link where the volume has none
    case EEXIST: return os_error(kErrorAlreadyExists);
    case ENOSPC:
    case EDQUOT: return os_error(kErrorDiskFull);
    default: return os_error(kErrorIoDevice);
  }
}

}  // namespace

// Lists every board, in boot mode or not, in description order; missing ids fall back to fixed
// defaults and ids are cast to 16 bits.
OsResult<std::vector<UsbDevice>> list_usb_devices() {
  auto machine = sim::read_machine();
  if (!machine) return std::unexpected(machine.error());
  // A single switch, "faults"/"usb"/"list", fails the whole listing.
  if (auto failure = sim::fault(*machine, "usb", "list")) return std::unexpected(*failure);
  std::vector<UsbDevice> out;
  for (const auto* board : items(*machine, "boards")) {
    UsbDevice device{static_cast<std::uint16_t>(number_or(member(*board, "vid"), 0x2E8A)),
                     static_cast<std::uint16_t>(number_or(member(*board, "pid"), 0x0003)), std::nullopt};
    if (member(*board, "serial").is_string()) device.serial = member(*board, "serial").get<std::string>();
    out.push_back(std::move(device));
  }
  return out;
}

// Volume roots and files alike resolve through volume_file, so "E:\" reports the attributes of the
// volume's folder.
OsResult<std::uint32_t> file_attributes(std::string_view path) {
  auto file = volume_file(path);
  if (!file) return std::unexpected(file.error());
  if (auto resumed = hang_if(*file, "present"); !resumed) return std::unexpected(resumed.error());
  std::error_code ec;
  auto status = std::filesystem::symlink_status(file->host, ec);
  // A volume whose folder does not exist yet, such as a card volume before its first file, reports
  // its root as not found.
  if (ec || !std::filesystem::exists(status)) return std::unexpected(os_error(kErrorFileNotFound));
  // A link is what Windows calls a reparse point.
  std::uint32_t link = std::filesystem::is_symlink(status) ? kFileAttributeReparsePoint : 0;
  // For a link the target's type decides the folder bit; a dangling link leaves it unset, so it
  // reports the reparse bit with 0x20.
  if (link != 0) status = std::filesystem::status(file->host, ec);
  return link | (std::filesystem::is_directory(status) ? kFileAttributeDirectory : 0x20u);
}

// No hang switch applies to reading; the file is opened without following a final link and without
// blocking on a FIFO.
OsResult<std::string> read_small_file(std::string_view path, std::size_t max_bytes) {
  auto file = volume_file(path);
  if (!file) return std::unexpected(file.error());
  int fd = ::open(file->host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(from_host_errno(errno));
  std::string out;
  char buffer[4096];
  for (;;) {
    auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(from_host_errno(err));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // The limit is checked after each chunk is appended: with max_bytes 10 an 11-byte file is
    // refused, a 10-byte file returned.
    if (out.size() > max_bytes) {
      ::close(fd);
      return std::unexpected(os_error(kErrorFileTooLarge));
    }
  }
  ::close(fd);
  return out;
}

namespace {

using sim::Descriptor;

// The folder that holds the file, reached one component at a time without following links, so a
// link planted in a volume folder never leads out of it.
OsResult<Descriptor> open_parent(const VolumeFile& file) {
  // A card volume's folder is made on demand, so the first file created on it works; failures are
  // ignored and surface as the open below failing.
  if (file.partition) {
    std::error_code ec;
    std::filesystem::create_directories(file.root, ec);
  }
  // The root is opened following links; only the components below it are opened without.
  Descriptor dir(::open(file.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(os_error(kErrorPathNotFound));
  // Opens every component but the last, which the caller creates, opens or removes relative to the
  // returned folder.
  for (std::size_t i = 0; i + 1 < file.components.size(); ++i) {
    Descriptor next(
        ::openat(dir.get(), file.components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      int err = errno;
      // A missing or non-folder component becomes kErrorPathNotFound; a link met on the way gives
      // its host error through from_host_errno.
      return std::unexpected(err == ENOENT || err == ENOTDIR ? os_error(kErrorPathNotFound)
                                                             : from_host_errno(err));
    }
    dir = std::move(next);
  }
  return dir;
}

// The bytes of the regular files in a volume folder (links are not followed).
std::uint64_t folder_bytes(const std::filesystem::path& root) {
  // An iteration error ends the walk, returning the bytes counted up to it.
  std::uint64_t total = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    // The is_symlink test is needed because is_regular_file follows links: without it a link to a
    // large host file would count towards the quota.
    if (it->is_regular_file(size_ec) && !it->is_symlink(size_ec)) {
      auto size = it->file_size(size_ec);
      if (!size_ec) total += size;
    }
  }
  return total;
}

// The bytes in the folders of volumes with a quota: walked once per description, then kept by
// this process's own writes, truncations and deletions. Walking the folder for every file
// opened made a copy of many files onto such a volume slow beyond use.
struct VolumeUsage {
  // The description generation the count was made in.
  std::uint64_t generation = 0;
  std::uint64_t bytes = 0;
};
// Guards usage_by_root, which writers and deleters of this process share.
std::mutex usage_mutex;
// Keyed by volume root folder; entries are never removed.
std::map<std::filesystem::path, VolumeUsage> usage_by_root;

// The bytes the volume's folder holds, counted afresh when the description changed.
std::uint64_t volume_usage(const VolumeFile& file) {
  // Recounts only when the description generation differs: a count made in generation 3 is reused
  // until a file is resolved in generation 4.
  std::lock_guard guard(usage_mutex);
  auto& usage = usage_by_root[file.root];
  if (usage.generation != file.generation) usage = {file.generation, folder_bytes(file.root)};
  return usage.bytes;
}

// The count as it stands, for a file opened with the count made.
std::uint64_t counted_usage(const std::filesystem::path& root) {
  // A root never counted gives 0, leaving the whole quota as room.
  std::lock_guard guard(usage_mutex);
  auto usage = usage_by_root.find(root);
  return usage == usage_by_root.end() ? 0 : usage->second.bytes;
}

// Keeps the count of a volume being counted: `removed` bytes gone, `added` bytes written.
void note_usage(const std::filesystem::path& root, std::uint64_t removed, std::uint64_t added) {
  std::lock_guard guard(usage_mutex);
  auto usage = usage_by_root.find(root);
  if (usage == usage_by_root.end()) return;
  // Removal is clamped at zero, so removing more than was counted cannot wrap the unsigned count.
  usage->second.bytes -= std::min(removed, usage->second.bytes);
  usage->second.bytes += added;
}

// The volume's "quotaBytes" switch: the bytes its folder may hold.
std::optional<std::uint64_t> quota_of(const VolumeFile& file) {
  // Read from the owner snapshot taken when the path was resolved.
  const auto& quota = member(file.board, "quotaBytes");
  if (!quota.is_number_unsigned()) return std::nullopt;
  return quota.get<std::uint64_t>();
}

// The size of the regular file `name` in `dir`, 0 for anything else.
std::uint64_t regular_size_at(int dir, const std::string& name) {
  // A link, folder or missing name gives 0, so removing or truncating it takes nothing off the
  // count.
  struct stat info {};
  if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

// Removes one file under the volume, without following a final link; folders fail through
// unlinkat's host error.
OsResult<void> delete_file(std::string_view path) {
  auto file = volume_file(path);
  if (!file) return std::unexpected(file.error());
  // The volume root itself cannot be deleted.
  if (file->components.empty()) return std::unexpected(os_error(kErrorAccessDenied));
  auto parent = open_parent(*file);
  if (!parent) return std::unexpected(parent.error());
  // Only a volume with a quota keeps a count of its bytes.
  bool counted = quota_of(*file).has_value();
  // The size is measured before the unlink, since afterwards the name is gone.
  auto size = counted ? regular_size_at(parent->get(), file->components.back()) : 0;
  if (::unlinkat(parent->get(), file->components.back().c_str(), 0) != 0)
    return std::unexpected(from_host_errno(errno));
  if (counted) note_usage(file->root, size, 0);
  return {};
}

// The "readOnly" switch is checked before the root test, so a read-only volume answers access
// denied even for "E:\". No hang switch applies.
OsResult<void> create_folder(std::string_view path) {
  auto file = volume_file(path);
  if (!file) return std::unexpected(file.error());
  if (flag(member(file->board, "readOnly"))) return std::unexpected(os_error(kErrorAccessDenied));
  // The root exists by definition.
  if (file->components.empty()) return std::unexpected(os_error(kErrorAlreadyExists));
  auto parent = open_parent(*file);
  if (!parent) return std::unexpected(parent.error());
  if (::mkdirat(parent->get(), file->components.back().c_str(), 0755) != 0)
    return std::unexpected(from_host_errno(errno));
  return {};
}

// The folder's own path must not be a final link; its components before it are followed.
OsResult<void> flush_folder(std::string_view path) {
  auto file = volume_file(path);
  if (!file) return std::unexpected(file.error());
  Descriptor dir(::open(file->host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(from_host_errno(errno));
  if (::fsync(dir.get()) != 0) return std::unexpected(os_error(kErrorIoDevice));
  return {};
}

// An open file on a volume with its resolved path and, when the owner had a "quotaBytes" switch,
// that limit.
struct VolumeWriter::Impl {
  VolumeFile file;
  int fd = -1;
  // The volume's "quotaBytes" switch: the bytes its folder may hold.
  std::optional<std::uint64_t> quota;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

VolumeWriter::VolumeWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VolumeWriter::VolumeWriter(VolumeWriter&&) noexcept = default;
VolumeWriter& VolumeWriter::operator=(VolumeWriter&&) noexcept = default;
VolumeWriter::~VolumeWriter() = default;

// The "writable" hang and the "readOnly" switch apply only to CreateAlways, so opening an existing
// file on a read-only volume succeeds.
OsResult<VolumeWriter> VolumeWriter::open(std::string_view path, FileCreation creation) {
  auto file = volume_file(path);
  if (!file) return std::unexpected(file.error());
  if (file->components.empty()) return std::unexpected(os_error(kErrorAccessDenied));
  if (creation == FileCreation::CreateAlways) {
    if (auto resumed = hang_if(*file, "writable"); !resumed) return std::unexpected(resumed.error());
    if (flag(member(file->board, "readOnly"))) return std::unexpected(os_error(kErrorAccessDenied));
  }
  auto parent = open_parent(*file);
  if (!parent) return std::unexpected(parent.error());
  auto impl = std::make_unique<Impl>();
  impl->quota = quota_of(*file);
  if (impl->quota) (void)volume_usage(*file);  // counted before the file is truncated
  bool truncate = creation == FileCreation::CreateAlways;
  // The old size is measured before O_TRUNC empties the file, so it can be taken off the count
  // once the open has succeeded.
  auto truncated = truncate && impl->quota ? regular_size_at(parent->get(), file->components.back()) : 0;
  // O_NONBLOCK keeps a FIFO planted under the name from blocking the open; without O_CREAT a
  // missing file gives kErrorFileNotFound.
  int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (truncate ? O_CREAT | O_TRUNC : 0);
  Descriptor fd(::openat(parent->get(), file->components.back().c_str(), flags, 0644));
  if (fd.get() < 0) return std::unexpected(from_host_errno(errno));
  if (impl->quota) note_usage(file->root, truncated, 0);
  impl->file = std::move(*file);
  // Ownership of the descriptor passes to Impl, whose destructor closes it.
  impl->fd = fd.release();
  return VolumeWriter(std::move(impl));
}

// The quota is shared by every writer on the same volume folder in this process through one count.
OsResult<std::size_t> VolumeWriter::write(std::span<const std::byte> bytes) {
  auto n = bytes.size();
  if (impl_->quota) {
    auto used = counted_usage(impl_->file.root);
    // Room is what the quota leaves: quota 100 with 90 used lets a 20-byte write put 10 and return
    // 10; the next non-empty write then fails with kErrorDiskFull.
    auto room = *impl_->quota > used ? *impl_->quota - used : 0;
    if (room == 0 && n > 0) return std::unexpected(os_error(kErrorDiskFull));
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
  }
  for (;;) {
    // One write call; a short count is returned to the caller as it stands.
    auto put = ::write(impl_->fd, bytes.data(), n);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(from_host_errno(errno));
    // Only the bytes actually written are added.
    if (impl_->quota) note_usage(impl_->file.root, 0, static_cast<std::uint64_t>(put));
    return static_cast<std::size_t>(put);
  }
}

// A board switched to vanish reboots only once the file holds data: an empty file flushes
// normally.
OsResult<void> VolumeWriter::flush() {
  struct stat info {};
  if (flag(member(impl_->file.board, "vanishesDuringFlush")) && ::fstat(impl_->fd, &info) == 0 &&
      info.st_size > 0) {
    (void)reboot_board(impl_->file.letter);
    return std::unexpected(os_error(kErrorInvalidHandle));
  }
  if (::fsync(impl_->fd) != 0) return std::unexpected(os_error(kErrorIoDevice));
  return {};
}

// Opens the file by its host path in one call, not through open_parent; only the final component
// is kept from being a link.
OsResult<std::uint64_t> write_new_file(std::string_view destination, std::span<const std::byte> bytes,
                                       const CopyProgress& progress) {
  auto target = volume_file(destination);
  if (!target) return std::unexpected(target.error());
  // The "copy" hang runs before the "readOnly" switch is checked.
  if (auto resumed = hang_if(*target, "copy"); !resumed) return std::unexpected(resumed.error());
  if (flag(member(target->board, "readOnly"))) return std::unexpected(os_error(kErrorAccessDenied));
  // Written in pieces of 1 MiB: 2.5 MiB of bytes make three writes and three progress calls, with
  // done at 1 MiB, 2 MiB and 2.5 MiB.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::size_t done = 0;
  {
    // Measured before the truncating open; note_usage ignores volumes without a count, so this
    // applies only to counted volumes.
    auto truncated = regular_size_at(AT_FDCWD, target->host.string());
    Descriptor out(::open(target->host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (out.get() < 0) return std::unexpected(from_host_errno(errno));
    note_usage(target->root, truncated, 0);
    while (done < bytes.size()) {
      auto put = ::write(out.get(), bytes.data() + done, std::min(bytes.size() - done, kPiece));
      if (put < 0 && errno == EINTR) continue;
      // A stopped or failed copy returns at once, leaving the bytes written so far in the file and
      // the board not rebooted.
      if (put <= 0) return std::unexpected(from_host_errno(errno));
      done += static_cast<std::size_t>(put);
      note_usage(target->root, 0, static_cast<std::uint64_t>(put));
      // An empty byte span makes no writes and no progress calls.
      if (progress && !progress(done, bytes.size())) return std::unexpected(os_error(kErrorRequestAborted));
    }
  }
  // The board takes a complete image and reboots, unless told otherwise.
  bool uf2 = destination.size() >= 4 && ascii_iequals(destination.substr(destination.size() - 4), ".uf2");
  // The file was closed at the end of the block above, so its data is complete before the volume
  // folder is moved to flashed/; the reboot's failure is ignored.
  if (uf2 && !flag(member(target->board, "neverReboots")) &&
      !flag(member(target->board, "vanishesDuringFlush")))
    (void)reboot_board(target->letter);
  // The bytes written, equal to the span's size after a full copy.
  return static_cast<std::uint64_t>(done);
}

}  // namespace quarvel::platform::os
