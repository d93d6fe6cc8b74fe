// SD plan records: how a card is to be partitioned and formatted. The host sends one as "plan" of
// "disk.prepareSd" and as "expectedPlan" of "disk.validateSd". The decoder takes any list length,
// any size and any cluster size; the layout code refuses what it cannot lay out.
#pragma once

#include "ipc/payload_values.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::ipc {

enum class FsType : std::uint8_t { Fat16, Fat32 };

// The names on the wire, in declaration order ("fat16", "fat32").
inline constexpr auto kFsTypeNames =
    enumeration<FsType>({{"fat16", FsType::Fat16}, {"fat32", FsType::Fat32}});

// "Fat16" / "Fat32": how the layout's error texts name the type.
std::string_view fs_type_display(FsType fs);
// "fat16" / "fat32": the wire name, also what the layout check expects a volume to report.
std::string_view fs_type_wire_name(FsType fs);

// A byte count, or every sector from the partition's start to the end of the disk.
class PartitionSize {
 public:
  static constexpr PartitionSize bytes(std::uint64_t count) { return PartitionSize(count, false); }
  static constexpr PartitionSize remaining() { return PartitionSize(0, true); }
  PartitionSize() = default;

  [[nodiscard]] constexpr bool is_remaining() const { return remaining_; }
  // The byte count; 0 for Remaining.
  [[nodiscard]] constexpr std::uint64_t byte_count() const { return bytes_; }

  bool operator==(const PartitionSize&) const = default;

 private:
  constexpr PartitionSize(std::uint64_t count, bool remaining) : bytes_(count), remaining_(remaining) {}
  std::uint64_t bytes_ = 0;
  bool remaining_ = false;
};

struct SdPartitionSpec {
  PartitionSize size_bytes;
  FsType fs = FsType::Fat32;
  std::uint32_t cluster_bytes = 0;
  std::optional<std::string> label;

  bool operator==(const SdPartitionSpec&) const = default;
};

struct SdPlan {
  std::vector<SdPartitionSpec> partitions;
  bool mbr = false;                 // required on the wire; preparation always writes an MBR
  bool zero_first_sectors = false;  // required on the wire; not acted on

  bool operator==(const SdPlan&) const = default;
};

// A string or a one-key map naming "fat16" or "fat32".
Decoded<FsType> fs_type_from_value(const nlohmann::json& value);

// A non-negative integer (a fractional number is truncated and clamped into the u64 range) or
// exactly "remaining".
Decoded<PartitionSize> deserialize_partition_size(const nlohmann::json& value);

// Object {"sizeBytes", "fs", "clusterBytes", "label"?} or array of all four (label may be null).
Decoded<SdPartitionSpec> decode_sd_partition_spec(const nlohmann::json& value);

// Object {"partitions", "mbr", "zeroFirstSectors"} or array of the three.
Decoded<SdPlan> decode_sd_plan(const nlohmann::json& value);

}  // namespace quarvel::ipc
