// Unsigned integers stored low byte first, the order of every binary format we read and write
// (UF2 blocks, MBR and FAT sectors, catalogs, firmware metadata), whatever the host's own order.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace quarvel {

template <class Byte>
concept SingleByte = sizeof(Byte) == 1;

template <std::unsigned_integral T, SingleByte Byte>
T load_le(const Byte* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}

template <std::unsigned_integral T, SingleByte Byte>
void store_le(Byte* p, std::type_identity_t<T> value) {
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  std::memcpy(p, &value, sizeof value);
}

}  // namespace quarvel
