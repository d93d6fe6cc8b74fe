// Board discovery: the board vendor's USB devices and the mounted UF2 boot volumes, and the merge
// that lists a board in boot mode once.
#pragma once

#include "platform/disks/storage_rows.h"
#include "platform/os/os.h"
#include "platform/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::platform {

inline constexpr std::uint16_t kBoardVendorId = 0x2E8A;
inline constexpr std::uint16_t kBootPid = 0x0003;
inline constexpr std::uint16_t kPlusBootPid = 0x000F;
// "INFO_UF2.TXT" is a few hundred bytes; a larger file is not one.
inline constexpr std::size_t kMaxInfoFileBytes = 64 * 1024;

// The board record of a USB device; none for another vendor.
std::optional<DeviceInfo> usb_device_record(std::uint16_t vendor_id, std::uint16_t product_id,
                                            const std::optional<std::string>& serial);

// The boot-volume record of an "INFO_UF2.TXT" text found on the volume `root` ("E:\"); none
// when the file names no RP2 board.
std::optional<DeviceInfo> parse_info_uf2(std::string_view text, std::string_view root);

// Boot-mode USB records take the boot volume's path when the pairing is unambiguous: exactly one
// boot-mode USB record and exactly one boot volume. Otherwise nothing ties a volume to a device,
// so every record stays as it is and the volumes are listed with their own "vol:" ids.
std::vector<DeviceInfo> merge_device_lists(std::vector<DeviceInfo> volumes, std::vector<DeviceInfo> usb);

// The boot-volume records behind the drive letters, one file read per volume.
std::vector<DeviceInfo> read_info_uf2_volumes(const std::vector<std::string>& letters);
// The letters of the volumes labelled as UF2 boot drives.
std::vector<std::string> bootloader_letters(const std::vector<WmiVolume>& volumes);

std::vector<DeviceInfo> scan_bootloader_volumes(DiskEnumerator& enumerator);
std::vector<DeviceInfo> scan_usb_devices();

// Both scans (side by side) and their merge.
std::vector<DeviceInfo> list_boards(DiskEnumerator& enumerator);

}  // namespace quarvel::platform
