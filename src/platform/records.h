// The plain records the platform describes disks, boards and layout findings with, the disk id,
// the disk identity hash and two readers over a disk's partitions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarvel::platform {

// USB, SD (MMC included), NVMe, SATA, and Other for every other bus, unknown ones included.
enum class BusType : std::uint8_t { Usb, Sd, NVMe, Sata, Other };

// "USB", "SD", "NVMe", "SATA", "Other".
std::string_view bus_type_name(BusType bus);

struct PartitionInfo {
  std::uint32_t index = 0;  // the operating system's partition number
  std::uint64_t size_bytes = 0;
  std::uint64_t offset_bytes = 0;
  std::optional<std::string> fs;           // the volume's file system, when lettered and found
  std::optional<std::string> label;        // the volume's label, when lettered and found
  std::optional<std::string> mount_point;  // "E:\" when the partition has a drive letter

  bool operator==(const PartitionInfo&) const = default;
};

struct DiskInfo {
  std::string id;  // "\\.\PhysicalDrive<number>": also the device path
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::string> serial;
  std::uint64_t size_bytes = 0;
  bool removable = false;  // USB or SD
  bool system = false;     // the operating system boots from it or calls it its system disk
  BusType bus_type = BusType::Other;
  std::vector<PartitionInfo> partitions;
  std::string identity_hash;

  bool operator==(const DiskInfo&) const = default;
};

struct VidPid {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;

  bool operator==(const VidPid&) const = default;
};

enum class DeviceMode : std::uint8_t { Normal, Bootloader, Unknown };

// "normal", "bootloader", "unknown".
std::string_view device_mode_name(DeviceMode mode);

enum class KnownCartridge : std::uint8_t { Base, Plus, V2, PlusFamily };
// A named model, or a model given only as a text.
using CartridgeModel = std::variant<KnownCartridge, std::string>;

// "quarvel", "quarvel-plus", "quarvel-v2", "quarvel-plus-family", or the text itself.
std::string cartridge_model_name(const CartridgeModel& model);

struct DeviceInfo {
  std::string id;
  DeviceMode mode = DeviceMode::Unknown;
  std::optional<VidPid> vid_pid;
  std::optional<std::string> serial;
  std::optional<std::string> firmware_version;
  std::optional<std::string> bootloader_volume_path;
  std::optional<std::string> model_hint;
  std::optional<CartridgeModel> cartridge_model;

  bool operator==(const DeviceInfo&) const = default;
};

// One finding of an SD-layout check.
struct VerifyIssue {
  std::string code;  // an FS.* code
  std::string message;

  bool operator==(const VerifyIssue&) const = default;
};

struct LayoutReport {
  std::vector<VerifyIssue> issues;
  bool ok = true;  // exactly when issues is empty
};

// "\\.\PhysicalDrive{number}".
std::string disk_id(std::uint32_t number);

// SHA-256 over vendor, 0x00, model, 0x00, serial, 0x00 and the size as 8 little-endian bytes (an
// absent text contributes nothing), as 64 lowercase hexadecimal digits.
std::string disk_identity_hash(const std::optional<std::string>& vendor,
                               const std::optional<std::string>& model,
                               const std::optional<std::string>& serial, std::uint64_t size_bytes);

// The present mount points, in partition order.
std::vector<std::string> mount_points_of(std::span<const PartitionInfo> partitions);

// The present mount points without their trailing backslashes and colons ("E:\" gives "E"); an
// entry that becomes empty is skipped.
std::vector<std::string> volume_letters_of(std::span<const PartitionInfo> partitions);

}  // namespace quarvel::platform
