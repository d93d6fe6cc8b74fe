// Payload records of "system.tailLogs" and "system.exportLogsZip".
#pragma once

#include "ipc/payload_decoder.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quarvel::handlers {

// Every field is defaulted to none, so {} and [] decode; the handler supplies the meaning of none
// (today, INFO, no time filter, 500 entries).
struct TailLogsPayload {
  std::optional<std::string> day;
  std::optional<std::string> level;
  std::optional<std::string> since;
  std::optional<std::size_t> limit;
};

struct ExportLogsPayload {
  std::uint32_t days = 0;  // the handler caps what takes effect
};

ipc::Decoded<TailLogsPayload> decode_system_tail_logs_payload(const nlohmann::json& value);
ipc::Decoded<ExportLogsPayload> decode_system_export_logs_zip_payload(const nlohmann::json& value);

}  // namespace quarvel::handlers
