// Small UF2 images built in the test, block by block.
#pragma once

#include "uf2/file.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace quarvel::testing_support {

inline constexpr std::uint32_t kArmS = uf2::kFamilyRp2350ArmS;

// Field order matters because tests fill this positionally as target, family, block number, block
// count, payload size, fill. The defaults describe a lone 256-byte block with a family at
// 0x10000000.
struct BlockSpec {
  std::uint32_t target_addr = 0x10000000;
  std::optional<std::uint32_t> family = uf2::kFamilyRp2350ArmS;
  std::uint32_t block_no = 0;
  std::uint32_t num_blocks = 1;
  std::uint32_t payload_size = 256;
  std::uint8_t fill = 0xA5;
};

inline uf2::Uf2Block make_block(const BlockSpec& spec) {
  uf2::Uf2Block block;
  // The family flag is set only when a family is given; otherwise the family word is left 0.
  block.flags = spec.family ? uf2::kFlagFamilyIdPresent : 0;
  block.target_addr = spec.target_addr;
  block.payload_size = spec.payload_size;
  block.block_no = spec.block_no;
  block.num_blocks = spec.num_blocks;
  block.family_id = spec.family.value_or(0);
  // Every data byte is filled, including those past payload_size.
  block.data.fill(std::byte{spec.fill});
  return block;
}

// n well-formed blocks of one family at consecutive pages; each page's bytes name its index.
inline uf2::Uf2File single_family_image(std::uint32_t family, std::uint32_t n,
                                        std::uint32_t start = 0x10000000) {
  uf2::Uf2File file;
  for (std::uint32_t i = 0; i < n; ++i)
    file.blocks.push_back(make_block({start + 256 * i, family, i, n, 256, static_cast<std::uint8_t>(i + 1)}));
  return file;
}

// A 256-byte firmware metadata record page.
struct RecordSpec {
  // The explicit length 16 keeps the trailing NULs, which a string_view built from the literal
  // alone would stop before.
  std::string_view magic{"QUARVELFWMETA\0\0\0", 16};
  std::uint16_t version = 1;
  std::uint32_t family_id = uf2::kFamilyRp2350ArmS;
  std::string_view model = "msx-cart-a";
  std::string_view firmware_version = "1.2.3";
  std::uint32_t catalog_target_addr = 0x10200000;
  std::uint32_t max_catalog_size = 0x100000;
};

inline void put_u32(uf2::Uf2Block& block, std::size_t offset, std::uint32_t v) {
  // Little-endian: byte i takes bits 8i to 8i+7.
  for (int i = 0; i < 4; ++i) block.data[offset + i] = std::byte(v >> (8 * i));
}

inline uf2::Uf2Block record_block(const RecordSpec& spec, std::uint32_t block_no = 0,
                                  std::uint32_t num_blocks = 1) {
  // The zero fill leaves unset text bytes NUL. Fields sit at 0 magic, 16 version, 18 family, 22
  // model (32 bytes), 54 firmware version (24), 78 catalog address and 82 catalog size, with text
  // truncated to its width.
  uf2::Uf2Block block = make_block({0x10FFFF00, uf2::kFamilyRp2350ArmS, block_no, num_blocks, 256, 0});
  std::memcpy(block.data.data(), spec.magic.data(), spec.magic.size());
  block.data[16] = std::byte(spec.version & 0xFF);
  block.data[17] = std::byte(spec.version >> 8);
  put_u32(block, 18, spec.family_id);
  std::memcpy(block.data.data() + 22, spec.model.data(), std::min<std::size_t>(spec.model.size(), 32));
  std::memcpy(block.data.data() + 54, spec.firmware_version.data(),
              std::min<std::size_t>(spec.firmware_version.size(), 24));
  put_u32(block, 78, spec.catalog_target_addr);
  put_u32(block, 82, spec.max_catalog_size);
  return block;
}

}  // namespace quarvel::testing_support
