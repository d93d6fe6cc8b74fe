// User-path redaction of one line full of user paths: one pass, so the time grows with the line.
#include "logfiles/redaction.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string line_of_paths(std::size_t bytes) {
  std::string line;
  line.reserve(bytes + 32);
  while (line.size() < bytes) line += R"("/home/ann/x.txt" C:\\Users\\ann\\y plain words )";
  return line;
}

void BM_RedactLineOfUserPaths(benchmark::State& state) {
  const std::string line = line_of_paths(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(quarvel::logfiles::redact_user_paths(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_RedactLineOfUserPaths)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
