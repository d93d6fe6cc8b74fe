// "manifest.list" answered from a fresh cache: the index and a 1 MiB catalog sub-manifest are on
// disk, so one answer is two cache reads, the index and sub-manifest decodes, the digest-keyed
// lookup and the result's JSON. The base URL points at a closed port: any network use would fail.
#include "manifest/fetcher.h"
#include "sidecar/handlers/manifest.h"
#include "support/sha256.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace quarvel;

// Builds a catalog sub-manifest whose text is at least `bytes` long. The text is dumped again only
// after every 64th entry, so the loop test sees the same size for 64 entries, and the result
// always holds a multiple of 64 entries.
std::string catalog_of_about(std::size_t bytes) {
  nlohmann::json entries = nlohmann::json::array();
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    entries.push_back({{"id", fmt::format("cat-{}", i)},
                       {"url", fmt::format("https://cdn.example/catalogs/{}.cat", i)},
                       {"sha256", std::string(64, 'a')},
                       {"sizeBytes", 65536 + i},
                       {"title", fmt::format("Collection number {}", i)},
                       {"description", "A catalog of cartridge images for the benchmark"},
                       {"compatibleFirmware", ">=1.0.0"},
                       {"compatibleModels", {"cart-a", "cart-b"}},
                       {"romCount", 40},
                       {"isNew", i % 2 == 0},
                       {"sortOrder", i}});
    if (i % 64 == 63) {
      text = nlohmann::json{{"schemaVersion", 1},
                            {"kind", "catalog"},
                            {"channel", "stable"},
                            {"updatedAt", "2024-05-01"},
                            {"entries", entries}}
                 .dump();
    }
  }
  return text;
}

void BM_ListFromFreshCache(benchmark::State& state) {
  // A random folder name, so no run finds a cache left by another.
  const fs::path dir = fs::temp_directory_path() / fmt::format("quarvel-bench-{}", std::random_device{}());
  const std::string base = "http://127.0.0.1:9/m";
  const std::string sub = catalog_of_about(1 << 20);
  // The index names the sub-manifest by this digest, and the cache stores the sub-manifest under
  // the same digest, so the lookup can succeed without the network.
  const std::string digest = sha256_hex(sub);
  const std::string index = nlohmann::json{
      {"schemaVersion", 1},
      {"updatedAt", "t"},
      {"manifests",
       {{{"kind", "catalog"},
         {"channel", "stable"},
         {"url", "catalog/stable.json"},
         {"sha256", digest}}}}}.dump();
  manifest::ManifestFetcher fetcher(base, dir);
  // Both entries go into the cache before the loop, the index under the SHA-256 of its URL. Every
  // timed answer therefore reads only the cache.
  manifest::ManifestCache cache(dir, manifest::kManifestMaxAge);
  (void)cache.put(sha256_hex(base + "/index.json"), index);
  (void)cache.put(digest, sub);
  // Both notice callbacks do nothing, so reporting adds no cost.
  const handlers::ManifestNotices notices{[](std::string_view) {}, [] {}};
  auto payload = handlers::decode_manifest_list_payload({{"kind", "catalog"}, {"channel", "stable"}});
  if (!payload) {
    state.SkipWithError("the manifest.list payload does not decode");
    return;
  }
  std::size_t answer_bytes = 0;
  for (auto _ : state) {
    auto reply = handlers::manifest_list(*payload, fetcher, notices);
    // Any failure, or a reply that is not result text, ends the run with an error.
    auto* text = reply ? std::get_if<handlers::ResultText>(&*reply) : nullptr;
    if (!text) {
      state.SkipWithError("manifest.list gave no result text");
      break;
    }
    answer_bytes = text->json.size();
    benchmark::DoNotOptimize(answer_bytes);
  }
  // Only the last iteration's answer size is reported.
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
  // Throughput counts sub-manifest bytes, not answer bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sub.size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_ListFromFreshCache)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {
void BM_DecodeCatalog1MiB(benchmark::State& state) {
  const std::string sub = catalog_of_about(1 << 20);
  for (auto _ : state) {
    // Decodes the sub-manifest alone, with no cache or index, which separates decoding cost from
    // the full manifest.list answer.
    auto entries = quarvel::manifest::list_entries(sub, quarvel::manifest::ManifestKind::Catalog);
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sub.size()));
}
BENCHMARK(BM_DecodeCatalog1MiB)->Unit(benchmark::kMicrosecond);
}  // namespace
