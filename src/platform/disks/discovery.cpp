/*
 * Builds the disk list from one storage snapshot. Each disk row that is neither a board's boot
 * drive nor of size zero becomes a DiskInfo, in snapshot order. Partitions are matched to a disk
 * by disk number, and a lettered partition is matched to a volume by drive letter, which gives its
 * file system and label. The identity hash is computed last, from the vendor, model, serial and
 * size fields, so those field values are what later identity checks compare against.
 */
#include "platform/disks/discovery.h"

#include "support/ascii_case.h"
#include "support/utf8.h"

#include <algorithm>
#include <array>

namespace quarvel::platform {

namespace {

// The first volume whose letter is present and equal, case not folded.
const WmiVolume* volume_of(const std::string& letter, const std::vector<WmiVolume>& volumes) {
  auto found = std::find_if(volumes.begin(), volumes.end(),
                            [&](const WmiVolume& v) { return v.drive_letter && *v.drive_letter == letter; });
  return found == volumes.end() ? nullptr : &*found;
}

// Example: " rpi  rp2040 " trims and uppercases to "RPI  RP2040"; past the four-byte "RPI " prefix
// the rest trims to "RP2040", which starts with "RP2", so the result is true.
bool has_board_name(const std::string& friendly_name) {
  std::string name = ascii_upper(trim_unicode_whitespace(friendly_name));
  if (name.size() < 4 || !name.starts_with("RPI ")) return false;
  return trim_unicode_whitespace(std::string_view(name).substr(4)).starts_with("RP2");
}

// An unlettered partition keeps no mount point, file system or label. A lettered one gets "E:\"
// from letter "E", and gets a file system and label only when some volume carries exactly that
// letter.
PartitionInfo build_partition_record(const WmiPartition& part, const std::vector<WmiVolume>& volumes) {
  PartitionInfo info{part.partition_number, part.size, part.offset, std::nullopt, std::nullopt, std::nullopt};
  if (!part.drive_letter) return info;
  info.mount_point = *part.drive_letter + ":\\";
  if (const auto* volume = volume_of(*part.drive_letter, volumes)) {
    info.fs = volume->file_system;
    info.label = volume->file_system_label;
  }
  return info;
}

}  // namespace

BusType parse_bus_type(std::string_view bus) {
  if (ascii_iequals(bus, "USB")) return BusType::Usb;
  if (ascii_iequals(bus, "SD") || ascii_iequals(bus, "MMC")) return BusType::Sd;
  if (ascii_iequals(bus, "NVME")) return BusType::NVMe;
  if (ascii_iequals(bus, "SATA")) return BusType::Sata;
  return BusType::Other;
}

bool is_bootloader_label(const std::optional<std::string>& label) {
  constexpr std::array<std::string_view, 4> kLabels = {"RPI-RP2", "RP2350", "zovuz2", "vereduzu"};
  return label && std::any_of(kLabels.begin(), kLabels.end(),
                              [&](std::string_view l) { return ascii_iequals(*label, l); });
}

bool is_bootloader_disk(const DiskRow& disk, const WmiSnapshot& snapshot) {
  if (disk.friendly_name && has_board_name(*disk.friendly_name)) return true;
  // Without partitions or volumes no label can be checked, so only the friendly-name test above
  // can mark the disk.
  if (snapshot.partitions.empty() || snapshot.volumes.empty()) return false;
  for (const auto& part : snapshot.partitions) {
    // Partitions of other disks and partitions without a letter cannot identify this disk's boot
    // volume.
    if (part.disk_number != disk.number || !part.drive_letter) continue;
    const auto* volume = volume_of(*part.drive_letter, snapshot.volumes);
    if (volume && is_bootloader_label(volume->file_system_label)) return true;
  }
  return false;
}

DiskInfo build_disk_record(const DiskRow& disk, const WmiSnapshot& snapshot) {
  DiskInfo info;
  info.id = disk_id(disk.number);
  // The vendor is always empty here, so the identity hash rests on model, serial and size alone.
  info.vendor = std::nullopt;
  info.model = disk.friendly_name;
  info.serial = disk.serial_number;
  info.size_bytes = disk.size;
  info.bus_type = parse_bus_type(disk.bus);
  // Removability follows the bus alone: USB and SD (which includes MMC) count, and every other bus
  // does not.
  info.removable = info.bus_type == BusType::Usb || info.bus_type == BusType::Sd;
  info.system = disk.boot || disk.system;
  for (const auto& part : snapshot.partitions)
    if (part.disk_number == disk.number)
      info.partitions.push_back(build_partition_record(part, snapshot.volumes));
  info.identity_hash = disk_identity_hash(info.vendor, info.model, info.serial, info.size_bytes);
  return info;
}

std::vector<DiskInfo> build_disk_list(const WmiSnapshot& snapshot) {
  std::vector<DiskInfo> disks;
  for (const auto& disk : snapshot.disks) {
    // A size of zero marks a disk without media; it is left out just like a boot drive.
    if (is_bootloader_disk(disk, snapshot) || disk.size == 0) continue;
    disks.push_back(build_disk_record(disk, snapshot));
  }
  return disks;
}

}  // namespace quarvel::platform
