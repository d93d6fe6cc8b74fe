// Firmware metadata extraction and validation, and the family id text reader, on arbitrary input.
// The input becomes the metadata page (with its magic kept most of the time, so the fields behind
// it are reached), the constraints and a family id text.
#include "firmware/extract.h"
#include "firmware/validate.h"
#include "uf2/file.h"

#include <fmt/format.h>

#include <algorithm>
#include "support/log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

// Findings are logged on some paths; the fuzzer wants no output per input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quarvel::log::init_filter("off");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarvel;
  if (size < 4) return 0;

  // Family id texts: a value read back prints to a text that reads as the same value.
  std::string_view text(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 24));
  if (auto id = firmware::parse_family_id(text)) {
    if (firmware::parse_family_id(fmt::format("{:#x}", *id)) != *id) std::abort();
  } else if (id.error().text != text) {
    std::abort();
  }

  uf2::Uf2File image;
  uf2::Uf2Block record;
  record.flags = uf2::kFlagFamilyIdPresent;
  record.target_addr =
      (data[0] & 1) ? firmware::kMetadataAddress : firmware::kMetadataAddress - (data[0] & 0xF0);
  record.payload_size = (data[1] & 1) ? 256 : data[2];
  record.family_id = uf2::kFamilyRp2350ArmS;
  record.num_blocks = 1;
  std::size_t n = std::min(size - 4, record.data.size());
  std::memcpy(record.data.data(), data + 4, n);
  if (data[3] & 1) std::memcpy(record.data.data(), "QUARVELFWMETA\0\0\0\x01\x00", 18);
  image.blocks.push_back(record);

  auto metadata = firmware::extract_embedded_metadata(image);
  std::optional<firmware::FirmwareConstraints> constraints;
  if (data[3] & 2) {
    constraints = firmware::FirmwareConstraints{{std::string(text)}, uf2::kFamilyRp2350ArmS, 0, 0};
    if (metadata && (data[3] & 4)) constraints->compatible_models.push_back(metadata->model);
  }
  auto report = firmware::validate_firmware(image, constraints);
  if (report.metadata != metadata) std::abort();
  bool seen_warning = false;
  bool any_error = false;
  for (const auto& issue : report.issues) {
    if (issue.severity == firmware::IssueSeverity::Warning)
      seen_warning = true;
    else if (seen_warning)
      std::abort();  // an error after a warning
    else
      any_error = true;
  }
  if (report.valid == any_error) std::abort();
  return 0;
}
