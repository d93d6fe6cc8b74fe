/*
 * Decodes the JSON arguments of the system methods into their payload structs. Each decoder hands
 * its value to decode_record with a constexpr record, and the record pairs every struct member
 * with its JSON key and the converter that reads it.
 */
#include "sidecar/handlers/system_payloads.h"

namespace quarvel::handlers {

namespace {

using namespace quarvel::ipc;

constexpr auto kHandshakeRecord = record<SystemHandshakePayload>(
    "struct Payload",
    required_field<&SystemHandshakePayload::client_api_version, string_from_value>("clientApiVersion"));

constexpr auto kCancelRecord = record<SystemCancelPayload>(
    "struct Payload", required_field<&SystemCancelPayload::job_id, string_from_value>("jobId"));

// Both paths are required strings, read in the order sourcePath, then destPath.
constexpr auto kCopyFileRecord = record<SystemCopyFilePayload>(
    "struct Payload", required_field<&SystemCopyFilePayload::source_path, string_from_value>("sourcePath"),
    required_field<&SystemCopyFilePayload::dest_path, string_from_value>("destPath"));

}  // namespace

Decoded<SystemHandshakePayload> decode_system_handshake_payload(const nlohmann::json& value) {
  return decode_record(value, kHandshakeRecord);
}

Decoded<SystemCancelPayload> decode_system_cancel_payload(const nlohmann::json& value) {
  return decode_record(value, kCancelRecord);
}

Decoded<SystemCopyFilePayload> decode_system_copy_file_payload(const nlohmann::json& value) {
  return decode_record(value, kCopyFileRecord);
}

}  // namespace quarvel::handlers
