/*
 * Finds boards in two ways and merges them. The board vendor's USB devices become "usb:" records.
 * Volumes labelled as UF2 boot drives whose INFO_UF2.TXT names an RP2 board become "vol:" records.
 * The USB scan runs on its own thread beside the volume scan. A failed scan logs a warning and
 * gives no records, so list_boards always returns a list.
 */
#include "platform/boards/discovery.h"

#include "platform/disks/discovery.h"
#include "support/log.h"
#include "support/runtime.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace quarvel::platform {

namespace {

constexpr std::string_view kUsbTarget = "quarvel_platform::windows::usb";
constexpr std::string_view kScanTarget = "quarvel_platform::usb_scan";

// Splits on LF and drops a CR only right before an LF; a trailing LF adds no empty line, so
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view strip_rpi(std::string_view board) {
  if (board.starts_with("RPI-")) board.remove_prefix(4);
  return board;
}

}  // namespace

std::optional<DeviceInfo> usb_device_record(std::uint16_t vendor_id, std::uint16_t product_id,
                                            const std::optional<std::string>& serial) {
  if (vendor_id != kBoardVendorId) return std::nullopt;
  DeviceInfo info;
  // Without a serial, the id is built from the vendor and product ids as four lower-case hex
  // digits each, e.g. "usb:2e8a:0003", so such devices of one product share an id.
  info.id = serial ? "usb:" + *serial : fmt::format("usb:{:04x}:{:04x}", vendor_id, product_id);
  // Only the two boot product ids set boot mode and a cartridge model; any other product of the
  // vendor gets mode Unknown and no model.
  bool boot = product_id == kBootPid || product_id == kPlusBootPid;
  info.mode = boot ? DeviceMode::Bootloader : DeviceMode::Unknown;
  info.vid_pid = VidPid{vendor_id, product_id};
  info.serial = serial;
  if (product_id == kBootPid) info.cartridge_model = KnownCartridge::Base;
  if (product_id == kPlusBootPid) info.cartridge_model = KnownCartridge::PlusFamily;
  return info;
}

std::optional<DeviceInfo> parse_info_uf2(std::string_view text, std::string_view root) {
  constexpr std::string_view kBoard = "Board-ID: ";
  constexpr std::string_view kModel = "Model: ";
  // Two passes: the first non-empty Board-ID decides whether the text is accepted, while the
  // record takes the last Model and the last Board-ID.
  auto lines = split_lines(text);
  std::optional<std::string_view> first;
  for (auto line : lines) {
    if (!line.starts_with(kBoard)) continue;
    auto value = trim_unicode_whitespace(line.substr(kBoard.size()));
    if (!value.empty()) {
      first = value;
      break;
    }
  }
  // After "RPI-" is stripped, the value must start with "RP2", so "RPI-RP2" and "RP2350" pass.
  if (!first || !strip_rpi(*first).starts_with("RP2")) return std::nullopt;
  std::optional<std::string> model;
  std::string_view board;
  for (auto line : lines) {
    if (line.starts_with(kModel)) model = std::string(trim_unicode_whitespace(line.substr(kModel.size())));
    if (line.starts_with(kBoard)) board = trim_unicode_whitespace(line.substr(kBoard.size()));
  }
  DeviceInfo info;
  info.id = "vol:" + std::string(root);
  info.mode = DeviceMode::Bootloader;
  info.bootloader_volume_path = std::string(root);
  info.model_hint = std::move(model);
  // RP2350 is tested before RP2, since it also matches RP2; if the last Board-ID is empty or not
  // RP2, no model is set.
  auto chip = strip_rpi(board);
  if (chip.starts_with("RP2350"))
    info.cartridge_model = KnownCartridge::PlusFamily;
  else if (chip.starts_with("RP2"))
    info.cartridge_model = KnownCartridge::Base;
  return info;
}

std::vector<DeviceInfo> merge_device_lists(std::vector<DeviceInfo> volumes, std::vector<DeviceInfo> usb) {
  std::vector<DeviceInfo*> boot_usb;
  for (auto& device : usb)
    if (device.mode == DeviceMode::Bootloader) boot_usb.push_back(&device);
  std::size_t boot_volumes = 0;
  for (const auto& volume : volumes)
    if (volume.mode == DeviceMode::Bootloader) ++boot_volumes;
  std::vector<DeviceInfo> out;
  // Both counts must be exactly one; with two boot boards and one volume, nothing is paired.
  if (boot_usb.size() == 1 && boot_volumes == 1) {
    auto volume = std::find_if(volumes.begin(), volumes.end(),
                               [](const DeviceInfo& v) { return v.mode == DeviceMode::Bootloader; });
    auto& device = *boot_usb.front();
    device.bootloader_volume_path = volume->bootloader_volume_path;
    if (!device.model_hint) device.model_hint = volume->model_hint;
    // The volume's model replaces the USB one only when the USB record has none or has PlusFamily;
    // the USB record's own hint is kept over the volume's.
    bool plus_family = device.cartridge_model == CartridgeModel{KnownCartridge::PlusFamily};
    if ((!device.cartridge_model || plus_family) && volume->cartridge_model)
      device.cartridge_model = volume->cartridge_model;
    // The paired volume is removed, so the board is listed once, under its usb id.
    volumes.erase(volume);
  }
  out.reserve(usb.size() + volumes.size());
  for (auto& device : usb) out.push_back(std::move(device));
  for (auto& volume : volumes) out.push_back(std::move(volume));
  return out;
}

std::vector<std::string> bootloader_letters(const std::vector<WmiVolume>& volumes) {
  std::vector<std::string> letters;
  for (const auto& volume : volumes)
    if (is_bootloader_label(volume.file_system_label) && volume.drive_letter)
      letters.push_back(*volume.drive_letter);
  return letters;
}

std::vector<DeviceInfo> read_info_uf2_volumes(const std::vector<std::string>& letters) {
  std::vector<DeviceInfo> out;
  for (const auto& letter : letters) {
    auto root = fmt::format("{}:\\", letter);
    auto text = os::read_small_file(fmt::format("{}INFO_UF2.TXT", root), kMaxInfoFileBytes);
    // Text that is not valid UTF-8 becomes a read error, so it is logged and skipped like an
    // unreadable file.
    if (text && !is_valid_utf8(*text))
      text = std::unexpected(os::OsError{os::kErrorInvalidData, "stream did not contain valid UTF-8"});
    if (!text) {
      log::event(log::Level::Trace, kUsbTarget, "skipped: INFO_UF2.TXT unreadable",
                 {{"volume", root}, {"error", text.error().text()}});
      continue;
    }
    if (auto record = parse_info_uf2(*text, root)) out.push_back(std::move(*record));
  }
  return out;
}

std::vector<DeviceInfo> scan_bootloader_volumes(DiskEnumerator& enumerator) {
  auto snapshot = enumerator.enumerate();
  // A failed enumeration gives no boot volumes rather than an error, so the USB records are still
  // listed.
  if (!snapshot) {
    log::event(log::Level::Warn, kUsbTarget, "windows bootloader volume enum failed",
               {{"error", snapshot.error().display()}});
    return {};
  }
  return read_info_uf2_volumes(bootloader_letters(snapshot->volumes));
}

std::vector<DeviceInfo> scan_usb_devices() {
  auto devices = os::list_usb_devices();
  if (!devices) {
    log::event(log::Level::Warn, kScanTarget, "USB enumeration failed", {{"error", devices.error().text()}});
    return {};
  }
  std::vector<DeviceInfo> out;
  for (const auto& device : *devices)
    if (auto record = usb_device_record(device.vendor_id, device.product_id, device.serial))
      out.push_back(std::move(*record));
  return out;
}

std::vector<DeviceInfo> list_boards(DiskEnumerator& enumerator) {
  // The USB scan runs beside the volume scan; without a thread of its own, after it.
  std::vector<DeviceInfo> usb;
  // The thread writes usb through the reference, so usb must not be read before the join.
  auto scan = start_thread([&usb] { usb = scan_usb_devices(); });
  auto volumes = scan_bootloader_volumes(enumerator);
  if (scan)
    scan->join();
  else
    usb = scan_usb_devices();
  return merge_device_lists(std::move(volumes), std::move(usb));
}

}  // namespace quarvel::platform
