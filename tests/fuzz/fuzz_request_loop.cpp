// The whole request loop on arbitrary bytes as the host's input, in process: the line reader, the
// envelope, the dispatcher's table and its payload decoding, the answers and the writer. Whatever
// the bytes, the loop ends, and everything it writes is whole lines the host can read.
//
// The methods that only read or change the process's own state, the (empty) user-data folder and
// a simulated machine without disks or boards are run for real. The others are answered here
// instead, because they would act on the machine for a fuzzer: they read or write paths named in
// the input, reach the network (manifests, downloads), start jobs, or launch the elevated helper
// ("disk.warmPrivileges", "device.watch"). Their payload records have their own fuzz target.
#include "ipc/message.h"
#include "sidecar/dispatcher.h"
#include "sidecar/request_loop.h"
#include "support/log.h"

#include "../unit/temp_folder.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace {

using namespace quarvel;

constexpr std::array<std::string_view, 17> kReachable = {
    "system.handshake", "system.ping",          "system.shutdown", "system.cancel", "system.setSession",
    "system.tailLogs",  "system.exportLogsZip", "disk.list",       "disk.identify", "disk.mount",
    "disk.unmount",     "disk.eject",           "disk.validateSd", "device.list",   "device.identify",
    "cache.gc",         "cache.clear",
};

sidecar::DispatchResult dispatch_reachable(sidecar::AppState& state, ipc::Request request) {
  if (std::ranges::find(kReachable, request.method) != kReachable.end())
    return sidecar::dispatch_request(state, std::move(request));
  return {ipc::response_err(request.id, ipc::error_unsupported("not run under fuzzing")), false, {}};
}

// The user-data folder, removed as the fuzzer exits at the end of its run.
const std::filesystem::path& user_data() {
  static const testing_support::TempFolder folder("fuzz-loop");
  return folder.path();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A simulated machine without disks or boards.
  ::unsetenv("QUARVEL_SIM_MACHINE");
  log::init_filter("off");
  (void)user_data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t offset = 0;
  std::mutex mutex;
  std::string output;
  sidecar::HostStreams streams{[&](char* buffer, std::size_t room) -> std::expected<std::size_t, int> {
                                 std::size_t n = std::min(room, input.size() - offset);
                                 std::memcpy(buffer, input.data() + offset, n);
                                 offset += n;
                                 return n;
                               },
                               [&](std::string_view bytes) {
                                 std::lock_guard lock(mutex);
                                 output += bytes;
                                 return true;
                               },
                               {}};
  // Without the disk list's pre-warm: its thread would outlive the input, and what it allocates
  // would be reported as this input's leak.
  auto outcome =
      sidecar::run_ipc_loop(user_data(), std::move(streams), dispatch_reachable, platform::Prewarm::Skip);
  if (!outcome && outcome.error().kind != sidecar::LoopError::Kind::Input) std::abort();
  // Every line out is one message.
  if (!output.empty() && output.back() != '\n') std::abort();
  std::string_view rest = output;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    if (!ipc::parse_ipc_message(rest.substr(0, end))) std::abort();
    rest.remove_prefix(end + 1);
  }
  return 0;
}
