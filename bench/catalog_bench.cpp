// Sealed catalog write and parse over 256 ROMs of 128 KiB (32 MiB), and mapper inference over a
// 1 MiB ROM. Throughput counts ROM bytes.
#include "catalog/infer.h"
#include "catalog/sealed.h"
#include "support/atomic_file.h"
#include "support/sha256.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <vector>

namespace {

using namespace quarvel::catalog;
namespace fs = std::filesystem;

constexpr std::size_t kRoms = 256;
constexpr std::size_t kRomSize = 128 * 1024;

const CatalogKey& bench_key() {
  static const CatalogKey key(CatalogKey::Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  return key;
}

const std::vector<RomEntry>& bench_entries() {
  static const std::vector<RomEntry> entries = [] {
    std::mt19937 rng(7);
    std::vector<RomEntry> out(kRoms);
    for (std::size_t i = 0; i < kRoms; ++i) {
      out[i].name = "ROM number " + std::to_string(i);
      out[i].mapper = Mapper::Konami4;
      out[i].rom.resize(kRomSize);
      for (auto& b : out[i].rom) b = static_cast<std::uint8_t>(rng());
      quarvel::Sha256 hash;
      hash.update(std::as_bytes(std::span(out[i].rom)));
      out[i].sha256 = hash.finish();
      out[i].source_path = fs::path("roms") / (out[i].name + ".rom");
    }
    return out;
  }();
  return entries;
}

fs::path bench_file() {
  return fs::temp_directory_path() / "quarvel-catalog-bench.qcat";
}

void BM_SealedWrite(benchmark::State& state) {
  const auto& entries = bench_entries();
  for (auto _ : state) {
    auto saved = save_catalog_file(entries, bench_file(), bench_key());
    if (!saved) state.SkipWithError(saved.error().display().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRoms * kRomSize));
}
BENCHMARK(BM_SealedWrite)->Unit(benchmark::kMillisecond);

void BM_SealedParse(benchmark::State& state) {
  if (!save_catalog_file(bench_entries(), bench_file(), bench_key())) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto loaded = load_catalog_file(bench_file(), bench_key());
    if (!loaded || loaded->size() != kRoms) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRoms * kRomSize));
  fs::remove(bench_file());
}
BENCHMARK(BM_SealedParse)->Unit(benchmark::kMillisecond);

void BM_InferMapper1MiB(benchmark::State& state) {
  // Random bytes reach the write-address statistics and scan the whole image.
  std::vector<std::uint8_t> rom(1 << 20);
  std::mt19937 rng(3);
  for (auto& b : rom) b = static_cast<std::uint8_t>(rng());
  for (auto _ : state) benchmark::DoNotOptimize(infer_mapper(rom, std::nullopt));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rom.size()));
}
BENCHMARK(BM_InferMapper1MiB)->Unit(benchmark::kMicrosecond);

// "LD (address),A" over and over in 1 MiB.
std::vector<std::uint8_t> repeated_write(std::uint16_t address) {
  std::vector<std::uint8_t> rom(1 << 20);
  for (std::size_t i = 0; i + 2 < rom.size(); i += 3) {
    rom[i] = 0x32;
    rom[i + 1] = static_cast<std::uint8_t>(address & 0xFF);
    rom[i + 2] = static_cast<std::uint8_t>(address >> 8);
  }
  return rom;
}

void BM_InferMapper1MiBWorstCase(benchmark::State& state) {
  // Every third byte is an opcode whose address (0xC000) is outside the window: the set never
  // fills and every opcode is looked at.
  const auto rom = repeated_write(0xC000);
  for (auto _ : state) benchmark::DoNotOptimize(infer_mapper(rom, std::nullopt));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rom.size()));
}
BENCHMARK(BM_InferMapper1MiBWorstCase)->Unit(benchmark::kMicrosecond);

void BM_InferMapper1MiBRepeatedWrite(benchmark::State& state) {
  // Every opcode is in the window (0x6000), and the set never fills.
  const auto rom = repeated_write(0x6000);
  for (auto _ : state) benchmark::DoNotOptimize(infer_mapper(rom, std::nullopt));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rom.size()));
}
BENCHMARK(BM_InferMapper1MiBRepeatedWrite)->Unit(benchmark::kMicrosecond);

void BM_InferMapper1MiBWholeScan(benchmark::State& state) {
  // Random bytes whose opcodes all name addresses outside the window: nothing is collected, so
  // the whole image is scanned, as for a ROM that writes to no bank register.
  std::vector<std::uint8_t> rom(1 << 20);
  std::mt19937 rng(5);
  for (auto& b : rom) b = static_cast<std::uint8_t>(rng());
  for (std::size_t i = 0; i + 2 < rom.size(); ++i)
    if (rom[i] == 0x32) rom[i + 2] = 0xC0;
  for (auto _ : state) benchmark::DoNotOptimize(infer_mapper(rom, std::nullopt));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rom.size()));
}
BENCHMARK(BM_InferMapper1MiBWholeScan)->Unit(benchmark::kMicrosecond);

// What any save and load of the same ROM bytes must at least do, side by side in the same run:
// gather the ROMs into one fresh buffer, and write that many bytes to a file durably.
void BM_BaselineGatherRoms(benchmark::State& state) {
  const auto& entries = bench_entries();
  for (auto _ : state) {
    std::vector<std::uint8_t> all;
    all.reserve(kRoms * kRomSize);
    for (const auto& entry : entries) all.insert(all.end(), entry.rom.begin(), entry.rom.end());
    benchmark::DoNotOptimize(all.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRoms * kRomSize));
}
BENCHMARK(BM_BaselineGatherRoms)->Unit(benchmark::kMillisecond);

void BM_BaselineDurableWrite(benchmark::State& state) {
  std::vector<std::byte> bytes(kRoms * kRomSize, std::byte{0x5A});
  for (auto _ : state) {
    auto written = quarvel::write_file_atomic(bench_file(), bytes, quarvel::FileAccess::Default);
    if (!written) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRoms * kRomSize));
  fs::remove(bench_file());
}
BENCHMARK(BM_BaselineDurableWrite)->Unit(benchmark::kMillisecond);

}  // namespace
