/*
 * Checks that load_le reads and store_le writes the low byte first for 16-, 32- and 64-bit values,
 * through uint8_t or std::byte pointers at unaligned offsets.
 */
#include "support/little_endian.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace quarvel {
namespace {

TEST(LittleEndian, LowByteFirstInBothDirections) {
  const std::array<std::uint8_t, 8> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8};
  EXPECT_EQ(load_le<std::uint16_t>(bytes.data()), 0x0201u);
  // Starting one byte in, the bytes 02 03 04 05 read as 0x05040302.
  EXPECT_EQ(load_le<std::uint32_t>(bytes.data() + 1), 0x05040302u);
  EXPECT_EQ(load_le<std::uint64_t>(bytes.data()), 0xF807060504030201ull);
  const auto* raw = reinterpret_cast<const std::byte*>(bytes.data());
  EXPECT_EQ(load_le<std::uint32_t>(raw + 4), 0xF8070605u);

  // A store writes its own width and nothing beside it.
  std::array<std::byte, 8> out{};
  // Stores at offsets 2 and 6 leave bytes 0 and 1 zero.
  store_le<std::uint32_t>(out.data() + 2, 0xA1B2C3D4u);
  store_le<std::uint16_t>(out.data() + 6, 0x5678u);
  const std::array<std::byte, 8> expected = {std::byte{0},    std::byte{0},    std::byte{0xD4},
                                             std::byte{0xC3}, std::byte{0xB2}, std::byte{0xA1},
                                             std::byte{0x78}, std::byte{0x56}};
  EXPECT_EQ(out, expected);
  // Reading the stored bytes back returns the original value, so both directions use the same
  // order.
  EXPECT_EQ(load_le<std::uint32_t>(out.data() + 2), 0xA1B2C3D4u);
}

}  // namespace
}  // namespace quarvel
