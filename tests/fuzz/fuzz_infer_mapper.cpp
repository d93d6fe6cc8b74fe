// Mapper inference on arbitrary images and file stems. The first byte picks the form: the input
// as the image itself, or an image of a length the content rules care about (8 KiB multiples up
// to just over 1 MiB) made of zeros with the input's 6-byte records patched in (a 3-byte offset
// and 3 bytes), so cartridge headers and "LD (nn),A" writes land anywhere. The second byte is the
// length of a stem taken from the front of the input. The write statistics are checked against a
// byte-by-byte reading.
#include "catalog/infer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace {

using namespace quarvel::catalog;

bool consistent(const MapperInference& r) {
  if (!r.mapper) return !r.detection_source && r.confidence == MapperConfidence::Unknown;
  return r.detection_source && r.confidence != MapperConfidence::Unknown;
}

// One zeroed image per length, kept between runs (making and zeroing a fresh MiB for every input
// would cost more than the inference); each run's patches are zeroed again afterwards.
class PatchedImage {
 public:
  PatchedImage(std::uint8_t size_class, std::span<const std::uint8_t> records) {
    static constexpr std::size_t kSizes[] = {8192,   16384,  24576,   32768,          49152,   65536,
                                             131072, 262144, 1048576, 1048576 + 8192, 8192 + 1};
    static std::vector<std::uint8_t> images[std::size(kSizes)];
    auto& image = images[size_class % std::size(kSizes)];
    image.resize(kSizes[size_class % std::size(kSizes)]);
    image_ = &image;
    for (std::size_t off = 0; off + 6 <= records.size(); off += 6) {
      const std::uint8_t* r = records.data() + off;
      std::size_t at = (r[0] | (r[1] << 8) | (static_cast<std::size_t>(r[2]) << 16)) % image.size();
      for (std::size_t k = 0; k < 3 && at + k < image.size(); ++k) image[at + k] = r[3 + k];
      patched_.push_back(at);
    }
  }
  ~PatchedImage() {
    for (std::size_t at : patched_)
      for (std::size_t k = 0; k < 3 && at + k < image_->size(); ++k) (*image_)[at + k] = 0;
  }
  PatchedImage(const PatchedImage&) = delete;
  PatchedImage& operator=(const PatchedImage&) = delete;
  std::span<const std::uint8_t> bytes() const { return *image_; }

 private:
  std::vector<std::uint8_t>* image_;
  std::vector<std::size_t> patched_;
};

// The write statistics read byte by byte, as a reference for the word-at-a-time scan.
WriteAddressSet plain_write_addresses(std::span<const std::uint8_t> rom) {
  WriteAddressSet set;
  for (std::size_t i = 16; i + 2 < rom.size() && set.size() < 64; ++i) {
    auto a = static_cast<std::uint16_t>(rom[i + 1] | (rom[i + 2] << 8));
    if (rom[i] == 0x32 && a >= 0x4000 && a <= 0xBFFF) set.insert(a);
  }
  return set;
}

bool check(std::span<const std::uint8_t> image, std::optional<std::string_view> stem) {
  // The scan's logic is local to a word and the image's ends, so small images show any fault;
  // reading a MiB byte by byte for every input would slow the fuzzer tenfold.
  if (image.size() <= 65536 && collect_write_addresses(image) != plain_write_addresses(image)) return false;
  const MapperInference result = infer_mapper(image, stem);
  if (!consistent(result)) return false;
  if (!(infer_mapper(image, stem) == result)) return false;
  if (stem) {
    if (auto named = mapper_from_file_name(*stem)) {
      if (result.mapper != named || result.detection_source != DetectionSource::FilenameSuffix) return false;
    }
    (void)msx_gen_from_file_name(*stem);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  std::span<const std::uint8_t> rest(data + 2, size - 2);
  const std::size_t stem_length = std::min<std::size_t>(data[1] & 0x3F, rest.size());
  std::optional<std::string_view> stem;
  if (data[1] & 0x80) stem = std::string_view(reinterpret_cast<const char*>(rest.data()), stem_length);
  rest = rest.subspan(stem ? stem_length : 0);

  bool good;
  if (mode & 1) {
    PatchedImage image(static_cast<std::uint8_t>(mode >> 1), rest);
    good = check(image.bytes(), stem);
  } else {
    good = check(rest, stem);
  }
  if (!good) std::abort();
  return 0;
}
