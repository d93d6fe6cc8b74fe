// The OS primitives over the real Win32, COM and WMI calls.
#include "platform/os/os.h"

#include "support/ascii_case.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include <windows.h>

// Defines the device-interface GUIDs that usbiodef.h declares.
#include <initguid.h>

#include <cfgmgr32.h>
#include <objbase.h>
#include <oleauto.h>
#include <usbiodef.h>
#include <wbemidl.h>
#include <winioctl.h>

namespace quarvel::platform::os {

namespace {

// Converts UTF-8 text to the wide form through the shared path helper, so every Win32 call here
// gets the same conversion the file-system code uses.
std::wstring wide(std::string_view text) {
  return utf8_path(text).native();
}

// Takes an explicit length instead of stopping at a terminator, so it serves BSTR values sized by
// SysStringLen as well as counted buffers such as a trimmed FormatMessageW result.
std::string narrow(const wchar_t* text, std::size_t length) {
  return path_utf8(std::filesystem::path(std::wstring(text, length)));
}

// FormatMessageW's text without its line break; empty when the system has none.
std::string system_message(DWORD code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its pointer
  // through the argument, which is why the pointer's address goes in the buffer slot and why
  // LocalFree releases it below.
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) {
    // Trailing CR, LF and spaces are stripped, so "Access is denied.\r\n" becomes "Access is
    // denied."; a message made only of such characters ends as empty text.
    while (length > 0 &&
           (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' || buffer[length - 1] == L' '))
      --length;
    text = narrow(buffer, length);
  }
  // Checked separately from the length test so that a buffer is released on both paths.
  if (buffer != nullptr) LocalFree(buffer);
  return text;
}

// Reads the calling thread's last error, so it must run straight after the failing call and before
// any other call that may overwrite it; terminate below takes it before its extra wait for this
// reason.
OsError last_error() {
  return os_error(GetLastError());
}

// COM failures: the HRESULT and, when the system knows it, its message.
std::string hresult_text(HRESULT hr) {
  // The HRESULT bits are handed to FormatMessageW as a system code; HRESULTs the system has no
  // text for give empty text, and only the code is shown.
  auto message = system_message(static_cast<DWORD>(hr));
  // "{:#010x}" prints 0x and eight zero-padded hex digits, so an HRESULT of 1 becomes "HRESULT
  // 0x00000001"; with text found the result reads "text (HRESULT 0x...)".
  auto code = fmt::format("HRESULT {:#010x}", static_cast<std::uint32_t>(hr));
  return message.empty() ? code : fmt::format("{} ({})", message, code);
}

// Owns one COM interface reference.
template <class T>
class ComPtr {
 public:
  // Move construction hands the reference over and nulls the source, so exactly one owner calls
  // Release; no move assignment is declared, so a held ComPtr is never reassigned.
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ~ComPtr() {
    if (ptr_ != nullptr) ptr_->Release();
  }
  T* operator->() const { return ptr_; }
  T* get() const { return ptr_; }
  // The address for a COM out parameter; every use here fills an empty ComPtr, since a held
  // reference would be overwritten without Release.
  T** out() { return &ptr_; }

 private:
  T* ptr_ = nullptr;
};

// The BSTR lives exactly as long as this object, so namespace and query text stay valid for the
// whole call that reads them.
class Bstr {
 public:
  explicit Bstr(std::string_view text) : value_(SysAllocString(wide(text).c_str())) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(value_); }
  BSTR get() const { return value_; }

 private:
  BSTR value_;
};

// Initialised empty and cleared on destruction, so any string or interface an out parameter fills
// in is released once the value has been converted.
class Variant {
 public:
  Variant() { VariantInit(&value_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { VariantClear(&value_); }
  VARIANT* out() { return &value_; }
  const VARIANT& get() const { return value_; }

 private:
  VARIANT value_;
};

// The whole text must be a decimal number: "18446744073709551615" fits uint64_t, while "12a" or
// empty text fails because from_chars must consume every character.
template <class T>
std::expected<CimValue, std::string> parse_decimal(const BSTR text) {
  std::string digits = narrow(text, SysStringLen(text));
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size())
    return std::unexpected(fmt::format("64-bit value \"{}\" is not a decimal integer", digits));
  return CimValue{value};
}

// The value of one property by its CIM type, as the storage logic expects it.
std::expected<CimValue, std::string> to_cim(const VARIANT& v, CIMTYPE type) {
  // Null and empty come first since they carry no payload; any array, whatever its element type,
  // becomes a bare CimArray marker without its elements.
  if (v.vt == VT_NULL) return CimNull{};
  if (v.vt == VT_EMPTY) return CimEmpty{};
  if ((v.vt & VT_ARRAY) != 0) return CimArray{};
  // COM hands 64-bit integers over as decimal text.
  if (type == CIM_UINT64 && v.vt == VT_BSTR) return parse_decimal<std::uint64_t>(v.bstrVal);
  if (type == CIM_SINT64 && v.vt == VT_BSTR) return parse_decimal<std::int64_t>(v.bstrVal);
  // Handled before the switch because a char16 arrives tagged VT_I2 or VT_UI2 and would otherwise
  // come back as a number.
  if (type == CIM_CHAR16) {
    // A char16 arrives as a 16-bit integer; 0 stays a one-character text, read as "no letter".
    wchar_t c = v.vt == VT_UI2 ? static_cast<wchar_t>(v.uiVal) : static_cast<wchar_t>(v.iVal);
    if (c == 0) return CimValue{std::string(1, '\0')};
    return CimValue{narrow(&c, 1)};
  }
  // Every other value is mapped by its VARIANT tag alone: signed integers widen to int64_t,
  // unsigned ones to uint64_t, floats to double; the CIM type is not consulted here.
  switch (v.vt) {
    case VT_BOOL: return CimValue{v.boolVal != VARIANT_FALSE};
    case VT_BSTR: return CimValue{narrow(v.bstrVal, SysStringLen(v.bstrVal))};
    case VT_I1: return CimValue{std::int64_t{v.cVal}};
    case VT_I2: return CimValue{std::int64_t{v.iVal}};
    case VT_I4: return CimValue{std::int64_t{v.lVal}};
    case VT_INT: return CimValue{std::int64_t{v.intVal}};
    case VT_I8: return CimValue{std::int64_t{v.llVal}};
    case VT_UI1: return CimValue{std::uint64_t{v.bVal}};
    case VT_UI2: return CimValue{std::uint64_t{v.uiVal}};
    case VT_UI4: return CimValue{std::uint64_t{v.ulVal}};
    case VT_UINT: return CimValue{std::uint64_t{v.uintVal}};
    case VT_UI8: return CimValue{std::uint64_t{v.ullVal}};
    case VT_R4: return CimValue{double{v.fltVal}};
    case VT_R8: return CimValue{double{v.dblVal}};
    // Embedded objects become an empty CimObject marker; their properties are not read.
    case VT_UNKNOWN:
    case VT_DISPATCH: return CimObject{};
    // An unknown tag fails the property, and query turns that into a failure of the whole query
    // naming the property.
    default: return std::unexpected(fmt::format("unsupported VARIANT type {}", static_cast<unsigned>(v.vt)));
  }
}

}  // namespace

// Falls back to "Unknown error." so the message is never empty, even for codes the system has no
// text for.
OsError os_error(std::uint32_t code) {
  auto message = system_message(code);
  return OsError{code, message.empty() ? std::string("Unknown error.") : std::move(message)};
}

// ---- WMI -------------------------------------------------------------------------------------

struct WmiConnection::Impl {
  ComPtr<IWbemServices> services;
};

// Joins the calling thread to the multithreaded apartment and sets process-wide COM security with
// impersonation; a thread already in a single-threaded apartment gets a failing HRESULT from
// CoInitializeEx, whose text comes back as the error.
std::expected<void, std::string> com_initialize() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return std::unexpected(hresult_text(hr));
  hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                            RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  // RPC_E_TOO_LATE: the process's security is already set (by us on another thread, or by a
  // library); that is what we asked for.
  if (FAILED(hr) && hr != RPC_E_TOO_LATE) return std::unexpected(hresult_text(hr));
  return {};
}

WmiConnection::WmiConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WmiConnection::WmiConnection(WmiConnection&&) noexcept = default;
WmiConnection& WmiConnection::operator=(WmiConnection&&) noexcept = default;
WmiConnection::~WmiConnection() = default;

// Three steps, each returning the HRESULT text on failure: create the in-process locator, connect
// to the namespace with the caller's own credentials (null user and password), and set the proxy's
// security to authenticate each call and allow impersonation. The locator is released on return;
// only the services reference is kept.
std::expected<WmiConnection, std::string> WmiConnection::connect(std::string_view wmi_namespace) {
  ComPtr<IWbemLocator> locator;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(locator.out()));
  if (FAILED(hr)) return std::unexpected(hresult_text(hr));
  auto impl = std::make_unique<Impl>();
  Bstr name(wmi_namespace);
  hr = locator->ConnectServer(name.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                              impl->services.out());
  if (FAILED(hr)) return std::unexpected(hresult_text(hr));
  hr = CoSetProxyBlanket(impl->services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                         RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) return std::unexpected(hresult_text(hr));
  return WmiConnection(std::move(impl));
}

std::expected<std::vector<CimRow>, std::string> WmiConnection::query(
    std::string_view wql, std::span<const std::string_view> properties) {
  Bstr language("WQL");
  Bstr text(wql);
  ComPtr<IEnumWbemClassObject> results;
  // Forward-only with immediate return: objects are handed over one at a time as WMI produces
  // them, and the enumerator cannot be rewound.
  HRESULT hr = impl_->services->ExecQuery(language.get(), text.get(),
                                          WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                          results.out());
  if (FAILED(hr)) return std::unexpected(hresult_text(hr));
  // The property names are converted once, not once per object.
  std::vector<std::wstring> names;
  for (auto p : properties) names.push_back(wide(p));
  std::vector<CimRow> rows;
  for (;;) {
    ComPtr<IWbemClassObject> object;
    ULONG returned = 0;
    // Waits without a time limit for each object; a zero count returned marks the end of the
    // results.
    hr = results->Next(static_cast<long>(WBEM_INFINITE), 1, object.out(), &returned);
    if (FAILED(hr)) return std::unexpected(hresult_text(hr));
    if (returned == 0) break;  // WBEM_S_FALSE: no more objects
    CimRow row;
    // Properties are read in the caller's order, so each row pairs the requested names with their
    // converted values in that order; one failing property aborts the whole query and drops the
    // rows gathered so far.
    for (std::size_t i = 0; i < names.size(); ++i) {
      Variant value;
      CIMTYPE type = CIM_EMPTY;
      hr = object->Get(names[i].c_str(), 0, value.out(), &type, nullptr);
      if (FAILED(hr)) return std::unexpected(fmt::format("property {}: {}", properties[i], hresult_text(hr)));
      auto cim = to_cim(value.get(), type);
      if (!cim) return std::unexpected(fmt::format("property {}: {}", properties[i], cim.error()));
      row.push_back({std::string(properties[i]), std::move(*cim)});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- Devices ---------------------------------------------------------------------------------

struct DeviceHandle::Impl {
  // INVALID_HANDLE_VALUE marks "no handle", which is also what CreateFileW returns on failure, so
  // a failed open leaves nothing to close.
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~Impl() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);  // a failed close changes nothing for us
  }
};

DeviceHandle::DeviceHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DeviceHandle::DeviceHandle(DeviceHandle&&) noexcept = default;
DeviceHandle& DeviceHandle::operator=(DeviceHandle&&) noexcept = default;
DeviceHandle::~DeviceHandle() = default;

// Opens an existing device or volume path without creating it, sharing read and write with other
// openers; the DeviceAccess value is passed on as the access mask.
OsResult<DeviceHandle> DeviceHandle::open(std::string_view path, DeviceAccess access) {
  auto impl = std::make_unique<Impl>();
  impl->handle = CreateFileW(wide(path).c_str(), static_cast<DWORD>(access),
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (impl->handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return DeviceHandle(std::move(impl));
}

OsResult<void> DeviceHandle::seek(std::uint64_t offset) {
  // Offsets above the largest LONGLONG are rejected before the signed cast, which would otherwise
  // turn them negative.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max()))
    return std::unexpected(os_error(kErrorInvalidParameter));
  LARGE_INTEGER distance;
  distance.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(impl_->handle, distance, nullptr, FILE_BEGIN)) return std::unexpected(last_error());
  return {};
}

OsResult<std::size_t> DeviceHandle::read(std::span<std::byte> buffer) {
  DWORD got = 0;
  // One call moves at most 1 GiB (1 << 30 bytes) so the size fits a DWORD; a larger buffer gets a
  // short count and the caller reads again for the rest.
  auto want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!ReadFile(impl_->handle, buffer.data(), want, &got, nullptr)) return std::unexpected(last_error());
  return got;
}

OsResult<std::size_t> DeviceHandle::write(std::span<const std::byte> bytes) {
  DWORD put = 0;
  // Same 1 GiB cap as read; the count returned may be less than the span.
  auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
  if (!WriteFile(impl_->handle, bytes.data(), want, &put, nullptr)) return std::unexpected(last_error());
  return put;
}

OsResult<void> DeviceHandle::flush() {
  if (!FlushFileBuffers(impl_->handle)) return std::unexpected(last_error());
  return {};
}

// Maps each request to its control code and sends it with no input or output buffer, so only
// success or the last error comes back.
OsResult<void> DeviceHandle::control(DeviceControl request) {
  DWORD code = 0;
  switch (request) {
    case DeviceControl::EjectMedia: code = IOCTL_STORAGE_EJECT_MEDIA; break;
    case DeviceControl::LockVolume: code = FSCTL_LOCK_VOLUME; break;
    case DeviceControl::DismountVolume: code = FSCTL_DISMOUNT_VOLUME; break;
    case DeviceControl::UpdateProperties: code = IOCTL_DISK_UPDATE_PROPERTIES; break;
  }
  DWORD returned = 0;
  if (!DeviceIoControl(impl_->handle, code, nullptr, 0, nullptr, 0, &returned, nullptr))
    return std::unexpected(last_error());
  return {};
}

OsResult<void> delete_volume_mount_point(std::string_view mount_point) {
  if (!DeleteVolumeMountPointW(wide(mount_point).c_str())) return std::unexpected(last_error());
  return {};
}

// ---- USB devices and files on volumes --------------------------------------------------------

namespace {

// Reads the four hex digits right after the first occurrence of key: "VID_2E8A&PID_0003" with key
// "VID_" yields 0x2E8A. Fewer than four characters left, or a non-hex character among them, gives
// no value.
std::optional<std::uint16_t> hex_after(std::string_view text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string_view::npos || at + key.size() + 4 > text.size()) return std::nullopt;
  std::uint16_t value = 0;
  auto first = text.data() + at + key.size();
  auto [end, ec] = std::from_chars(first, first + 4, value, 16);
  if (ec != std::errc{} || end != first + 4) return std::nullopt;
  return value;
}

// "\\?\USB#VID_2E8A&PID_0003#E6614C311B4A2E2F#{guid}": the instance part is the serial number,
// unless the system made it up (it then holds an '&').
std::optional<UsbDevice> usb_device_from_path(std::string_view path) {
  // Only the VID_ and PID_ search uses the upper-cased copy, so lower-case paths match too; the
  // serial is cut from the original path and keeps its case.
  std::string upper = ascii_upper(path);
  auto vid = hex_after(upper, "VID_");
  auto pid = hex_after(upper, "PID_");
  if (!vid || !pid) return std::nullopt;
  UsbDevice device{*vid, *pid, std::nullopt};
  // The instance part lies between the second and third '#'; a path with fewer than three still
  // yields the device, without a serial.
  auto first = path.find('#');
  auto second = first == std::string_view::npos ? first : path.find('#', first + 1);
  auto third = second == std::string_view::npos ? second : path.find('#', second + 1);
  if (third != std::string_view::npos) {
    auto instance = path.substr(second + 1, third - second - 1);
    if (instance.find('&') == std::string_view::npos) device.serial = std::string(instance);
  }
  return device;
}

}  // namespace

OsResult<std::vector<UsbDevice>> list_usb_devices() {
  GUID usb = GUID_DEVINTERFACE_USB_DEVICE;
  std::vector<wchar_t> list;
  // Sizing and fetching are separate calls, so the list can grow in between; up to eight rounds
  // are tried, and a round ending in CR_BUFFER_SMALL starts over with a fresh size.
  for (int attempt = 0; attempt < 8; ++attempt) {
    ULONG length = 0;
    if (CM_Get_Device_Interface_List_SizeW(&length, &usb, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) !=
        CR_SUCCESS)
      return std::unexpected(os_error(kErrorInvalidFunction));
    // One wide character beyond the reported length keeps a terminating zero in the buffer.
    list.assign(length + 1, L'\0');
    auto status = CM_Get_Device_Interface_ListW(&usb, nullptr, list.data(), length,
                                                CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    if (status == CR_SUCCESS) break;
    if (status != CR_BUFFER_SMALL) return std::unexpected(os_error(kErrorInvalidFunction));
    list.clear();  // a device arrived between the two calls
  }
  std::vector<UsbDevice> out;
  // The list is a run of zero-terminated paths ended by an empty one; each step skips a path and
  // its terminator, and paths without a readable VID and PID are left out.
  for (const wchar_t* entry = list.data(); entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1)
    if (auto device = usb_device_from_path(narrow(entry, wcslen(entry)))) out.push_back(std::move(*device));
  return out;
}

OsResult<std::uint32_t> file_attributes(std::string_view path) {
  DWORD attributes = GetFileAttributesW(wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
  return static_cast<std::uint32_t>(attributes);
}

// Reads in 4096-byte pieces until ReadFile reports zero bytes; the limit is checked after each
// piece, so with max_bytes 4096 a 4096-byte file is returned and a 4097-byte one fails with
// kErrorFileTooLarge.
OsResult<std::string> read_small_file(std::string_view path, std::size_t max_bytes) {
  HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  std::string out;
  char buffer[4096];
  // Collects the outcome so that the single CloseHandle below runs on every way out of the loop.
  OsResult<std::string> result;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      result = std::unexpected(last_error());
      break;
    }
    if (got == 0) {
      result = std::move(out);
      break;
    }
    out.append(buffer, got);
    if (out.size() > max_bytes) {
      result = std::unexpected(os_error(kErrorFileTooLarge));
      break;
    }
  }
  CloseHandle(file);
  return result;
}

OsResult<void> delete_file(std::string_view path) {
  if (!DeleteFileW(wide(path).c_str())) return std::unexpected(last_error());
  return {};
}

struct VolumeWriter::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~Impl() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

VolumeWriter::VolumeWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VolumeWriter::VolumeWriter(VolumeWriter&&) noexcept = default;
VolumeWriter& VolumeWriter::operator=(VolumeWriter&&) noexcept = default;
VolumeWriter::~VolumeWriter() = default;

// CreateAlways creates the file or truncates an existing one, OpenExisting fails when it is
// absent; delete sharing lets others remove the file while it is open.
OsResult<VolumeWriter> VolumeWriter::open(std::string_view path, FileCreation creation) {
  auto impl = std::make_unique<Impl>();
  impl->handle = CreateFileW(
      wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      creation == FileCreation::CreateAlways ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
  if (impl->handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return VolumeWriter(std::move(impl));
}

// At most 1 GiB per call, so callers loop for the rest; write_new_file below uses its own smaller
// pieces.
OsResult<std::size_t> VolumeWriter::write(std::span<const std::byte> bytes) {
  DWORD put = 0;
  auto length = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
  if (!WriteFile(impl_->handle, bytes.data(), length, &put, nullptr)) return std::unexpected(last_error());
  return static_cast<std::size_t>(put);
}

OsResult<void> VolumeWriter::flush() {
  if (!FlushFileBuffers(impl_->handle)) return std::unexpected(last_error());
  return {};
}

// Creates one level only; an existing folder or a missing parent fails with the last error.
OsResult<void> create_folder(std::string_view path) {
  if (!CreateDirectoryW(wide(path).c_str(), nullptr)) return std::unexpected(last_error());
  return {};
}

OsResult<void> flush_folder(std::string_view /*path*/) {
  // FlushFileBuffers on each file already writes its folder entry through; a folder opened
  // without backup semantics cannot be opened at all, so there is nothing more to do here.
  return {};
}

// Writes in 1 MiB pieces and reports progress after each: 2.5 MiB gives three writes with progress
// at 1048576, 2097152 and 2621440 of 2621440 bytes. A callback returning false stops with
// kErrorRequestAborted and leaves the partly written file in place; an empty span creates an empty
// file and returns 0.
OsResult<std::uint64_t> write_new_file(std::string_view destination, std::span<const std::byte> bytes,
                                       const CopyProgress& progress) {
  auto file = VolumeWriter::open(destination, FileCreation::CreateAlways);
  if (!file) return std::unexpected(file.error());
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto put = file->write(bytes.subspan(done, std::min(bytes.size() - done, kPiece)));
    if (!put) return std::unexpected(put.error());
    // A zero-byte write would never advance done, so it ends the loop as a write fault.
    if (*put == 0) return std::unexpected(os_error(kErrorWriteFault));
    done += *put;
    if (progress && !progress(done, bytes.size())) return std::unexpected(os_error(kErrorRequestAborted));
  }
  return static_cast<std::uint64_t>(done);
}

}  // namespace quarvel::platform::os

// ---- Processes and the elevated helper's pipe --------------------------------------------------

#include <cwchar>
#include <vector>

#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>

namespace quarvel::platform::os {

namespace {

// A kernel handle closed when the owner goes; a failed close is ignored.
struct OwnedHandle {
  // Null and INVALID_HANDLE_VALUE both count as "no handle", because CreateEventW and
  // CreateNamedPipeW report failure differently (null and INVALID_HANDLE_VALUE respectively).
  HANDLE handle = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : handle(h) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    // Assignment swaps, so the handle this object held passes to the source and is closed when the
    // source goes; assigning into an empty OwnedHandle leaves the source empty.
    std::swap(handle, other.handle);
    return *this;
  }
  ~OwnedHandle() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  [[nodiscard]] bool valid() const { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
};

// Memory the security functions allocate with LocalAlloc.
struct LocalMemory {
  // Set only after the allocating call succeeded, and freed once with LocalFree when the holder
  // goes.
  void* pointer = nullptr;
  ~LocalMemory() {
    if (pointer != nullptr) LocalFree(pointer);
  }
};

// The SID text is copied to UTF-8 before LocalMemory frees the system's string on return.
OsResult<std::string> user_sid_text() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::unexpected(last_error());
  OwnedHandle token(raw);
  DWORD size = 0;
  // The first call only reports the size; its failure is expected.
  GetTokenInformation(token.handle, TokenUser, nullptr, 0, &size);
  std::vector<std::byte> buffer(size);
  // A zero size means the sizing call failed for a reason other than the buffer, so its last error
  // is reported.
  if (size == 0 || !GetTokenInformation(token.handle, TokenUser, buffer.data(), size, &size))
    return std::unexpected(last_error());
  auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
  LocalMemory text;
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &sid)) return std::unexpected(last_error());
  text.pointer = sid;
  return narrow(sid, wcslen(sid));
}

// Waits for an overlapped operation on `handle` together with `process` (when given) for at most
// `limit`: the bytes transferred, kErrorBrokenPipe when the process ended first, kErrorSemTimeout
// after the limit. The operation is cancelled on every way out but completion.
OsResult<DWORD> finish_overlapped(HANDLE handle, OVERLAPPED& overlapped, BOOL started, HANDLE process,
                                  std::chrono::milliseconds limit) {
  DWORD transferred = 0;
  // The call finished at once, so its result is read without waiting.
  if (started) {
    if (!GetOverlappedResult(handle, &overlapped, &transferred, FALSE)) return std::unexpected(last_error());
    return transferred;
  }
  DWORD error = GetLastError();
  // For ConnectNamedPipe this is success with nothing transferred, so zero bytes are reported.
  if (error == ERROR_PIPE_CONNECTED) return DWORD{0};  // the client came before the call
  if (error != ERROR_IO_PENDING) return std::unexpected(os_error(error));
  HANDLE waits[2] = {overlapped.hEvent, process};
  // Without a process only the event is waited on; the second slot is not passed.
  DWORD count = process != nullptr ? 2 : 1;
  // Clamped below INFINITE, so a huge limit still gives a bounded wait and a negative one only
  // polls.
  auto ms = static_cast<DWORD>(std::clamp<std::int64_t>(limit.count(), 0, INFINITE - 1));
  DWORD woke = WaitForMultipleObjects(count, waits, FALSE, ms);
  if (woke == WAIT_OBJECT_0) {
    if (!GetOverlappedResult(handle, &overlapped, &transferred, FALSE)) return std::unexpected(last_error());
    return transferred;
  }
  CancelIoEx(handle, &overlapped);
  // Wait for the cancellation itself: the OVERLAPPED must outlive the operation.
  GetOverlappedResult(handle, &overlapped, &transferred, TRUE);
  if (woke == WAIT_OBJECT_0 + 1) return std::unexpected(os_error(kErrorBrokenPipe));
  if (woke == WAIT_TIMEOUT) return std::unexpected(os_error(kErrorSemTimeout));
  // Any other wake, such as WAIT_FAILED, reports the last error.
  return std::unexpected(last_error());
}

}  // namespace

std::uint32_t current_process_id() {
  return GetCurrentProcessId();
}

// Starts at MAX_PATH and doubles while the name fills the whole buffer, the sign of truncation:
// 260, 520 and on to 16640, then 33280; once the buffer is at least 32768 characters and still
// full, it fails with kErrorInvalidParameter.
OsResult<std::string> current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::unexpected(last_error());
    if (length < buffer.size()) return narrow(buffer.data(), length);
    if (buffer.size() >= 32768) return std::unexpected(os_error(kErrorInvalidParameter));
    buffer.resize(buffer.size() * 2);
  }
}

OsResult<std::uint32_t> parent_process_id() {
  // Walks a snapshot of all processes for this process's entry and returns the parent id it
  // records; no entry gives kErrorFileNotFound.
  OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return std::unexpected(last_error());
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot.handle, &entry); more;
       more = Process32NextW(snapshot.handle, &entry))
    if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
  return std::unexpected(os_error(kErrorFileNotFound));
}

// ---- LaunchedProcess -------------------------------------------------------------------------

struct LaunchedProcess::Impl {
  // Kept from ShellExecuteExW; every wait and terminate uses it, and it is closed when the object
  // goes.
  OwnedHandle process;
  std::uint32_t pid = 0;
};

LaunchedProcess::LaunchedProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LaunchedProcess::LaunchedProcess(LaunchedProcess&&) noexcept = default;
LaunchedProcess& LaunchedProcess::operator=(LaunchedProcess&&) noexcept = default;
LaunchedProcess::~LaunchedProcess() = default;

OsResult<LaunchedProcess> LaunchedProcess::launch_elevated(std::string_view executable,
                                                           std::span<const std::string> arguments) {
  // Arguments are our own switches and pipe name; each is quoted when it holds a space.
  std::string parameters;
  // An argument holding a space, or an empty one, is wrapped in quotes: {"-a", "b c", ""} becomes
  // -a "b c" "".
  for (const auto& argument : arguments) {
    if (!parameters.empty()) parameters += ' ';
    parameters +=
        argument.find(' ') == std::string::npos && !argument.empty() ? argument : "\"" + argument + "\"";
  }
  auto file = wide(executable);
  auto params = wide(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOCLOSEPROCESS keeps the handle the waits need; NOASYNC because no message loop runs here.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  // The "runas" verb asks the shell to start the program elevated; when the prompt is declined
  // ShellExecuteExW fails and its last error is returned.
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) return std::unexpected(last_error());
  // The call can succeed without a new process handle, which is reported as an invalid handle.
  if (info.hProcess == nullptr) return std::unexpected(os_error(kErrorInvalidHandle));
  auto impl = std::make_unique<Impl>();
  impl->process = OwnedHandle(info.hProcess);
  impl->pid = GetProcessId(info.hProcess);
  return LaunchedProcess(std::move(impl));
}

std::uint32_t LaunchedProcess::id() const {
  return impl_->pid;
}

bool LaunchedProcess::has_exited(std::chrono::milliseconds wait) {
  // Clamped below INFINITE like the other waits; zero only polls. A failed wait counts as still
  // running.
  auto ms = static_cast<DWORD>(std::clamp<std::int64_t>(wait.count(), 0, INFINITE - 1));
  return WaitForSingleObject(impl_->process.handle, ms) == WAIT_OBJECT_0;
}

OsResult<void> LaunchedProcess::terminate() {
  // The helper is ended with exit code 1.
  if (TerminateProcess(impl_->process.handle, 1)) return {};
  auto error = last_error();
  // Ending a process that has ended already fails (access denied): nothing is left to end.
  if (WaitForSingleObject(impl_->process.handle, 0) == WAIT_OBJECT_0) return {};
  return std::unexpected(std::move(error));
}

// ---- PipeConnection --------------------------------------------------------------------------

struct PipeConnection::Impl {
  OwnedHandle pipe;
  // Manual-reset and cleared before each overlapped call, so a completion from an earlier call
  // cannot wake the next wait.
  OwnedHandle event;  // for the overlapped calls on the server's end
  // Chooses which end's process id peer_process_id asks for.
  bool server_side = false;
};

PipeConnection::PipeConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeConnection::PipeConnection(PipeConnection&&) noexcept = default;
PipeConnection& PipeConnection::operator=(PipeConnection&&) noexcept = default;
PipeConnection::~PipeConnection() = default;

// Opened overlapped so that reads and writes on the helper's end can be bounded in time too.
OsResult<PipeConnection> PipeConnection::connect(std::string_view name) {
  auto impl = std::make_unique<Impl>();
  // SECURITY_IDENTIFICATION: the server may learn who we are but cannot act as us.
  impl->pipe = OwnedHandle(CreateFileW(
      wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!impl->pipe.valid()) return std::unexpected(last_error());
  impl->event = OwnedHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->event.valid()) return std::unexpected(last_error());
  return PipeConnection(std::move(impl));
}

// Starts one overlapped read and waits up to limit; on timeout the read is cancelled and
// kErrorSemTimeout returned.
OsResult<std::size_t> PipeConnection::read(std::span<char> buffer, std::chrono::milliseconds limit) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = impl_->event.handle;
  ResetEvent(overlapped.hEvent);
  auto want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  BOOL started = ReadFile(impl_->pipe.handle, buffer.data(), want, nullptr, &overlapped);
  auto got = finish_overlapped(impl_->pipe.handle, overlapped, started, nullptr, limit);
  if (!got) {
    // The peer closed its end: the end of the stream, which the line reader never takes for an answer.
    if (got.error().code == kErrorBrokenPipe) return std::size_t{0};
    return std::unexpected(got.error());
  }
  return static_cast<std::size_t>(*got);
}

// Each piece is capped at 1 GiB and given one minute; a write reporting zero bytes counts as a
// broken pipe so the loop cannot spin.
OsResult<void> PipeConnection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = impl_->event.handle;
    ResetEvent(overlapped.hEvent);
    auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    BOOL started = WriteFile(impl_->pipe.handle, bytes.data(), want, nullptr, &overlapped);
    auto put = finish_overlapped(impl_->pipe.handle, overlapped, started, nullptr, std::chrono::minutes(1));
    if (!put) return std::unexpected(put.error());
    if (*put == 0) return std::unexpected(os_error(kErrorBrokenPipe));
    bytes.remove_prefix(*put);
  }
  return {};
}

OsResult<std::uint32_t> PipeConnection::peer_process_id() {
  ULONG pid = 0;
  // The server end asks for the client's id and the client end for the server's, so each side
  // learns the other's process.
  BOOL known = impl_->server_side ? GetNamedPipeClientProcessId(impl_->pipe.handle, &pid)
                                  : GetNamedPipeServerProcessId(impl_->pipe.handle, &pid);
  if (!known) return std::unexpected(last_error());
  return static_cast<std::uint32_t>(pid);
}

// ---- PipeServer ------------------------------------------------------------------------------

struct PipeServer::Impl {
  std::string name;
  OwnedHandle pipe;
  OwnedHandle event;
};

PipeServer::PipeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeServer::PipeServer(PipeServer&&) noexcept = default;
PipeServer& PipeServer::operator=(PipeServer&&) noexcept = default;
PipeServer::~PipeServer() = default;

// Builds an access list from the current user's SID, turns it into a descriptor, then creates a
// single-instance pipe with 64 KiB buffers each way and the event its overlapped connects wait on.
// The descriptor is needed only while the pipe is created and is freed on return.
OsResult<PipeServer> PipeServer::create(std::string_view name) {
  auto sid = user_sid_text();
  if (!sid) return std::unexpected(sid.error());
  // A protected access list with one entry: all access for the current user, nobody else.
  auto sddl = wide("D:P(A;;GA;;;" + *sid + ")");
  LocalMemory descriptor;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw, nullptr))
    return std::unexpected(last_error());
  descriptor.pointer = raw;
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = raw;
  attributes.bInheritHandle = FALSE;
  auto impl = std::make_unique<Impl>();
  impl->name = std::string(name);
  // FIRST_PIPE_INSTANCE: fails when anyone already holds this name, so no one can sit in front
  // of us; REJECT_REMOTE_CLIENTS: only this machine. Overlapped, so every wait can be bounded.
  impl->pipe = OwnedHandle(CreateNamedPipeW(
      wide(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0,
      &attributes));
  if (!impl->pipe.valid()) return std::unexpected(last_error());
  impl->event = OwnedHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->event.valid()) return std::unexpected(last_error());
  return PipeServer(std::move(impl));
}

const std::string& PipeServer::name() const {
  return impl_->name;
}

OsResult<PipeConnection> PipeServer::accept_from(LaunchedProcess& peer, std::chrono::milliseconds limit) {
  // The deadline covers the whole wait, rejected clients included: each round waits only for what
  // is left, and with nothing left the call ends with kErrorSemTimeout.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(os_error(kErrorSemTimeout));
    OVERLAPPED overlapped{};
    overlapped.hEvent = impl_->event.handle;
    ResetEvent(overlapped.hEvent);
    BOOL started = ConnectNamedPipe(impl_->pipe.handle, &overlapped);
    // The helper's process handle is waited on too, so the helper ending before it connects ends
    // the wait with kErrorBrokenPipe instead of running out the limit.
    auto connected =
        finish_overlapped(impl_->pipe.handle, overlapped, started, peer.impl_->process.handle, left);
    if (!connected && connected.error().code == ERROR_NO_DATA) {
      // A client that came and went before the call: free the instance and wait on.
      DisconnectNamedPipe(impl_->pipe.handle);
      continue;
    }
    if (!connected) return std::unexpected(connected.error());
    ULONG client = 0;
    // Only a client whose process id matches the launched helper is taken; a failed id query
    // counts as a mismatch.
    if (GetNamedPipeClientProcessId(impl_->pipe.handle, &client) && client == peer.id()) {
      auto connection = std::make_unique<PipeConnection::Impl>();
      // The pipe and event move into the connection, leaving the server holding null handles, so
      // only the connection closes them.
      connection->pipe = std::move(impl_->pipe);
      connection->event = std::move(impl_->event);
      connection->server_side = true;
      return PipeConnection(std::move(connection));
    }
    // Another process got in first: drop it unheard and wait on for the helper.
    DisconnectNamedPipe(impl_->pipe.handle);
  }
}

}  // namespace quarvel::platform::os
