/*
 * Serves the two log methods. tail_logs reads one day's page of entries and returns it as
 * ready-made text with its JSON head. export_logs_zip builds the archive and answers its path.
 */
#include "sidecar/handlers/logs.h"

#include "logfiles/daily_files.h"
#include "logfiles/export.h"
#include "logfiles/tail.h"
#include "support/utc_time.h"
#include "support/utf8.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace quarvel::handlers {

namespace fs = std::filesystem;
using nlohmann::json;

Reply tail_logs(const TailLogsPayload& payload, const fs::path& user_data_dir) {
  // An absent day means today's UTC date.
  std::string day = payload.day ? *payload.day : logfiles::today_utc();
  logfiles::TailFilter filter{logfiles::tail_min_level(payload.level), payload.since,
                              payload.limit.value_or(logfiles::kDefaultTailLimit)};
  logfiles::TailPage entries = logfiles::tail_day(user_data_dir, day, filter);

  // The answer's text is completed around the entries in place: {"cursor":..,"entries":[..]}; the
  // dispatcher puts the head in front together with the response's own.
  std::string result_head = R"({"cursor":)";
  // With no entries, or when the cursor cannot be written as a JSON string, the cursor is null.
  // For example, a page of 0 entries reads {"cursor":null,"entries":[]}.
  if (entries.count == 0 || !ipc::write_json_string(result_head, entries.cursor)) result_head += "null";
  result_head += R"(,"entries":[)";
  entries.text += "]}";
  return ResultText{std::move(entries.text), std::move(result_head)};
}

Reply export_logs_zip(const ExportLogsPayload& payload, const fs::path& user_data_dir) {
  return export_logs_zip(payload, user_data_dir, unix_now_days());
}

Reply export_logs_zip(const ExportLogsPayload& payload, const fs::path& user_data_dir, std::int64_t today) {
  auto output = logfiles::export_logs(user_data_dir, payload.days, today);
  // An export failure is answered as an internal error carrying the export's own text.
  if (!output) return internal_error(std::move(output.error()));
  return json{{"outputPath", path_utf8(*output)}};
}

}  // namespace quarvel::handlers
