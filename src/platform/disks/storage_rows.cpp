/*
 * This file turns the rows of three WMI storage queries into typed records and gathers them into
 * one snapshot. enumerate_storage_wmi initialises COM, connects to the storage namespace and runs
 * the disk, partition and volume queries in that order. Each query goes through read_rows, which
 * hands every row to a *_from_row function. That function reads each named property through a
 * RowReader with a converter and stops at the first failure. The message names the property,
 * read_rows adds the row number, and the enumeration adds the class name.
 */
#include "platform/disks/storage_rows.h"

#include "platform/disks/blocking.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace quarvel::platform {

namespace {

using os::CimValue;

// Gives the kind and content of a value for error texts, so a refusal shows what WMI sent; an
// int64 of -3 reads "integer -3".
std::string describe(const CimValue& value) {
  struct Describe {
    std::string operator()(const os::CimNull&) const { return "null"; }
    std::string operator()(const os::CimEmpty&) const { return "an empty value"; }
    std::string operator()(bool b) const { return fmt::format("boolean {}", b); }
    std::string operator()(std::int64_t i) const { return fmt::format("integer {}", i); }
    std::string operator()(std::uint64_t u) const { return fmt::format("integer {}", u); }
    std::string operator()(double d) const { return fmt::format("real {}", d); }
    std::string operator()(const std::string& s) const { return fmt::format("text \"{}\"", s); }
    std::string operator()(const os::CimArray&) const { return "an array"; }
    std::string operator()(const os::CimObject&) const { return "an object"; }
  };
  return std::visit(Describe{}, value);
}

// Adds one per step and moves i by the len that decode_code_point leaves, starting from 1. Where
// decode_code_point reports a longer sequence, a single multi-byte character counts as 1, which is
// what cim_optional_char compares with.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    std::size_t len = 1;
    decode_code_point(text, i, len);
    i += len;
  }
  return count;
}

// Reads the named properties of one row into a record, naming the property that fails.
class RowReader {
 public:
  explicit RowReader(const os::CimRow& row) : row_(row) {}

  template <class T, class Convert>
  void read(std::string_view name, T& out, Convert convert) {
    // After the first failure every later read is skipped. error_ keeps the first failing
    // property, and the remaining fields keep their defaults.
    if (error_) return;
    const CimValue* value = os::find_property(row_, name);
    // A property missing from the row is converted as null. Optional texts and letters therefore
    // come out absent, while integers and booleans fail.
    static const CimValue kNull = os::CimNull{};
    auto converted = convert(value ? *value : kNull);
    if (!converted) {
      error_ = fmt::format("property {}: {}", name, converted.error());
      return;
    }
    // Integer converters yield uint64, and the cast narrows the value to the field's width.
    // unsigned_up_to has already bounded it; BusType, for example, is checked against 65535 before
    // it lands in a uint16_t.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*converted)>, std::uint64_t>)
      out = static_cast<T>(*converted);
    else
      out = std::move(*converted);
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  const os::CimRow& row_;
  std::optional<std::string> error_;
};

auto unsigned_up_to(std::uint64_t max) {
  return [max](const CimValue& v) { return cim_unsigned(v, max); };
}

template <class Row, class Read>
std::expected<std::vector<Row>, std::string> read_rows(const std::vector<os::CimRow>& rows, Read read) {
  std::vector<Row> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto row = read(rows[i]);
    // Row numbers in messages start at 1, so a failure on the first row reads "row 1: property
    // Size: ...".
    if (!row) return std::unexpected(fmt::format("row {}: {}", i + 1, row.error()));
    out.push_back(std::move(*row));
  }
  return out;
}

// A drive letter whose character code is 0 means no letter. Read as the value is, so the record's
// field is written once; resetting it afterwards left g++ unsure the record's copy was initialised.
std::expected<std::optional<std::string>, std::string> cim_drive_letter(const CimValue& value) {
  auto letter = cim_optional_char(value);
  // letter is the expected, *letter the optional and **letter the text. Only a one-byte text
  // holding a zero byte becomes absent; other letters and absent values pass through unchanged.
  if (letter && *letter && **letter == std::string_view("\0", 1)) return std::optional<std::string>{};
  return letter;
}

}  // namespace

std::expected<std::uint64_t, std::string> cim_unsigned(const CimValue& value, std::uint64_t max) {
  // Either integer alternative passes if it lies in 0..max. A negative int64, or a value above
  // max, falls through to the error; for Number, int64 -1 gives "integer -1 is not an integer from
  // 0 to 4294967295".
  if (const auto* u = std::get_if<std::uint64_t>(&value); u && *u <= max) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&value);
      i && *i >= 0 && static_cast<std::uint64_t>(*i) <= max)
    return static_cast<std::uint64_t>(*i);
  return std::unexpected(fmt::format("{} is not an integer from 0 to {}", describe(value), max));
}

std::expected<bool, std::string> cim_bool(const CimValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b;
  return std::unexpected(fmt::format("{} is not a boolean", describe(value)));
}

std::expected<std::optional<std::string>, std::string> cim_optional_text(const CimValue& value) {
  // Null and the empty variant both mean absent, while an empty string is kept as a present text.
  if (std::holds_alternative<os::CimNull>(value) || std::holds_alternative<os::CimEmpty>(value))
    return std::optional<std::string>{};
  if (const auto* s = std::get_if<std::string>(&value)) return std::optional<std::string>{*s};
  return std::unexpected(fmt::format("{} is not a text", describe(value)));
}

std::expected<std::optional<std::string>, std::string> cim_optional_char(const CimValue& value) {
  if (std::holds_alternative<os::CimNull>(value) || std::holds_alternative<os::CimEmpty>(value))
    return std::optional<std::string>{};
  // A text of zero or two characters is refused, not cut short or treated as absent.
  if (const auto* s = std::get_if<std::string>(&value); s && character_count(*s) == 1)
    return std::optional<std::string>{*s};
  return std::unexpected(fmt::format("{} is not a single character", describe(value)));
}

std::expected<WmiDisk, std::string> wmi_disk_from_row(const os::CimRow& row) {
  WmiDisk disk;
  RowReader r(row);
  // Each property gets the bound of its field's type, so a value that would not fit fails instead
  // of wrapping.
  r.read("Number", disk.number, unsigned_up_to(std::numeric_limits<std::uint32_t>::max()));
  r.read("FriendlyName", disk.friendly_name, cim_optional_text);
  r.read("SerialNumber", disk.serial_number, cim_optional_text);
  r.read("Size", disk.size, unsigned_up_to(std::numeric_limits<std::uint64_t>::max()));
  r.read("BusType", disk.bus_type, unsigned_up_to(std::numeric_limits<std::uint16_t>::max()));
  r.read("BootFromDisk", disk.boot_from_disk, cim_bool);
  r.read("IsSystem", disk.is_system, cim_bool);
  if (r.error()) return std::unexpected(*r.error());
  return disk;
}

std::expected<WmiPartition, std::string> wmi_partition_from_row(const os::CimRow& row) {
  WmiPartition part;
  RowReader r(row);
  r.read("DiskNumber", part.disk_number, unsigned_up_to(std::numeric_limits<std::uint32_t>::max()));
  r.read("PartitionNumber", part.partition_number, unsigned_up_to(std::numeric_limits<std::uint32_t>::max()));
  r.read("Size", part.size, unsigned_up_to(std::numeric_limits<std::uint64_t>::max()));
  r.read("Offset", part.offset, unsigned_up_to(std::numeric_limits<std::uint64_t>::max()));
  // A partition without a letter can arrive as a zero character, which cim_drive_letter stores as
  // absent.
  r.read("DriveLetter", part.drive_letter, cim_drive_letter);
  if (r.error()) return std::unexpected(*r.error());
  return part;
}

std::expected<WmiVolume, std::string> wmi_volume_from_row(const os::CimRow& row) {
  WmiVolume volume;
  RowReader r(row);
  r.read("DriveLetter", volume.drive_letter, cim_drive_letter);
  r.read("FileSystem", volume.file_system, cim_optional_text);
  r.read("FileSystemLabel", volume.file_system_label, cim_optional_text);
  if (r.error()) return std::unexpected(*r.error());
  return volume;
}

std::string_view bus_text(std::uint16_t code) {
  switch (code) {
    case 7: return "USB";
    case 11: return "SATA";
    case 12: return "SD";
    case 13: return "MMC";
    case 17: return "NVMe";
    default: return "Unknown";
  }
}

std::expected<WmiSnapshot, PlatformError> enumerate_storage_wmi() {
  // Every failure below becomes an internal error whose text starts with the step that failed.
  auto fail = [](std::string text) { return std::unexpected(PlatformError::internal(std::move(text))); };
  if (auto com = os::com_initialize(); !com) return fail(fmt::format("COM init: {}", com.error()));
  auto connection = os::WmiConnection::connect(kStorageNamespace);
  if (!connection) return fail(fmt::format("WMI connect to {}: {}", kStorageNamespace, connection.error()));

  // Each query reads exactly the properties it selects.
  constexpr std::array<std::string_view, 7> kDiskProperties = {
      "Number", "FriendlyName", "SerialNumber", "Size", "BusType", "BootFromDisk", "IsSystem"};
  constexpr std::array<std::string_view, 5> kPartitionProperties = {"DiskNumber", "PartitionNumber", "Size",
                                                                    "Offset", "DriveLetter"};
  constexpr std::array<std::string_view, 3> kVolumeProperties = {"DriveLetter", "FileSystem",
                                                                 "FileSystemLabel"};

  // Asks only for the listed properties, then converts the rows; the first failing row ends the
  // whole query.
  auto run = [&]<class Row>(std::string_view wql, std::span<const std::string_view> properties,
                            auto read) -> std::expected<std::vector<Row>, std::string> {
    auto rows = connection->query(wql, properties);
    if (!rows) return std::unexpected(rows.error());
    return read_rows<Row>(*rows, read);
  };
  // The queries run in the order disks, partitions, volumes. A failure returns before the next
  // query starts, with the class name put in front of its message.
  auto disks = run.operator()<WmiDisk>(kDiskQuery, kDiskProperties, wmi_disk_from_row);
  if (!disks) return fail(fmt::format("MSFT_Disk query: {}", disks.error()));
  auto partitions =
      run.operator()<WmiPartition>(kPartitionQuery, kPartitionProperties, wmi_partition_from_row);
  if (!partitions) return fail(fmt::format("MSFT_Partition query: {}", partitions.error()));
  auto volumes = run.operator()<WmiVolume>(kVolumeQuery, kVolumeProperties, wmi_volume_from_row);
  if (!volumes) return fail(fmt::format("MSFT_Volume query: {}", volumes.error()));

  WmiSnapshot snapshot;
  snapshot.disks.reserve(disks->size());
  for (auto& d : *disks) {
    // vendor is left empty and the bus code becomes text. boot_from_disk and is_system fill boot
    // and system.
    snapshot.disks.push_back(DiskRow{std::string(bus_text(d.bus_type)), std::move(d.friendly_name),
                                     std::nullopt, std::move(d.serial_number), d.size, d.number,
                                     d.boot_from_disk, d.is_system});
  }
  snapshot.partitions = std::move(*partitions);
  snapshot.volumes = std::move(*volumes);
  return snapshot;
}

std::expected<WmiSnapshot, PlatformError> WmiStorageEnumerator::enumerate() {
  auto snapshot = run_catching("WMI task", enumerate_storage_wmi);
  if (!snapshot) return std::unexpected(snapshot.error());
  return std::move(*snapshot);
}

}  // namespace quarvel::platform
