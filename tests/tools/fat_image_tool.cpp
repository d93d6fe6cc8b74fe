// Test tool, not part of the product: lays out and formats an image file through the same code
// that prepares cards, so independent checkers (fsck.fat, sfdisk, mtools) can judge the result.
//
//   fat_image_tool format IMAGE DISK_BYTES PLAN_JSON [VOLUME_ID_BASE]
//
// The image is created if needed and set to DISK_BYTES (sparse); existing content is kept, as on a
// used card. PLAN_JSON is an SD plan as the host sends it. On success prints the planned
// partitions as one JSON line; a refused plan prints {"error": text} and exits with 2.
#include "fs/format.h"
#include "ipc/sd_plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using quarvel::fs::FsError;

class FileSectorWriter final : public quarvel::fs::SectorWriter {
 public:
  explicit FileSectorWriter(int fd) : fd_(fd) {}

  std::expected<void, FsError> write_sector(
      std::uint64_t lba, std::span<const std::uint8_t, quarvel::fs::kSectorBytes> bytes) override {
    return write_all(bytes.data(), bytes.size(), lba * quarvel::fs::kSectorBytes);
  }

  std::expected<void, FsError> write_zero_sectors(std::uint64_t lba, std::uint64_t count) override {
    // Small and never written: a fresh megabyte zero-filled here faulted in 256 pages, more than
    // all the rest of formatting a FAT16 card.
    static constexpr std::array<std::uint8_t, 64 * 1024> zeros{};
    std::uint64_t offset = lba * quarvel::fs::kSectorBytes;
    std::uint64_t left = count * quarvel::fs::kSectorBytes;
    while (left > 0) {
      const std::size_t n = left < zeros.size() ? static_cast<std::size_t>(left) : zeros.size();
      if (auto r = write_all(zeros.data(), n, offset); !r) return r;
      offset += n;
      left -= n;
    }
    return {};
  }

 private:
  std::expected<void, FsError> write_all(const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
      const ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(FsError::io(std::strerror(errno)));
      if (n == 0) return std::unexpected(FsError::io("failed to write whole buffer"));
      data += n;
      size -= static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  int fd_;
};

bool parse_u64(std::string_view text, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

int usage() {
  std::fputs("usage: fat_image_tool format IMAGE DISK_BYTES PLAN_JSON [VOLUME_ID_BASE]\n", stderr);
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6 || std::string_view(argv[1]) != "format") return usage();
  std::uint64_t disk_bytes = 0;
  std::uint64_t base = 0x12345678;
  if (!parse_u64(argv[3], disk_bytes) || (argc == 6 && !parse_u64(argv[5], base))) return usage();

  auto value = nlohmann::json::parse(argv[4], nullptr, false);
  if (value.is_discarded()) return usage();
  auto plan = quarvel::ipc::decode_sd_plan(value);
  if (!plan) {
    std::printf("%s\n", nlohmann::json{{"error", plan.error()}}.dump().c_str());
    return 2;
  }
  const auto specs = quarvel::fs::format_specs_of(*plan);
  auto format = quarvel::fs::plan_format(disk_bytes, specs, static_cast<std::uint32_t>(base));
  if (!format) {
    std::printf("%s\n", nlohmann::json{{"error", format.error().message()}}.dump().c_str());
    return 2;
  }

  const int fd = ::open(argv[2], O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(disk_bytes)) != 0) {
    std::fprintf(stderr, "%s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  FileSectorWriter writer(fd);
  auto written = quarvel::fs::write_format(*format, writer);
  if (::close(fd) != 0 || !written) {
    std::fprintf(stderr, "%s\n", written ? "close failed" : written.error().message().c_str());
    return 1;
  }

  nlohmann::json parts = nlohmann::json::array();
  for (const auto& p : format->partitions)
    parts.push_back({{"startLba", p.layout.start_lba},
                     {"sectors", p.layout.sectors},
                     {"mbrType", p.layout.mbr_type},
                     {"clusterCount", p.geometry.cluster_count},
                     {"sectorsPerCluster", p.geometry.sectors_per_cluster},
                     {"fatSectors", p.geometry.fat_sectors},
                     {"volumeId", p.params.volume_id}});
  std::printf("%s\n", nlohmann::json{{"partitions", parts}}.dump().c_str());
  return 0;
}
