// The narrow set of operating-system primitives that the disk and board logic calls, shaped like
// Windows: paths are Windows path texts ("\\.\PhysicalDrive1", "\\.\E:", "E:\"), failures are Win32
// error numbers with the system's message, and storage queries return the property values the
// WMI client delivers. Two backends implement it, chosen by the source list in CMakeLists.txt:
// win32/ (the real calls) and sim/ (a simulated machine described by the folder named in
// QUARVEL_SIM_MACHINE, see the README).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarvel::platform::os {

// ---- Errors ----------------------------------------------------------------------------------

// A Win32 error number and the system's message for it.
struct OsError {
  std::uint32_t code = 0;
  std::string message;

  // "The system cannot find the file specified. (os error 2)"
  [[nodiscard]] std::string text() const;
};

template <class T>
using OsResult = std::expected<T, OsError>;

// Every Win32 error number that the logic above, the backends or the simulated machine name.
inline constexpr std::uint32_t kErrorInvalidFunction = 1;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorInvalidDrive = 15;
inline constexpr std::uint32_t kErrorWriteProtect = 19;
inline constexpr std::uint32_t kErrorNotReady = 21;
inline constexpr std::uint32_t kErrorCrc = 23;
inline constexpr std::uint32_t kErrorWriteFault = 29;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorHandleEof = 38;
inline constexpr std::uint32_t kErrorHandleDiskFull = 39;
inline constexpr std::uint32_t kErrorBadNetPath = 53;
inline constexpr std::uint32_t kErrorBadNetName = 67;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorDiskFull = 112;
inline constexpr std::uint32_t kErrorSemTimeout = 121;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorFileTooLarge = 223;
inline constexpr std::uint32_t kErrorIoDevice = 1117;
inline constexpr std::uint32_t kErrorDeviceNotConnected = 1167;
inline constexpr std::uint32_t kErrorCancelled = 1223;  // the user declined the elevation prompt
inline constexpr std::uint32_t kErrorRequestAborted = 1235;

// The system's message for a Win32 error number.
OsError os_error(std::uint32_t code);

// ---- Storage queries (WMI) -------------------------------------------------------------------

// A property value as the WMI client delivers it, by its CIM type: integers of any width as
// numbers (64-bit ones included), a char16 as a one-character text, null for no value.
struct CimNull {
  bool operator==(const CimNull&) const = default;
};
struct CimEmpty {
  bool operator==(const CimEmpty&) const = default;
};
struct CimArray {
  bool operator==(const CimArray&) const = default;
};
struct CimObject {
  bool operator==(const CimObject&) const = default;
};
using CimValue = std::variant<CimNull, CimEmpty, bool, std::int64_t, std::uint64_t, double, std::string,
                              CimArray, CimObject>;

struct CimProperty {
  std::string name;
  CimValue value;
};
using CimRow = std::vector<CimProperty>;

// The named property of a row; nullptr when the row has none.
const CimValue* find_property(const CimRow& row, std::string_view name);

// Initialises COM for the calling thread (multithreaded apartment) and the process's security
// (security already set counts as success). Never undone; repeating it is harmless. Failures
// are the client's description.
std::expected<void, std::string> com_initialize();

class WmiConnection {
 public:
  // Connects to a namespace of the local machine with the identity of the process.
  static std::expected<WmiConnection, std::string> connect(std::string_view wmi_namespace);

  WmiConnection(WmiConnection&&) noexcept;
  WmiConnection& operator=(WmiConnection&&) noexcept;
  ~WmiConnection();

  // Runs one WQL query and reads `properties` of every result object, in result order.
  std::expected<std::vector<CimRow>, std::string> query(std::string_view wql,
                                                        std::span<const std::string_view> properties);

  struct Impl;

 private:
  explicit WmiConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- Devices and volumes ---------------------------------------------------------------------

// The access rights a device is opened with; both share reading and writing, OPEN_EXISTING.
enum class DeviceAccess : std::uint32_t {
  Read = 0x00120089,       // FILE_GENERIC_READ
  ReadWrite = 0x0012019F,  // FILE_GENERIC_READ | FILE_GENERIC_WRITE
};

// The control requests that take no input and no output buffer.
enum class DeviceControl : std::uint8_t {
  EjectMedia,        // IOCTL_STORAGE_EJECT_MEDIA
  LockVolume,        // FSCTL_LOCK_VOLUME
  DismountVolume,    // FSCTL_DISMOUNT_VOLUME
  UpdateProperties,  // IOCTL_DISK_UPDATE_PROPERTIES
};

// An open disk or volume device (CreateFileW). Closed when destroyed; a failed close is ignored.
class DeviceHandle {
 public:
  static OsResult<DeviceHandle> open(std::string_view path, DeviceAccess access);

  DeviceHandle(DeviceHandle&&) noexcept;
  DeviceHandle& operator=(DeviceHandle&&) noexcept;
  ~DeviceHandle();

  // SetFilePointerEx from the beginning.
  OsResult<void> seek(std::uint64_t offset);
  // One ReadFile / WriteFile call: the bytes transferred, 0 at the end of the device.
  OsResult<std::size_t> read(std::span<std::byte> buffer);
  OsResult<std::size_t> write(std::span<const std::byte> bytes);
  OsResult<void> flush();
  OsResult<void> control(DeviceControl request);

  struct Impl;

 private:
  explicit DeviceHandle(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// DeleteVolumeMountPointW: removes a drive letter or folder mount point ("E:\").
OsResult<void> delete_volume_mount_point(std::string_view mount_point);

// ---- USB devices and files on volumes --------------------------------------------------------

// One attached USB device as the configuration manager reports it.
struct UsbDevice {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial;

  bool operator==(const UsbDevice&) const = default;
};

// The attached USB devices (CM_Get_Device_Interface_List over the USB device interface).
OsResult<std::vector<UsbDevice>> list_usb_devices();

// GetFileAttributesW: the attributes of a file, folder or volume root ("E:").
OsResult<std::uint32_t> file_attributes(std::string_view path);

// The whole content of a small file on a volume, refused (ERROR_FILE_TOO_LARGE) past `max_bytes`.
OsResult<std::string> read_small_file(std::string_view path, std::size_t max_bytes);

// DeleteFileW.
OsResult<void> delete_file(std::string_view path);

enum class FileCreation : std::uint8_t {
  CreateAlways,  // create, or truncate an existing file
  OpenExisting,  // fail when the file does not exist
};

// A file opened for writing (CreateFileW, GENERIC_WRITE, sharing read, write and delete). Closed
// when destroyed.
class VolumeWriter {
 public:
  static OsResult<VolumeWriter> open(std::string_view path, FileCreation creation);

  VolumeWriter(VolumeWriter&&) noexcept;
  VolumeWriter& operator=(VolumeWriter&&) noexcept;
  ~VolumeWriter();

  // One WriteFile call: the bytes written.
  OsResult<std::size_t> write(std::span<const std::byte> bytes);
  // FlushFileBuffers: writes the file through to the device.
  OsResult<void> flush();

  struct Impl;

 private:
  explicit VolumeWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Told the bytes copied so far and the total after each piece; answering false stops the copy
// (the copy then fails with ERROR_REQUEST_ABORTED).
using CopyProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// Creates the file, or truncates an existing one, and writes `bytes` into it in pieces
// (CreateFileW, WriteFile), telling `progress` after each; the bytes written. A stopped or failed
// write leaves what was written: the caller decides about the partial file.
OsResult<std::uint64_t> write_new_file(std::string_view destination, std::span<const std::byte> bytes,
                                       const CopyProgress& progress);

// ---- Folders on volumes ----------------------------------------------------------------------

inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;

// CreateDirectoryW: one folder whose parent exists; ERROR_ALREADY_EXISTS when the name is taken.
OsResult<void> create_folder(std::string_view path);

// Writes a folder's own entries through to the device, where the system allows it.
OsResult<void> flush_folder(std::string_view path);

// ---- Processes and the elevated helper's pipe ------------------------------------------------

// GetCurrentProcessId.
std::uint32_t current_process_id();
// GetModuleFileNameW of the running executable.
OsResult<std::string> current_executable_path();
// The id of the process that started this one.
OsResult<std::uint32_t> parent_process_id();

// A process started with administrator rights (ShellExecuteExW, verb "runas", hidden); its handle
// is kept so that waits can end when it does. Destroying the object does not wait for the process.
class LaunchedProcess {
 public:
  // Fails with kErrorCancelled when the user declines the prompt.
  static OsResult<LaunchedProcess> launch_elevated(std::string_view executable,
                                                   std::span<const std::string> arguments);

  LaunchedProcess(LaunchedProcess&&) noexcept;
  LaunchedProcess& operator=(LaunchedProcess&&) noexcept;
  ~LaunchedProcess();

  [[nodiscard]] std::uint32_t id() const;
  // Whether the process has ended, waiting for it at most `wait`.
  [[nodiscard]] bool has_exited(std::chrono::milliseconds wait);
  // Ends the process without waiting for it (TerminateProcess); a process that has ended
  // already counts as success.
  OsResult<void> terminate();

  struct Impl;

 private:
  friend class PipeServer;
  explicit LaunchedProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One connected end of the helper's pipe: a duplex byte stream.
class PipeConnection {
 public:
  // Opens an existing pipe by the name its server gave (the helper's side).
  static OsResult<PipeConnection> connect(std::string_view name);

  PipeConnection(PipeConnection&&) noexcept;
  PipeConnection& operator=(PipeConnection&&) noexcept;
  ~PipeConnection();

  // Up to buffer.size() bytes; 0 at the end of the stream. Waits at most `limit` for the peer to
  // write or close (kErrorSemTimeout after that).
  OsResult<std::size_t> read(std::span<char> buffer, std::chrono::milliseconds limit);
  // All of `bytes`, or the failure.
  OsResult<void> write_all(std::string_view bytes);
  // The process at the other end: the client's on the server side, the server's on the client's.
  OsResult<std::uint32_t> peer_process_id();

  struct Impl;

 private:
  friend class PipeServer;
  explicit PipeConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The server end of a one-instance pipe that only the current user may open and that child
// processes do not inherit. Creating it fails when a pipe of that name exists already.
class PipeServer {
 public:
  static OsResult<PipeServer> create(std::string_view name);

  PipeServer(PipeServer&&) noexcept;
  PipeServer& operator=(PipeServer&&) noexcept;
  ~PipeServer();

  // The name a client opens (on the simulated machine, the socket's path).
  [[nodiscard]] const std::string& name() const;

  // Waits until `peer` connects; a connection from any other process is closed and the wait goes
  // on. Ends with kErrorBrokenPipe when `peer` ends first and kErrorSemTimeout once `limit` has
  // passed. The server is spent afterwards.
  OsResult<PipeConnection> accept_from(LaunchedProcess& peer, std::chrono::milliseconds limit);

  struct Impl;

 private:
  explicit PipeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarvel::platform::os
