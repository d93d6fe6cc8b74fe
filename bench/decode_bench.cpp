// Per-request decoding cost: the line decoder and the payload record decoders.
#include "ipc/message.h"
#include "ipc/session_state.h"
#include "sidecar/handlers/logs_payloads.h"
#include "sidecar/handlers/system_payloads.h"

#include <benchmark/benchmark.h>

namespace {

using namespace quarvel;

const char* kTailLine =
    R"({"type":"request","id":"req-000123","method":"system.tailLogs","payload":{"day":"2026-12-14","level":"warning","since":"2026-12-14T10:00:00Z","limit":200},"apiVersion":"0.1.0"})";

// Times only the line decoder on the tail-logs request line.
void BM_ParseRequestLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ipc::parse_ipc_message(kTailLine));
}
BENCHMARK(BM_ParseRequestLine);

void BM_DecodeTailLogs(benchmark::State& state) {
  // The payload is taken out once, before the loop, so the loop times only the record decoder.
  auto payload = std::get<ipc::Request>(*ipc::parse_ipc_message(kTailLine)).payload;
  for (auto _ : state) benchmark::DoNotOptimize(handlers::decode_system_tail_logs_payload(payload));
}
BENCHMARK(BM_DecodeTailLogs);

void BM_DecodeSetSession(benchmark::State& state) {
  // A 900-character token, so the timing covers a long string value.
  nlohmann::json payload = {{"accessToken", std::string(900, 'x')}, {"expiresAt", 1765700000}};
  for (auto _ : state) benchmark::DoNotOptimize(ipc::decode_system_set_session_payload(payload));
}
BENCHMARK(BM_DecodeSetSession);

void BM_DecodeExportLogsArrayForm(benchmark::State& state) {
  // A one-element array rather than an object, to time the array form named by the benchmark.
  nlohmann::json payload = nlohmann::json::array({30});
  for (auto _ : state) benchmark::DoNotOptimize(handlers::decode_system_export_logs_zip_payload(payload));
}
BENCHMARK(BM_DecodeExportLogsArrayForm);

void BM_DecodeFailureText(benchmark::State& state) {
  // `day` is a number, so decoding fails: this times the failure path, including building its
  // text.
  nlohmann::json payload = {{"day", 5}};
  for (auto _ : state) benchmark::DoNotOptimize(handlers::decode_system_tail_logs_payload(payload));
}
BENCHMARK(BM_DecodeFailureText);

}  // namespace
