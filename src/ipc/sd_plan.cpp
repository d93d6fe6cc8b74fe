/*
 * Decodes the SD plan payloads. Two record tables are walked by decode_record, and the plan's
 * "partitions" field is read as a list whose elements each go through the partition-spec decoder.
 * A partition size is a signed or unsigned integer, a float truncated and clamped into u64, or
 * exactly "remaining". FsType is read by wire name and also mapped to its display and wire texts.
 */
#include "ipc/sd_plan.h"

#include "ipc/payload_decoder.h"

#include <cmath>
#include <limits>

namespace quarvel::ipc {

namespace {

using nlohmann::json;

// The expectation named when a size is neither a number nor a string.
constexpr std::string_view kPartitionSizeExpected = "a non-negative integer or the string \"remaining\"";

constexpr auto kSdPartitionSpecRecord = record<SdPartitionSpec>(
    "struct SdPartitionSpec",
    required_field<&SdPartitionSpec::size_bytes, deserialize_partition_size>("sizeBytes"),
    required_field<&SdPartitionSpec::fs, fs_type_from_value>("fs"),
    required_field<&SdPartitionSpec::cluster_bytes, u32_from_value>("clusterBytes"),
    optional_field<&SdPartitionSpec::label, option_string_from_value>("label"));

constexpr auto kSdPlanRecord = record<SdPlan>(
    "struct SdPlan",
    required_field<&SdPlan::partitions, list_from_value<decode_sd_partition_spec>>("partitions"),
    required_field<&SdPlan::mbr, bool_from_value>("mbr"),
    required_field<&SdPlan::zero_first_sectors, bool_from_value>("zeroFirstSectors"));

// A fractional size is cut toward zero and held inside the u64 range.
std::uint64_t clamp_to_u64(double value) {
  // !(value > 0.0) catches negatives, both zeros and NaN in one test; for example, -2.5 gives 0.
  if (!(value > 0.0)) return 0;  // negative, -0.0 (and NaN, which JSON cannot carry)
  // 2^64 is exactly representable as a double, whereas the u64 maximum is not. Comparing with >=
  // before the cast keeps it in range: 1.9e19 gives the u64 maximum, and 3.7 gives 3.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (value >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::trunc(value));
}

}  // namespace

std::string_view fs_type_display(FsType fs) {
  switch (fs) {
    case FsType::Fat16: return "Fat16";
    case FsType::Fat32: return "Fat32";
  }
  // Reached only for a value outside the declared enumerators.
  return "Fat32";
}

std::string_view fs_type_wire_name(FsType fs) {
  switch (fs) {
    case FsType::Fat16: return "fat16";
    case FsType::Fat32: return "fat32";
  }
  return "fat32";
}

Decoded<FsType> fs_type_from_value(const json& value) {
  return enum_from_value(value, kFsTypeNames);
}

Decoded<PartitionSize> deserialize_partition_size(const json& value) {
  if (value.is_number_unsigned()) return PartitionSize::bytes(value.get<std::uint64_t>());
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // An integer -1 is refused here, whereas a float -1.5 is clamped to 0 further down.
    if (v < 0) return std::unexpected(std::string("partition size cannot be negative"));
    return PartitionSize::bytes(static_cast<std::uint64_t>(v));
  }
  if (value.is_number_float()) return PartitionSize::bytes(clamp_to_u64(value.get<double>()));
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Exact, case-sensitive match: "Remaining" is refused.
    if (text == "remaining") return PartitionSize::remaining();
    // describe_string gives `string "..."`; the message wants the quoted, escaped part alone.
    std::string quoted = json_errors::describe_string(text);
    constexpr std::string_view kPrefix = "string ";
    if (quoted.starts_with(kPrefix)) quoted.erase(0, kPrefix.size());
    // For the text "rest", this yields: expected "remaining", got "rest".
    return std::unexpected("expected \"remaining\", got " + quoted);
  }
  // null, booleans, arrays and objects end here.
  return std::unexpected(json_errors::invalid_type(json_errors::describe(value), kPartitionSizeExpected));
}

Decoded<SdPartitionSpec> decode_sd_partition_spec(const json& value) {
  return decode_record(value, kSdPartitionSpecRecord);
}

Decoded<SdPlan> decode_sd_plan(const json& value) {
  return decode_record(value, kSdPlanRecord);
}

}  // namespace quarvel::ipc
