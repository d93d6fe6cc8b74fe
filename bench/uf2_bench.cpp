// UF2 work on full-size images: parsing and validating a 32 MiB image (65,536 blocks), flattening
// it, reading it from a file, and composing a 2 MiB firmware with a 4 MiB catalog, each beside the
// plain copy of the same bytes it is measured against.
#include "firmware/validate.h"
#include "support/log.h"
#include "uf2/composer.h"
#include "uf2/file.h"
#include "uf2/validate.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

using namespace quarvel;
namespace fs = std::filesystem;

uf2::Uf2File make_image(std::uint32_t blocks, std::uint32_t start) {
  uf2::Uf2File file;
  file.blocks.reserve(blocks);
  for (std::uint32_t i = 0; i < blocks; ++i) {
    uf2::Uf2Block b;
    b.flags = uf2::kFlagFamilyIdPresent;
    b.target_addr = start + 256 * i;
    b.payload_size = 256;
    b.block_no = i;
    b.num_blocks = blocks;
    b.family_id = uf2::kFamilyRp2350ArmS;
    b.data.fill(std::byte(i));
    file.blocks.push_back(b);
  }
  return file;
}

const std::vector<std::byte>& image_32mib() {
  static const std::vector<std::byte> bytes = uf2::uf2_to_bytes(make_image(65536, 0x10000000));
  return bytes;
}

void quiet() {
  static bool done = (log::init_filter("off"), true);
  (void)done;
}

void BM_ParseValidate32MiB(benchmark::State& state) {
  quiet();
  const auto& bytes = image_32mib();
  for (auto _ : state) {
    auto file = uf2::parse_uf2_bytes(bytes);
    benchmark::DoNotOptimize(uf2::validate_uf2(*file, {std::nullopt, true, false}));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseValidate32MiB)->Unit(benchmark::kMillisecond);

void BM_ParseValidateFlatten32MiB(benchmark::State& state) {
  quiet();
  const auto& bytes = image_32mib();
  for (auto _ : state) {
    auto file = uf2::parse_uf2_bytes(bytes);
    benchmark::DoNotOptimize(uf2::validate_uf2(*file, {std::nullopt, true, false}));
    benchmark::DoNotOptimize(uf2::flatten_pages(*file));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseValidateFlatten32MiB)->Unit(benchmark::kMillisecond);

// The whole "firmware.validate" work after decoding: read, parse, check, look for the record.
void BM_ReadValidateFirmware32MiB(benchmark::State& state) {
  quiet();
  fs::path path = fs::temp_directory_path() / "quarvel-uf2-bench.uf2";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image_32mib().data()),
              static_cast<std::streamsize>(image_32mib().size()));
  }
  for (auto _ : state) {
    auto file = uf2::read_uf2_file(path);
    benchmark::DoNotOptimize(firmware::validate_firmware(*file, std::nullopt));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image_32mib().size()));
  fs::remove(path);
}
BENCHMARK(BM_ReadValidateFirmware32MiB)->Unit(benchmark::kMillisecond);

// 2 MiB of firmware (8,192 blocks at 0x10000000) and a 4 MiB catalog at 0x10400000.
struct ComposeInput {
  uf2::Uf2File firmware = make_image(8192, 0x10000000);
  std::vector<std::byte> catalog = std::vector<std::byte>(4u << 20, std::byte{0x42});
  uf2::ComposeRules rules{uf2::kFamilyRp2350ArmS, 0x10400000, 4u << 20};
};

void BM_Compose2MiBFirmware4MiBCatalog(benchmark::State& state) {
  quiet();
  ComposeInput in;
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    auto composed = uf2::compose_uf2(in.firmware, in.catalog, in.rules);
    auto bytes = uf2::uf2_to_bytes(*composed);
    out_bytes = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out_bytes));
}
BENCHMARK(BM_Compose2MiBFirmware4MiBCatalog)->Unit(benchmark::kMillisecond);

// The yardstick: a plain copy of as many bytes as the composed image has (24,576 blocks).
void BM_CopyComposedSizedBuffer(benchmark::State& state) {
  std::vector<std::byte> source(24576 * uf2::kBlockSize, std::byte{1});
  for (auto _ : state) {
    std::vector<std::byte> copy(source.size());
    std::memcpy(copy.data(), source.data(), source.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_CopyComposedSizedBuffer)->Unit(benchmark::kMillisecond);

// Compose and save (flushed to the disk), against copying a file of the composed size.
void BM_ComposeAndWrite(benchmark::State& state) {
  quiet();
  ComposeInput in;
  fs::path path = fs::temp_directory_path() / "quarvel-compose-bench.uf2";
  for (auto _ : state) {
    auto composed = uf2::compose_uf2(in.firmware, in.catalog, in.rules);
    if (!uf2::write_uf2_file(path, *composed)) state.SkipWithError("write failed");
  }
  fs::remove(path);
}
BENCHMARK(BM_ComposeAndWrite)->Unit(benchmark::kMillisecond);

void BM_CopyFileOfComposedSize(benchmark::State& state) {
  fs::path source = fs::temp_directory_path() / "quarvel-copy-bench-src.bin";
  fs::path target = fs::temp_directory_path() / "quarvel-copy-bench-dst.bin";
  {
    std::vector<char> bytes(24576 * uf2::kBlockSize, 1);
    std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  for (auto _ : state) fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  fs::remove(source);
  fs::remove(target);
}
BENCHMARK(BM_CopyFileOfComposedSize)->Unit(benchmark::kMillisecond);

}  // namespace
