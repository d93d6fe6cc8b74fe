/*
 * Builds compile-time decode records for the two manifest payloads and exposes one decoder per
 * method, both delegating to decode_record.
 */
#include "sidecar/handlers/manifest_payloads.h"

namespace quarvel::handlers {

namespace {

using namespace quarvel::ipc;

// The JSON key names given here, such as forceRefresh, are the only link between the wire format
// and the struct's fields. All three are declared defaulted.
constexpr auto kFetchRecord = record<FetchPayload>(
    "struct FetchPayload", defaulted_field<&FetchPayload::url, option_string_from_value>("url"),
    defaulted_field<&FetchPayload::channel, option_string_from_value>("channel"),
    defaulted_field<&FetchPayload::force_refresh, bool_from_value>("forceRefresh"));

// Only kind and channel are declared required; url and forceRefresh are defaulted, as in the fetch
// record.
constexpr auto kListRecord =
    record<ListPayload>("struct ListPayload", required_field<&ListPayload::kind, string_from_value>("kind"),
                        required_field<&ListPayload::channel, string_from_value>("channel"),
                        defaulted_field<&ListPayload::url, option_string_from_value>("url"),
                        defaulted_field<&ListPayload::force_refresh, bool_from_value>("forceRefresh"));

}  // namespace

Decoded<FetchPayload> decode_manifest_fetch_payload(const nlohmann::json& value) {
  return decode_record(value, kFetchRecord);
}

Decoded<ListPayload> decode_manifest_list_payload(const nlohmann::json& value) {
  return decode_record(value, kListRecord);
}

}  // namespace quarvel::handlers
