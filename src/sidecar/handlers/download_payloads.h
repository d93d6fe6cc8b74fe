// Payload records of "download.fetch", "cache.gc" and "cache.clear".
#pragma once

#include "ipc/payload_decoder.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quarvel::handlers {

// Neither text is checked here: the job refuses a digest that cannot name a blob.
struct DownloadFetchPayload {
  std::string url;
  std::string expected_sha256;
  std::optional<std::uint64_t> size_bytes;  // the size the download must not exceed
};

struct CacheGcPayload {
  std::uint64_t max_bytes = 0;
};

// "all", "blobs" or "manifests" by the handler's reading; none means "all".
struct CacheClearPayload {
  std::optional<std::string> kind;
};

ipc::Decoded<DownloadFetchPayload> decode_download_fetch_payload(const nlohmann::json& value);
ipc::Decoded<CacheGcPayload> decode_cache_gc_payload(const nlohmann::json& value);
ipc::Decoded<CacheClearPayload> decode_cache_clear_payload(const nlohmann::json& value);

}  // namespace quarvel::handlers
