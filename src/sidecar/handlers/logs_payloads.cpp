/*
 * Decodes the JSON payloads of the two log methods by pairing each payload struct with a
 * compile-time record of its JSON keys and per-field converters. Each public function only hands
 * the value and its record to decode_record.
 */
#include "sidecar/handlers/logs_payloads.h"

namespace quarvel::handlers {

namespace {

using namespace quarvel::ipc;

// All four keys are declared defaulted, and limit wraps usize_from_value in optional_from_value so
// the size lands in an optional.
constexpr auto kTailLogsRecord = record<TailLogsPayload>(
    "struct TailLogsPayload", defaulted_field<&TailLogsPayload::day, option_string_from_value>("day"),
    defaulted_field<&TailLogsPayload::level, option_string_from_value>("level"),
    defaulted_field<&TailLogsPayload::since, option_string_from_value>("since"),
    defaulted_field<&TailLogsPayload::limit, optional_from_value<usize_from_value>>("limit"));

// days is the only key and is declared required.
constexpr auto kExportLogsRecord = record<ExportLogsPayload>(
    "struct ExportLogsPayload", required_field<&ExportLogsPayload::days, u32_from_value>("days"));

}  // namespace

Decoded<TailLogsPayload> decode_system_tail_logs_payload(const nlohmann::json& value) {
  return decode_record(value, kTailLogsRecord);
}

Decoded<ExportLogsPayload> decode_system_export_logs_zip_payload(const nlohmann::json& value) {
  return decode_record(value, kExportLogsRecord);
}

}  // namespace quarvel::handlers
