// One enumeration of the storage classes (disks, partitions, volumes) over WMI, and the rules
// that turn the property values WMI delivers into typed rows.
#pragma once

#include "platform/os/os.h"
#include "platform/platform_error.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::platform {

inline constexpr std::string_view kStorageNamespace = "ROOT\\Microsoft\\Windows\\Storage";
inline constexpr std::string_view kDiskQuery =
    "SELECT Number,FriendlyName,SerialNumber,Size,BusType,BootFromDisk,IsSystem FROM MSFT_Disk";
inline constexpr std::string_view kPartitionQuery =
    "SELECT DiskNumber,PartitionNumber,Size,Offset,DriveLetter FROM MSFT_Partition";
inline constexpr std::string_view kVolumeQuery =
    "SELECT DriveLetter,FileSystem,FileSystemLabel FROM MSFT_Volume";

struct WmiDisk {
  std::uint32_t number = 0;
  std::optional<std::string> friendly_name;
  std::optional<std::string> serial_number;
  std::uint64_t size = 0;
  std::uint16_t bus_type = 0;
  bool boot_from_disk = false;
  bool is_system = false;
};

struct WmiPartition {
  std::uint32_t disk_number = 0;
  std::uint32_t partition_number = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::optional<std::string> drive_letter;  // one character; code 0 is stored as absent
};

struct WmiVolume {
  std::optional<std::string> drive_letter;
  std::optional<std::string> file_system;
  std::optional<std::string> file_system_label;
};

// A disk row prepared for the list builder.
struct DiskRow {
  std::string bus;  // "USB", "SATA", "SD", "MMC", "NVMe" or "Unknown"
  std::optional<std::string> friendly_name;
  std::optional<std::string> vendor;  // never filled by this platform
  std::optional<std::string> serial_number;
  std::uint64_t size = 0;
  std::uint32_t number = 0;
  bool boot = false;
  bool system = false;
};

struct WmiSnapshot {
  std::vector<DiskRow> disks;
  std::vector<WmiPartition> partitions;
  std::vector<WmiVolume> volumes;
};

// ---- Value rules: one property value to one field ------------------------------------------
// Integers of any width and signedness that fit; booleans only; texts with null or VT_EMPTY as
// absent; single characters as texts of exactly one character. Anything else is refused with a
// description that becomes part of the query's failure.

std::expected<std::uint64_t, std::string> cim_unsigned(const os::CimValue& value, std::uint64_t max);
std::expected<bool, std::string> cim_bool(const os::CimValue& value);
std::expected<std::optional<std::string>, std::string> cim_optional_text(const os::CimValue& value);
std::expected<std::optional<std::string>, std::string> cim_optional_char(const os::CimValue& value);

std::expected<WmiDisk, std::string> wmi_disk_from_row(const os::CimRow& row);
std::expected<WmiPartition, std::string> wmi_partition_from_row(const os::CimRow& row);
std::expected<WmiVolume, std::string> wmi_volume_from_row(const os::CimRow& row);

// 7 "USB", 11 "SATA", 12 "SD", 13 "MMC", 17 "NVMe", anything else "Unknown".
std::string_view bus_text(std::uint16_t code);

// The whole enumeration; the first failing step ends it with PlatformError::Internal ("COM init:
// ", "WMI connect to <namespace>: ", "<class> query: ").
std::expected<WmiSnapshot, PlatformError> enumerate_storage_wmi();

// The source of one fresh storage enumeration. An interface because tests answer it with rows
// they build and count or hold its calls (the list cache's sharing and freshness); the simulated
// machine cannot hold a query midway.
class DiskEnumerator {
 public:
  virtual ~DiskEnumerator() = default;
  virtual std::expected<WmiSnapshot, PlatformError> enumerate() = 0;
};

// Holds no state; one instance can be shared freely.
class WmiStorageEnumerator final : public DiskEnumerator {
 public:
  std::expected<WmiSnapshot, PlatformError> enumerate() override;
};

}  // namespace quarvel::platform
