/*
 * Names the platform's enums, builds disk ids and identity hashes, and reads mount points out of a
 * disk's partition list. The identity hash is a SHA-256 over vendor, model and serial, each
 * followed by a zero byte, then the size, so two disks hash alike only when all four agree.
 * volume_letters_of builds on mount_points_of, so both keep partition order.
 */
#include "platform/records.h"

#include "support/sha256.h"

#include <fmt/format.h>

#include <array>

namespace quarvel::platform {

std::string_view bus_type_name(BusType bus) {
  switch (bus) {
    case BusType::Usb: return "USB";
    case BusType::Sd: return "SD";
    case BusType::NVMe: return "NVMe";
    case BusType::Sata: return "SATA";
    case BusType::Other: return "Other";
  }
  return "Other";
}

std::string_view device_mode_name(DeviceMode mode) {
  switch (mode) {
    case DeviceMode::Normal: return "normal";
    case DeviceMode::Bootloader: return "bootloader";
    case DeviceMode::Unknown: return "unknown";
  }
  return "unknown";
}

std::string cartridge_model_name(const CartridgeModel& model) {
  // A free-text model is returned as it stands; only a KnownCartridge reaches the switch.
  if (const auto* text = std::get_if<std::string>(&model)) return *text;
  switch (std::get<KnownCartridge>(model)) {
    case KnownCartridge::Base: return "quarvel";
    case KnownCartridge::Plus: return "quarvel-plus";
    case KnownCartridge::V2: return "quarvel-v2";
    case KnownCartridge::PlusFamily: return "quarvel-plus-family";
  }
  return "quarvel";
}

std::string disk_id(std::uint32_t number) {
  // The literal is escaped, so 2 gives \\.\PhysicalDrive2.
  return fmt::format("\\\\.\\PhysicalDrive{}", number);
}

std::string disk_identity_hash(const std::optional<std::string>& vendor,
                               const std::optional<std::string>& model,
                               const std::optional<std::string>& serial, std::uint64_t size_bytes) {
  Sha256 digest;
  const std::byte separator[1] = {std::byte{0}};
  for (const auto* text : {&vendor, &model, &serial}) {
    if (*text) digest.update(std::string_view(**text));
    // The zero byte is written even for an absent text, so no vendor with model "A" hashes apart
    // from vendor "A" with no model; an absent text and an empty one hash alike.
    digest.update(separator);
  }
  std::array<std::byte, 8> size{};
  // Least significant byte first, whatever the host's byte order: 0x0102 gives 02 01 00 00 00 00
  // 00 00.
  for (std::size_t i = 0; i < size.size(); ++i)
    size[i] = static_cast<std::byte>((size_bytes >> (8 * i)) & 0xff);
  digest.update(size);
  return digest.finish_hex();
}

std::vector<std::string> mount_points_of(std::span<const PartitionInfo> partitions) {
  std::vector<std::string> out;
  for (const auto& p : partitions)
    if (p.mount_point) out.push_back(*p.mount_point);
  return out;
}

std::vector<std::string> volume_letters_of(std::span<const PartitionInfo> partitions) {
  std::vector<std::string> out;
  for (const auto& mount_point : mount_points_of(partitions)) {
    // Strips any trailing run of colons and backslashes: "E:\" gives "E", while a mount point made
    // only of those characters gives npos and is skipped.
    auto end = mount_point.find_last_not_of(":\\");
    if (end != std::string::npos) out.push_back(mount_point.substr(0, end + 1));
  }
  return out;
}

}  // namespace quarvel::platform
