#include "sidecar/handlers/logs.h"

#include "logfiles/daily_files.h"
#include "logfiles/export.h"
#include "logfiles/tail.h"
#include "sidecar/handlers/logs_payloads.h"
#include "support/utc_time.h"
#include "support/utf8.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace quarvel::handlers {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

}  // namespace

ipc::IpcMessage tail_logs(const ipc::Request& request, const fs::path& user_data_dir) {
  auto payload = decode_system_tail_logs_payload(request.payload);
  if (!payload)
    return ipc::response_err(request.id, ipc::error_protocol_violation(
                                             fmt::format("invalid tailLogs payload: {}", payload.error())));
  std::string day = payload->day ? *payload->day : logfiles::today_utc();
  logfiles::TailFilter filter{logfiles::tail_min_level(payload->level), payload->since,
                              payload->limit.value_or(logfiles::kDefaultTailLimit)};
  logfiles::TailPage entries = logfiles::tail_day(user_data_dir, day, filter);

  // The answer's text is completed around the entries in place: {"cursor":..,"entries":[..]}.
  std::string head;
  std::string result_head = R"({"cursor":)";
  if (entries.count == 0 || !ipc::write_json_string(result_head, entries.cursor)) result_head += "null";
  result_head += R"(,"entries":[)";
  std::string& text = entries.text;
  if (!ipc::write_ok_response_head(head, request.id)) {
    text.insert(0, result_head);
    text += "]}";
    return ipc::response_ok_text(request.id, text);  // an id that is not UTF-8: reported when sent
  }
  head += result_head;
  text.insert(0, head);
  text += "]}}";
  return ipc::Serialized{std::move(text)};
}

ipc::IpcMessage export_logs_zip(const ipc::Request& request, const fs::path& user_data_dir) {
  return export_logs_zip(request, user_data_dir, unix_now_days());
}

ipc::IpcMessage export_logs_zip(const ipc::Request& request, const fs::path& user_data_dir,
                                std::int64_t today) {
  auto payload = decode_system_export_logs_zip_payload(request.payload);
  if (!payload)
    return ipc::response_err(request.id, ipc::error_protocol_violation(fmt::format(
                                             "invalid exportLogsZip payload: {}", payload.error())));
  auto output = logfiles::export_logs(user_data_dir, payload->days, today);
  if (!output) return ipc::response_err(request.id, ipc::error_internal(std::move(output.error())));
  return ipc::response_ok(request.id, json{{"outputPath", path_utf8(*output)}});
}

}  // namespace quarvel::handlers
