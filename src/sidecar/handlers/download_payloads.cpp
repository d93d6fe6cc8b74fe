#include "sidecar/handlers/download_payloads.h"

namespace quarvel::handlers {

namespace {

using namespace quarvel::ipc;

// "sizeBytes" may be absent, null or left out of the array form alike.
constexpr auto kDownloadFetchRecord = record<DownloadFetchPayload>(
    "struct Payload", required_field<&DownloadFetchPayload::url, string_from_value>("url"),
    required_field<&DownloadFetchPayload::expected_sha256, string_from_value>("expectedSha256"),
    defaulted_field<&DownloadFetchPayload::size_bytes, optional_from_value<u64_from_value>>("sizeBytes"));

constexpr auto kCacheGcRecord = record<CacheGcPayload>(
    "struct Payload", required_field<&CacheGcPayload::max_bytes, u64_from_value>("maxBytes"));

// The array form needs its element ([] is an invalid length; [null] is kind none).
constexpr auto kCacheClearRecord = record<CacheClearPayload>(
    "struct CacheClearPayload", optional_field<&CacheClearPayload::kind, option_string_from_value>("kind"));

}  // namespace

Decoded<DownloadFetchPayload> decode_download_fetch_payload(const nlohmann::json& value) {
  return decode_record(value, kDownloadFetchRecord);
}

Decoded<CacheGcPayload> decode_cache_gc_payload(const nlohmann::json& value) {
  return decode_record(value, kCacheGcRecord);
}

Decoded<CacheClearPayload> decode_cache_clear_payload(const nlohmann::json& value) {
  return decode_record(value, kCacheClearRecord);
}

}  // namespace quarvel::handlers
