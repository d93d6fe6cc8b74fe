// Turns one storage enumeration into the disk list: boards' UF2 boot drives and disks without
// media are left out, partitions are joined to their disk and volumes to their partition.
#pragma once

#include "platform/disks/storage_rows.h"
#include "platform/records.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::platform {

// Ignoring ASCII case: "USB"; "SD" or "MMC"; "NVME"; "SATA"; anything else Other.
BusType parse_bus_type(std::string_view bus);

// A UF2 boot volume's label, ignoring ASCII case: "RPI-RP2", "RP2350", "zovuz2", "vereduzu".
bool is_bootloader_label(const std::optional<std::string>& label);

// Whether a disk row is a board's boot drive: by its friendly name ("RPI" then a name starting
// "RP2") or by a lettered partition whose volume carries a boot-volume label.
bool is_bootloader_disk(const DiskRow& disk, const WmiSnapshot& snapshot);

DiskInfo build_disk_record(const DiskRow& disk, const WmiSnapshot& snapshot);

// In snapshot order; never fails.
std::vector<DiskInfo> build_disk_list(const WmiSnapshot& snapshot);

}  // namespace quarvel::platform
