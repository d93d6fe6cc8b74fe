/*
 * Checks that uf2_error_code gives every Uf2Error kind its host error code, with IO failures
 * reported as IO.PERMISSION_DENIED and file-size, magic and composition failures all as
 * UF2.INVALID_FORMAT. The message it returns must be the error's own message().
 */
#include "sidecar/handlers/compose.h"

#include <gtest/gtest.h>

namespace quarvel::handlers {
namespace {

TEST(Uf2ErrorCode, EveryKindHasItsCode) {
  using E = uf2::Uf2Error;
  const std::pair<E, std::string> cases[] = {
      {E{E::Io{"gone"}}, "IO.PERMISSION_DENIED"},
      {E{E::BadFileSize{1000}}, "UF2.INVALID_FORMAT"},
      {E{E::BadMagic{3}}, "UF2.INVALID_FORMAT"},
      {E{E::CompositionFailed{"x"}}, "UF2.INVALID_FORMAT"},
      {E{E::IncompatibleFamily{1, 2}}, "UF2.INCOMPATIBLE_FAMILY"},
      {E{E::OffsetNotAligned{0x100}}, "UF2.OFFSET_NOT_ALIGNED"},
      {E{E::OverCapacity{2, 1}}, "UF2.OVER_CAPACITY"},
      {E{E::Overlap{0x10000000}}, "UF2.OVERLAP"},
      {E{E::MetadataMismatch{"model", "a", "b"}}, "UF2.METADATA_MISMATCH"},
  };
  for (const auto& [error, code] : cases) {
    auto [got_code, message] = uf2_error_code(error);
    EXPECT_EQ(got_code, code) << message;
    EXPECT_EQ(message, error.message());
  }
}

}  // namespace
}  // namespace quarvel::handlers
