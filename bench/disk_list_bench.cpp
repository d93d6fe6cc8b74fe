// "disk.list" answered from the warm cache, and a cold storage enumeration of a simulated machine
// with 32 disks of 4 partitions each (the description is written to a temporary folder).
#include "platform/disks/discovery.h"
#include "platform/disks/disk_platform.h"
#include "platform/disks/list_cache.h"
#include "platform/disks/storage_rows.h"
#include "sidecar/handlers/disk.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace {

using namespace quarvel;
using nlohmann::json;

// Sets QUARVEL_SIM_MACHINE to a fresh machine of `disks` disks with `parts` lettered partitions
// each (letters repeat past Z; each partition has its volume).
class BenchMachine {
 public:
  // The process id in the folder name keeps separate runs from sharing a machine description.
  BenchMachine(int disks, int parts) {
    folder_ =
        std::filesystem::temp_directory_path() / ("quarvel-bench-machine-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    json list = json::array();
    for (int d = 0; d < disks; ++d) {
      json partitions = json::array();
      for (int p = 0; p < parts; ++p) {
        // Letters count across all partitions of the machine: with 4 partitions, disk 6 partition
        // 2 gives (24 + 2) % 26 = 0, so "A".
        std::string letter(1, static_cast<char>('A' + (d * parts + p) % 26));
        // Partition p starts at (p + 1) MiB and is 1 MiB long, so the partitions of a disk never
        // overlap.
        partitions.push_back({{"offset", 1048576 * (p + 1)},
                              {"size", 1048576},
                              {"letter", letter},
                              {"volume", {{"fs", "FAT32"}, {"label", "VOL" + std::to_string(p)}}}});
      }
      list.push_back({{"number", d},
                      {"model", "Disk model " + std::to_string(d)},
                      {"serial", "SERIAL" + std::to_string(d)},
                      {"size", 64ull << 30},
                      {"bus", d % 2 ? "USB" : "SATA"},
                      {"partitions", std::move(partitions)}});
    }
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the variable names its folder.
    std::ofstream(folder_ / "machine.json") << json{{"disks", std::move(list)}}.dump();
    ::setenv("QUARVEL_SIM_MACHINE", folder_.c_str(), 1);
  }
  ~BenchMachine() {
    ::unsetenv("QUARVEL_SIM_MACHINE");
    std::filesystem::remove_all(folder_);
  }

 private:
  std::filesystem::path folder_;
};

void BM_DiskListWarmCache(benchmark::State& state) {
  // state.range(0) disks of 2 partitions each; the registration below runs 3 and 32.
  BenchMachine machine(static_cast<int>(state.range(0)), 2);
  // One hour of lifetime and no prewarm: the cache is filled only by the first call below and does
  // not expire during the run.
  platform::DiskPlatform disks(std::make_shared<platform::DiskCache>(
      std::make_shared<platform::WmiStorageEnumerator>(), std::chrono::hours(1), platform::Prewarm::Skip));
  auto payload = handlers::decode_disk_list_payload(json::object());
  if (!payload) {
    state.SkipWithError("the empty disk.list payload does not decode");
    return;
  }
  // Filling the cache outside the loop makes every timed call a warm answer.
  benchmark::DoNotOptimize(handlers::disk_list(*payload, disks));  // fills the cache
  for (auto _ : state) benchmark::DoNotOptimize(handlers::disk_list(*payload, disks));
}
BENCHMARK(BM_DiskListWarmCache)->Arg(3)->Arg(32);

void BM_ColdEnumeration32x4(benchmark::State& state) {
  BenchMachine machine(32, 4);
  // The enumerator is used without a cache, so every iteration reads the machine description
  // again.
  platform::WmiStorageEnumerator enumerator;
  for (auto _ : state) {
    auto snapshot = enumerator.enumerate();
    if (!snapshot) state.SkipWithError(snapshot.error().display().c_str());
    benchmark::DoNotOptimize(platform::build_disk_list(*snapshot));
  }
}
BENCHMARK(BM_ColdEnumeration32x4)->Unit(benchmark::kMicrosecond);

}  // namespace
