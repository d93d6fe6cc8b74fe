#include "sidecar/log_layer.h"

#include "ipc/log_entry.h"
#include "support/stdio.h"

#include <string>

namespace quarvel::sidecar {

namespace {

constexpr std::size_t kKeptCapacity = 64 * 1024;
// The "log" event written straight to text into one buffer per thread, reused record after
// record. Failures lose the record; the caller goes on.
void on_event(const log::Record& record) {
  thread_local std::string line;
  line.assign(R"({"type":"event","event":"log","payload":)");
  if (!ipc::write_log_entry(ipc::log_entry_from_record(record), line)) return;
  line += "}\n";
  stdio::write_stdout(line);
  if (line.capacity() > kKeptCapacity) std::string().swap(line);
}
}  // namespace

void install_log_layer() {
  log::set_layer(&on_event);
}

}  // namespace quarvel::sidecar
