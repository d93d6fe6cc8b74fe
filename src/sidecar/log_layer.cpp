#include "sidecar/log_layer.h"

#include "ipc/log_entry.h"
#include "sidecar/outbound.h"

namespace quarvel::sidecar {

namespace {
void on_event(const log::Record& record) {
  ipc::Event event{std::nullopt, "log", ipc::serialize_log_entry(ipc::log_entry_from_record(record))};
  write_message_line(event);  // failures lose the record; the caller goes on
}
}  // namespace

void install_log_layer() {
  log::set_layer(&on_event);
}

}  // namespace quarvel::sidecar
