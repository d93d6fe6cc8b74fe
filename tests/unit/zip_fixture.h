// Zip archives of stored entries, written byte by byte so a test can make any header lie: a
// wrong CRC, a declared size smaller than the data, the encryption flag, a link's attributes, a
// directory count no directory holds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarvel::testing_support {

struct ZipEntry {
  ZipEntry(std::string entry_name, std::string entry_data)
      : name(std::move(entry_name)), data(std::move(entry_data)) {}

  std::string name;
  std::string data;
  std::optional<std::uint32_t> crc;            // the stored CRC-32; absent: the data's own
  std::optional<std::uint32_t> declared_size;  // the uncompressed size; absent: the data's length
  std::uint16_t flags = 0;                     // bit 0: encrypted
  std::uint32_t unix_mode = 0;                 // e.g. 0120777 for a link; 0: none recorded
};

inline std::uint32_t crc32_of(const std::string& data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

inline void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// `declared_entries` replaces the entry count of the end record.
inline std::string make_zip(const std::vector<ZipEntry>& entries,
                            std::optional<std::uint16_t> declared_entries = std::nullopt) {
  std::string out;
  std::string directory;
  for (const auto& e : entries) {
    auto offset = out.size();
    auto crc = e.crc.value_or(crc32_of(e.data));
    auto size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    put_le(out, 0x04034b50, 4);
    put_le(out, 20, 2);
    put_le(out, e.flags, 2);
    put_le(out, 0, 2);  // stored
    put_le(out, 0, 4);  // time and date
    put_le(out, crc, 4);
    put_le(out, e.data.size(), 4);
    put_le(out, size, 4);
    put_le(out, e.name.size(), 2);
    put_le(out, 0, 2);
    out += e.name;
    out += e.data;

    put_le(directory, 0x02014b50, 4);
    put_le(directory, (3u << 8) | 20u, 2);  // made by Unix
    put_le(directory, 20, 2);
    put_le(directory, e.flags, 2);
    put_le(directory, 0, 2);
    put_le(directory, 0, 4);
    put_le(directory, crc, 4);
    put_le(directory, e.data.size(), 4);
    put_le(directory, size, 4);
    put_le(directory, e.name.size(), 2);
    put_le(directory, 0, 2);
    put_le(directory, 0, 2);
    put_le(directory, 0, 2);
    put_le(directory, 0, 2);
    put_le(directory, std::uint64_t{e.unix_mode} << 16, 4);
    put_le(directory, offset, 4);
    directory += e.name;
  }
  auto directory_offset = out.size();
  out += directory;
  auto count = declared_entries.value_or(static_cast<std::uint16_t>(entries.size()));
  put_le(out, 0x06054b50, 4);
  put_le(out, 0, 4);
  put_le(out, count, 2);
  put_le(out, count, 2);
  put_le(out, directory.size(), 4);
  put_le(out, directory_offset, 4);
  put_le(out, 0, 2);
  return out;
}

}  // namespace quarvel::testing_support
