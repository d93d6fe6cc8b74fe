/*
 * Covers turning CIM values and rows into typed disk, partition and volume records, and joining
 * those into the disk list. cim_unsigned, cim_bool, cim_optional_text and cim_optional_char each
 * read one CimValue and return an error text on a mismatch. The wmi_*_from_row readers apply them
 * property by property and prefix the error with the property's name. build_disk_list takes a
 * WmiSnapshot of all three kinds of rows. It attaches partitions to disks by disk number and
 * volumes to partitions by drive letter, and it drops board boot drives and card readers without a
 * card. bus_text and parse_bus_type map bus codes to names and back.
 */
#include "platform/disks/storage_rows.h"
#include "platform/disks/discovery.h"

#include "platform_fakes.h"

#include <gtest/gtest.h>

#include <limits>

namespace quarvel::platform {
namespace {

using os::CimValue;
using namespace quarvel::testing_support;

// Only the integer alternatives are read, signed or unsigned, and only when the value lies in
// 0..max. 65535 fits under 0xFFFF but 65536 does not, and int64 -1 fails rather than wrapping.
// Text, double, boolean, null, empty, array and object values all fail, even "7" and 7.0.
TEST(CimValues, UnsignedFieldsTakeFittingIntegersOnly) {
  constexpr std::uint64_t k16 = 0xFFFF;
  struct Case {
    CimValue value;
    std::uint64_t max;
    std::optional<std::uint64_t> read;
  } cases[] = {
      {std::uint64_t{7}, k16, 7},
      {std::int64_t{7}, k16, 7},
      {std::uint64_t{65535}, k16, 65535},
      {std::uint64_t{65536}, k16, std::nullopt},
      {std::int64_t{-1}, k16, std::nullopt},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::uint64_t>::max()},
      {os::CimNull{}, k16, std::nullopt},
      {os::CimEmpty{}, k16, std::nullopt},
      {std::string("7"), k16, std::nullopt},
      {7.0, k16, std::nullopt},
      {true, k16, std::nullopt},
      {os::CimArray{}, k16, std::nullopt},
      {os::CimObject{}, k16, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = cim_unsigned(c.value, c.max);
    if (c.read) {
      EXPECT_EQ(read, *c.read);
    } else {
      // gtest builds a streamed message only when the expectation fails, that is when read holds a
      // value, so *read prints the number that was wrongly accepted.
      EXPECT_FALSE(read.has_value()) << *read;
    }
  }
  // The error names the value's kind and the allowed range, with max written in decimal.
  EXPECT_EQ(cim_unsigned(os::CimNull{}, k16).error(), "null is not an integer from 0 to 65535");
}

TEST(CimValues, BooleansTextsAndCharacters) {
  EXPECT_EQ(cim_bool(true).value(), true);
  // cim_bool takes only the boolean alternative; integer 1 is not read as true.
  EXPECT_FALSE(cim_bool(std::uint64_t{1}).has_value());

  EXPECT_EQ(cim_optional_text(std::string("x")).value(), std::optional<std::string>("x"));
  EXPECT_EQ(cim_optional_text(std::string("")).value(), std::optional<std::string>(""));  // empty text stays
  // Null and empty both read as absent text, while an empty string stays present text.
  EXPECT_EQ(cim_optional_text(os::CimNull{}).value(), std::optional<std::string>());
  EXPECT_EQ(cim_optional_text(os::CimEmpty{}).value(), std::optional<std::string>());
  EXPECT_FALSE(cim_optional_text(std::int64_t{1}).has_value());

  EXPECT_EQ(cim_optional_char(std::string("E")).value(), std::optional<std::string>("E"));
  // cim_optional_char counts characters, not bytes. These two UTF-8 bytes form one character and
  // pass, while "EF" is two characters, "" is none, and an integer is refused outright.
  EXPECT_EQ(cim_optional_char(std::string("\xC3\x84")).value(),
            std::optional<std::string>("\xC3\x84"));  // one character
  EXPECT_EQ(cim_optional_char(os::CimNull{}).value(), std::optional<std::string>());
  EXPECT_FALSE(cim_optional_char(std::string("EF")).has_value());
  EXPECT_FALSE(cim_optional_char(std::string("")).has_value());
  EXPECT_FALSE(cim_optional_char(std::uint64_t{69}).has_value());
}

// The row reader stops at the first failing property. Range limits differ by property: Number must
// fit 0..4294967295, Size the full 64-bit range. BusType is accepted as a signed integer 7.
TEST(CimRows, OneBadValueFailsTheRowNamingTheProperty) {
  os::CimRow disk = {{"Number", std::uint64_t{1}},
                     {"FriendlyName", os::CimNull{}},
                     {"SerialNumber", std::string("S")},
                     {"Size", std::uint64_t{42}},
                     {"BusType", std::int64_t{7}},
                     {"BootFromDisk", false},
                     {"IsSystem", true}};
  auto read = wmi_disk_from_row(disk);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->number, 1u);
  EXPECT_FALSE(read->friendly_name.has_value());
  EXPECT_EQ(read->bus_type, 7);
  EXPECT_TRUE(read->is_system);

  // CimRow keeps the listed order and is indexed by position, so index 3 is Size and index 0 is
  // Number.
  disk[3].value = os::CimNull{};
  EXPECT_EQ(wmi_disk_from_row(disk).error(),
            "property Size: null is not an integer from 0 to 18446744073709551615");
  disk[3].value = std::uint64_t{42};
  // Size is restored first, so Number is the only bad property and its message is the one
  // returned.
  disk[0].value = std::string("1");
  EXPECT_EQ(wmi_disk_from_row(disk).error(),
            "property Number: text \"1\" is not an integer from 0 to 4294967295");

  os::CimRow part = {{"DiskNumber", std::uint64_t{1}},
                     {"PartitionNumber", std::uint64_t{2}},
                     {"Size", std::uint64_t{3}},
                     {"Offset", std::uint64_t{4}},
                     {"DriveLetter", std::string("EF")}};
  EXPECT_EQ(wmi_partition_from_row(part).error(),
            "property DriveLetter: text \"EF\" is not a single character");
  part[4].value = std::string(1, '\0');  // a char16 of code 0 means no letter
  EXPECT_FALSE(wmi_partition_from_row(part)->drive_letter.has_value());

  os::CimRow volume = {{"DriveLetter", std::string("E")},
                       {"FileSystem", std::string("FAT32")},
                       {"FileSystemLabel", std::uint64_t{5}}};
  // A type mismatch names the kind of value that was found and the kind that was expected.
  EXPECT_EQ(wmi_volume_from_row(volume).error(), "property FileSystemLabel: integer 5 is not a text");
  volume[2].value = std::string("CARD");
  // The label is fixed first so the row can read. A single NUL letter then reads as no letter for
  // a volume, just as it does for a partition.
  volume[0].value = std::string(1, '\0');
  EXPECT_FALSE(wmi_volume_from_row(volume)->drive_letter.has_value());
}

// Codes with no name, here 3 and 8, give "Unknown" and map to Other. SD and MMC both map to
// BusType::Sd. parse_bus_type also takes "nvme" in lower case, and gives Other for empty text.
TEST(BusCodes, MapToTextsAndBusTypes) {
  struct Case {
    std::uint16_t code;
    const char* text;
    BusType bus;
  } cases[] = {{7, "USB", BusType::Usb},      {11, "SATA", BusType::Sata}, {12, "SD", BusType::Sd},
               {13, "MMC", BusType::Sd},      {17, "NVMe", BusType::NVMe}, {3, "Unknown", BusType::Other},
               {8, "Unknown", BusType::Other}};
  for (const auto& c : cases) {
    EXPECT_EQ(bus_text(c.code), c.text);
    EXPECT_EQ(parse_bus_type(bus_text(c.code)), c.bus) << c.code;
  }
  EXPECT_EQ(parse_bus_type("nvme"), BusType::NVMe);
  EXPECT_EQ(parse_bus_type(""), BusType::Other);
}

TEST(DiskList, BuildsRecordsJoiningPartitionsAndVolumes) {
  WmiSnapshot snap;
  // The card's two optional fields are left empty, so its identity hash is the one computed from
  // three absent values and size 2000.
  snap.disks = {disk_row(0, "NVMe", 1000), disk_row(1, "SD", 2000, std::nullopt, std::nullopt)};
  snap.disks[0].boot = true;  // boot disk without the system flag is still a system disk
  snap.partitions = {partition_row(1, 1, "E"), partition_row(1, 2, std::nullopt), partition_row(1, 3, "f"),
                     partition_row(0, 1, "C")};
  snap.volumes = {volume_row("E", "FAT32", "FIRST"), volume_row("E", "exFAT", "SECOND"),
                  volume_row("F", "FAT16", "X"), volume_row("C", "NTFS", std::nullopt)};
  auto disks = build_disk_list(snap);
  ASSERT_EQ(disks.size(), 2u);
  // The disk id is built from the disk number as the Windows device path \\.\PhysicalDrive<n>.
  EXPECT_EQ(disks[0].id, "\\\\.\\PhysicalDrive0");
  EXPECT_TRUE(disks[0].system);
  // The NVMe disk is not removable, while the SD card below is.
  EXPECT_FALSE(disks[0].removable);
  EXPECT_EQ(disks[0].partitions[0].fs, "NTFS");
  EXPECT_FALSE(disks[0].partitions[0].label.has_value());

  const auto& card = disks[1];
  EXPECT_TRUE(card.removable);
  EXPECT_EQ(card.bus_type, BusType::Sd);
  EXPECT_FALSE(card.model.has_value());
  EXPECT_EQ(card.identity_hash, disk_identity_hash(std::nullopt, std::nullopt, std::nullopt, 2000));
  ASSERT_EQ(card.partitions.size(), 3u);
  // The first volume with the letter wins.
  EXPECT_EQ(card.partitions[0], (PartitionInfo{1, 1048576, 1048576, "FAT32", "FIRST", "E:\\"}));
  // No letter: no mount point, no volume data.
  EXPECT_EQ(card.partitions[1],
            (PartitionInfo{2, 1048576, 1048576, std::nullopt, std::nullopt, std::nullopt}));
  // Letters compare exactly: "f" does not find the volume "F".
  EXPECT_EQ(card.partitions[2], (PartitionInfo{3, 1048576, 1048576, std::nullopt, std::nullopt, "f:\\"}));
}

// Each case is one USB disk with one lettered partition. The disk is left out when its name, after
// trimming and with case and runs of spaces ignored, is a board name. It is also left out when its
// volume's label is a boot label, compared untrimmed, or when its size is 0.
TEST(DiskList, LeavesOutBoardBootDrivesAndDisksWithoutMedia) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> label;  // of the disk's one lettered partition
    std::uint64_t size;
    bool listed;
  } cases[] = {
      {"RPI RP2", std::nullopt, 10, false},
      {"  rpi    rp2 Boot  ", std::nullopt, 10, false},
      {"\xE2\x80\x83RPI RP2350", std::nullopt, 10, false},  // Unicode white space trimmed
      {"RPI-RP2", std::nullopt, 10, true},                  // "RPI-" is not a board name
      {"RPI-RP2", "RPI-RP2", 10, false},                    // but its volume label is
      {"Card", "rp2350", 10, false},
      {"Card", "ZOVUZ2", 10, false},
      {"Card", "Vereduzu", 10, false},
      {"Card", "RPI-RP2 ", 10, true},  // labels are not trimmed
      {"Card", "RPI", 10, true},
      {"Card", std::nullopt, 0, false},  // a reader without its card
      {"Card", std::nullopt, 10, true},
  };
  for (const auto& c : cases) {
    WmiSnapshot snap;
    snap.disks = {disk_row(4, "USB", c.size, c.name)};
    snap.partitions = {partition_row(4, 1, "G")};
    // The volume shares the partition's letter G, so its label reaches the disk only through the
    // letter join.
    snap.volumes = {volume_row("G", "FAT", c.label)};
    EXPECT_EQ(build_disk_list(snap).size(), c.listed ? 1u : 0u)
        << c.name.value_or("-") << " / " << c.label.value_or("-");
  }
  // A boot label on a partition without a letter plays no part.
  WmiSnapshot snap;
  snap.disks = {disk_row(4, "USB", 10)};
  snap.partitions = {partition_row(4, 1, std::nullopt)};
  // A volume without a letter joins no partition, so its boot label is never seen and the disk
  // stays listed.
  snap.volumes = {volume_row(std::nullopt, "FAT", "RPI-RP2")};
  EXPECT_EQ(build_disk_list(snap).size(), 1u);
}

}  // namespace
}  // namespace quarvel::platform
