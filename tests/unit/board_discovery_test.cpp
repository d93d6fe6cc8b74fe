// Board records from USB devices and boot-volume information files, and their merge.
#include "platform/boards/device_platform.h"
#include "platform/boards/discovery.h"

#include "platform_fakes.h"

#include <gtest/gtest.h>

namespace quarvel::platform {
namespace {

using testing_support::FakeEnumerator;

// Builds a record as a volume scan would give it: a boot-mode volume named by its root, with no
// USB identity, so the merge tests can pair it with USB records.
DeviceInfo boot_volume(std::string root, KnownCartridge model, std::optional<std::string> hint = {}) {
  DeviceInfo info;
  info.id = "vol:" + root;
  info.mode = DeviceMode::Bootloader;
  info.bootloader_volume_path = root;
  info.model_hint = std::move(hint);
  info.cartridge_model = model;
  return info;
}

TEST(BoardDiscovery, UsbRecordsByVendorAndProduct) {
  // Vendor 0x2E8A with product 0x0003 is read as a Base board in boot mode, and a serial makes the
  // id `usb:` followed by that serial.
  auto boot = usb_device_record(0x2E8A, 0x0003, std::string("E661"));
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->id, "usb:E661");
  EXPECT_EQ(boot->mode, DeviceMode::Bootloader);
  EXPECT_EQ(boot->vid_pid, (VidPid{0x2E8A, 0x0003}));
  EXPECT_EQ(boot->serial, "E661");
  EXPECT_EQ(boot->cartridge_model, CartridgeModel{KnownCartridge::Base});
  EXPECT_FALSE(boot->bootloader_volume_path);

  // Without a serial the id falls back to vendor and product as lowercase four-digit hex; product
  // 0x000F is a plus-family board.
  auto plus = usb_device_record(0x2E8A, 0x000F, std::nullopt);
  EXPECT_EQ(plus->id, "usb:2e8a:000f");
  EXPECT_EQ(plus->cartridge_model, CartridgeModel{KnownCartridge::PlusFamily});
  EXPECT_FALSE(plus->serial);

  // An empty serial is still used, giving the id `usb:`; product 0x000A yields a record but no
  // known mode or model.
  auto running = usb_device_record(0x2E8A, 0x000A, std::string(""));
  EXPECT_EQ(running->id, "usb:");
  EXPECT_EQ(running->mode, DeviceMode::Unknown);
  EXPECT_FALSE(running->cartridge_model);

  // An unknown vendor gives no record at all.
  EXPECT_FALSE(usb_device_record(0x1234, 0x0003, std::string("X")));
}

TEST(BoardDiscovery, InfoFileParsing) {
  struct Case {
    std::string_view text;
    bool record;
    std::optional<std::string> hint;
    std::optional<KnownCartridge> model;
  };
  // `record` says whether any record comes out, `hint` is the Model line's value, and `model` is
  // the board kind the Board-ID gives.
  const Case cases[] = {
      {"UF2 Bootloader v3.0\nModel: Raspberry Pi RP2\nBoard-ID: RPI-RP2\n", true, "Raspberry Pi RP2",
       KnownCartridge::Base},
      {"Model: Pico 2\r\nBoard-ID: RP2350\r\n", true, "Pico 2", KnownCartridge::PlusFamily},
      {"Board-ID: RPI-RP2", true, std::nullopt, KnownCartridge::Base},  // no line end, no model
      {"Model: \nBoard-ID: RP2040\n", true, "", KnownCartridge::Base},
      {"Board-ID:   \nBoard-ID: XYZ\nBoard-ID: RP2350\n", false, {}, {}},  // first non-empty decides
      {"board-id: RP2350\n", false, {}, {}},
      {"Model: x\n", false, {}, {}},
      // The last value decides the model, an empty one included.
      {"Board-ID: RP2\nBoard-ID: \n", true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The volume root goes unchanged into both the id and the volume path.
    auto record = parse_info_uf2(c.text, "E:\\");
    // Only a recognised Board-ID yields a record: a lowercase key, an unknown first non-empty
    // value or a Model line alone give none, while CRLF line ends and a missing final newline are
    // accepted.
    ASSERT_EQ(record.has_value(), c.record) << c.text;
    if (!record) continue;
    EXPECT_EQ(record->id, "vol:E:\\");
    EXPECT_EQ(record->mode, DeviceMode::Bootloader);
    EXPECT_EQ(record->bootloader_volume_path, "E:\\");
    // An empty Model value is kept as an empty hint, which is distinct from having no Model line.
    EXPECT_EQ(record->model_hint, c.hint) << c.text;
    if (c.model)
      EXPECT_EQ(record->cartridge_model, CartridgeModel{*c.model}) << c.text;
    else
      EXPECT_FALSE(record->cartridge_model) << c.text;
  }
}

TEST(BoardDiscovery, OneBootDeviceAndOneVolumePair) {
  // One volume and exactly one boot-mode USB device (S1) pair up; S2 is not in boot mode, so it is
  // left as it is.
  auto merged = merge_device_lists({boot_volume("E:\\", KnownCartridge::Base, "Pico")},
                                   {*usb_device_record(0x2E8A, 0x000F, std::string("S1")),
                                    *usb_device_record(0x2E8A, 0x000A, std::string("S2"))});
  // The volume's record is folded into S1, so two records come out, not three.
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].id, "usb:S1");
  EXPECT_EQ(merged[0].bootloader_volume_path, "E:\\");
  EXPECT_EQ(merged[0].model_hint, "Pico");
  // A plus-family guess gives way to what the volume says.
  EXPECT_EQ(merged[0].cartridge_model, CartridgeModel{KnownCartridge::Base});
  EXPECT_EQ(merged[1].id, "usb:S2");
  EXPECT_FALSE(merged[1].bootloader_volume_path);
}

TEST(BoardDiscovery, AmbiguousPairingLeavesEveryRecordApart) {
  // Two boards in boot mode and two volumes: nothing says which volume is whose.
  auto merged = merge_device_lists(
      {boot_volume("E:\\", KnownCartridge::Base), boot_volume("F:\\", KnownCartridge::PlusFamily)},
      {*usb_device_record(0x2E8A, 0x0003, std::string("A")),
       *usb_device_record(0x2E8A, 0x0003, std::string("B"))});
  // The unpaired USB records come first, then the volumes in their given order.
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_FALSE(merged[0].bootloader_volume_path);
  EXPECT_FALSE(merged[1].bootloader_volume_path);
  EXPECT_EQ(merged[2].id, "vol:E:\\");
  EXPECT_EQ(merged[3].id, "vol:F:\\");

  // A volume with no boot-mode device stays a volume record; a device alone stays without one.
  auto alone = merge_device_lists({boot_volume("G:\\", KnownCartridge::Base)}, {});
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].id, "vol:G:\\");
}

TEST(BoardDiscovery, BootLettersComeFromTheLabels) {
  std::vector<WmiVolume> volumes = {testing_support::volume_row("C", "NTFS", "Windows"),
                                    testing_support::volume_row("E", "FAT", "rpi-rp2"),
                                    testing_support::volume_row(std::nullopt, "FAT", "RP2350"),
                                    testing_support::volume_row("F", "FAT", "RP2350")};
  // Only rows that have a drive letter and carry one of the boot labels count; the row without a
  // letter is skipped, and the input order is kept.
  EXPECT_EQ(bootloader_letters(volumes), (std::vector<std::string>{"E", "F"}));
}

TEST(BoardDiscovery, PlatformWithoutBoards) {
  // An enumerator over an empty snapshot gives a machine with no boards at all.
  DevicePlatform devices(std::make_shared<FakeEnumerator>(WmiSnapshot{}));
  EXPECT_TRUE(devices.list_devices()->empty());
  // Looking up an id that is not listed is an error whose text names that id.
  EXPECT_EQ(devices.get_device("usb:1").error().display(), "device not found: usb:1");
  EXPECT_EQ(devices.watch(Subscribe::Yes), false);
}

}  // namespace
}  // namespace quarvel::platform
