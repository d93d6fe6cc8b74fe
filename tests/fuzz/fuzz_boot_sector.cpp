// A partition's first sector as read from a card: parsed, and checked against a plan, whatever it
// holds.
#include "fs/fat_layout.h"
#include "fs/layout_check.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarvel;
  auto info = fs::parse_boot_sector(std::span<const std::uint8_t>(data, size));
  if (info) {
    if (fs::boot_sector_label(*info).size() > 11 * 3) std::abort();  // at most U+FFFD per byte
    (void)fs::boot_sector_fs_type(*info);
  }
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  fs::BootSectorTable table{{1, std::vector<std::byte>(bytes, bytes + size)}};
  const ipc::SdPlan plan{
      {{ipc::PartitionSize::bytes(1 << 20), ipc::FsType::Fat16, 2048, "Fuzz Label"}}, true, false};
  (void)fs::verify_partitions({{1, 1 << 20, "FAT"}}, plan, table);
  return 0;
}
