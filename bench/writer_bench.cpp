// Job events through the outbound path: two sender threads push 100,000 progress events each
// through the queue and the writer into a pipe that another thread drains, as the host would.
#include "sidecar/outbound.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <thread>

#include <unistd.h>

namespace {

using namespace quarvel;

// 2 × 100,000 = 200,000 lines are expected per iteration.
constexpr int kSenders = 2;
constexpr int kEventsPerSender = 100'000;

// Resumes after partial writes and retries EINTR; any other error returns false.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void BM_ProgressEventsThroughWriter(benchmark::State& state) {
  std::size_t lines = 0;
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    // Counts newline bytes until end of file or a read error; `lines` adds up across all
    // iterations.
    std::thread drain([fd = fds[0], &lines] {
      char buffer[64 * 1024];
      for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
      }
    });
    auto [tx, rx] = sidecar::outbound_channel();
    // The write end is closed only after run_writer returns, which is what gives the drain thread
    // its end of file.
    std::thread writer([&, rx = std::move(rx)]() mutable {
      sidecar::run_writer(rx, [fd = fds[1]](std::string_view bytes) { return write_all(fd, bytes); });
      ::close(fds[1]);
    });
    std::thread senders[kSenders];
    for (int s = 0; s < kSenders; ++s) {
      // Each sender holds its own copy of tx and stops early if a send fails.
      senders[s] = std::thread([tx = tx, s] {
        std::string job = "dl-" + std::to_string(s + 1);
        for (int i = 0; i < kEventsPerSender; ++i)
          if (!tx.send(ipc::Event{job, "progress", {{"bytesDone", i * 4096}, {"bytesTotal", 409'600'000}}}))
            return;
      });
    }
    // Drops this thread's handle so that only the senders' copies remain. The joins then wait for
    // the senders, the writer and the drain in that order.
    tx.reset();
    for (auto& t : senders) t.join();
    writer.join();
    drain.join();
    ::close(fds[0]);
  }
  // A rate counter divides the line total by the elapsed time.
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  // With 5 iterations, 1,000,000 lines must have arrived.
  if (lines != static_cast<std::size_t>(state.iterations()) * kSenders * kEventsPerSender)
    state.SkipWithError("lines lost");
}
// Real time, because the work runs on other threads; 5 iterations keep the run short.
BENCHMARK(BM_ProgressEventsThroughWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
