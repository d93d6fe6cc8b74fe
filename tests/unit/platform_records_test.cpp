/*
 * Tests the platform records: the disk identity hash, the partition helper functions, and the JSON
 * built by disk_json, device_json and verify_issue_json, along with the name functions for buses,
 * device modes and cartridge models.
 */
#include "platform/records.h"
#include "sidecar/handlers/platform_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quarvel::platform {
namespace {

using nlohmann::json;

TEST(DiskIdentityHash, CoversTextsSeparatorsAndLittleEndianSize) {
  // Input 00 61 62 63 00 00 00 01 00 00 00 00 00 00 (no vendor, model "abc", no serial, 256 bytes);
  // digest from Python's hashlib.
  EXPECT_EQ(disk_identity_hash(std::nullopt, "abc", std::nullopt, 256),
            "0a1973de32f3aaca16702d1d8dfdc0c6ce07ac9daf4fbd2c11fa3a6955b127f7");
  // Absent and empty texts feed the same bytes; the size and the text positions matter.
  EXPECT_EQ(disk_identity_hash(std::nullopt, std::nullopt, std::nullopt, 9),
            disk_identity_hash("", "", "", 9));
  // Only the size differs, and the digests must differ.
  EXPECT_NE(disk_identity_hash(std::nullopt, "abc", "1", 9),
            disk_identity_hash(std::nullopt, "abc", "1", 10));
  // The same text in the model position and in the serial position must give different digests.
  EXPECT_NE(disk_identity_hash(std::nullopt, "abc", std::nullopt, 9),
            disk_identity_hash(std::nullopt, std::nullopt, "abc", 9));
}

// mount_points_of keeps the partitions that have a mount point, in order and unchanged, and skips
// the unset one. volume_letters_of keeps only "E:\\" and "f:" of these, as "E" and "f", keeping
// lowercase as given.
TEST(PartitionReaders, MountPointsAndVolumeLetters) {
  std::vector<PartitionInfo> parts(4);
  parts[0].mount_point = "E:\\";
  parts[2].mount_point = ":\\:";
  parts[3].mount_point = "f:";
  EXPECT_EQ(mount_points_of(parts), (std::vector<std::string>{"E:\\", ":\\:", "f:"}));
  EXPECT_EQ(volume_letters_of(parts), (std::vector<std::string>{"E", "f"}));
}

// Absent optional fields are left out of the JSON entirely, while empty and space-padded strings
// are written as given. An empty partitions array is still written.
TEST(RecordJson, OptionalKeysAreLeftOutAndNamesAreExact) {
  DiskInfo bare{"\\\\.\\PhysicalDrive3", std::nullopt, std::nullopt, std::nullopt, 512, false, false,
                BusType::NVMe,           {},           "h"};
  EXPECT_EQ(handlers::disk_json(bare),
            json::parse(R"({"busType":"NVMe","id":"\\\\.\\PhysicalDrive3","identityHash":"h","partitions":[],
                           "removable":false,"sizeBytes":512,"system":false})"));

  DiskInfo full = bare;
  full.vendor = "V";
  full.model = " M ";
  full.serial = "";
  full.bus_type = BusType::Other;
  // The fields go in the order index, size, offset, fs, label, mount point, as the expected JSON
  // confirms. The first partition has no optional fields, so its JSON has exactly three keys.
  full.partitions = {PartitionInfo{2, 10, 20, std::nullopt, std::nullopt, std::nullopt},
                     PartitionInfo{3, 30, 40, "FAT32", "CARD", "E:\\"}};
  auto j = handlers::disk_json(full);
  EXPECT_EQ(j["vendor"], "V");
  EXPECT_EQ(j["model"], " M ");
  EXPECT_EQ(j["serial"], "");
  EXPECT_EQ(j["busType"], "Other");
  EXPECT_EQ(j["partitions"][0], json::parse(R"({"index":2,"sizeBytes":10,"offsetBytes":20})"));
  EXPECT_EQ(
      j["partitions"][1],
      json::parse(
          R"({"fs":"FAT32","index":3,"label":"CARD","mountPoint":"E:\\","offsetBytes":40,"sizeBytes":30})"));

  struct Bus {
    BusType bus;
    const char* name;
  } buses[] = {{BusType::Usb, "USB"},
               {BusType::Sd, "SD"},
               {BusType::NVMe, "NVMe"},
               {BusType::Sata, "SATA"},
               {BusType::Other, "Other"}};
  for (const auto& b : buses) EXPECT_EQ(bus_type_name(b.bus), b.name);
}

// Absent device fields are left out of the JSON, so a device with only an id and a mode gives two
// keys.
TEST(RecordJson, DeviceRecords) {
  DeviceInfo bare;
  bare.id = "usb:1";
  bare.mode = DeviceMode::Bootloader;
  EXPECT_EQ(handlers::device_json(bare), json::parse(R"({"id":"usb:1","mode":"bootloader"})"));
  DeviceInfo full{"vol:E",
                  DeviceMode::Normal,
                  VidPid{0x2E8A, 0x000F},
                  "S",
                  "1.0",
                  "E:\\",
                  "Pico",
                  CartridgeModel{KnownCartridge::PlusFamily}};
  // vidPid is written as decimal numbers: 0x2E8A becomes 11914 and 0x000F becomes 15.
  EXPECT_EQ(handlers::device_json(full), json::parse(R"({"bootloaderVolumePath":"E:\\","cartridgeModel":
      "quarvel-plus-family","firmwareVersion":"1.0","id":"vol:E","mode":"normal","modelHint":"Pico","serial":"S",
      "vidPid":{"pid":15,"vid":11914}})"));
  EXPECT_EQ(device_mode_name(DeviceMode::Unknown), "unknown");
  EXPECT_EQ(cartridge_model_name(KnownCartridge::Base), "quarvel");
  EXPECT_EQ(cartridge_model_name(KnownCartridge::Plus), "quarvel-plus");
  EXPECT_EQ(cartridge_model_name(KnownCartridge::V2), "quarvel-v2");
  // A cartridge model given as a string is written back unchanged.
  EXPECT_EQ(cartridge_model_name(std::string("other-board")), "other-board");
  EXPECT_EQ(handlers::verify_issue_json({"FS.SIZE_MISMATCH", "m"}),
            json::parse(R"({"code":"FS.SIZE_MISMATCH","message":"m"})"));
}

}  // namespace
}  // namespace quarvel::platform
