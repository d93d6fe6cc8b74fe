/*
 * Tests the download and cache handlers: payload decoding from JSON objects or positional arrays,
 * a download.fetch job whose relay thread is refused, and cache.gc and cache.clear over a
 * temporary blob folder. The fetch test drives the job through start_job and reads the outbound
 * queue until the job lets go of it. The cache tests share a fixture that puts 15 bytes of blob
 * files in the folder and hands the handlers a manifest-clearing callback that reports 100 bytes
 * and counts its calls, so expected byte totals are sums of those two.
 */
#include "handler_responses.h"
#include "sidecar/handlers/download.h"
#include "sidecar/handlers/download_payloads.h"

#include "refused_threads.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace quarvel::handlers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::decoded;
using testing_support::err;
using testing_support::ok_result;

// Gives an empty string on success so that passing and failing decodes share one table column.
template <class T>
std::string error_of(const ipc::Decoded<T>& decoded) {
  return decoded ? std::string() : decoded.error();
}

// Error texts are compared word for word. Objects and arrays are both accepted: a null or missing
// optional sizeBytes passes, and a two-element fetch array passes while a one-element one fails.
// The gc array must hold exactly one element, a clear array must not be empty, and [null] is a
// valid clear payload.
TEST(DownloadPayloads, DecodingEdges) {
  struct Case {
    std::function<std::string()> decode;
    std::string error;
  } cases[] = {
      {[] {
         return error_of(decode_download_fetch_payload(
             json{{"url", "u"}, {"expectedSha256", "d"}, {"sizeBytes", nullptr}}));
       },
       ""},
      {[] {
         return error_of(decode_download_fetch_payload(json::array({"u", "d"})));
       },
       ""},
      {[] {
         return error_of(
             decode_download_fetch_payload(json{{"url", "u"}, {"expectedSha256", "d"}, {"sizeBytes", -1}}));
       },
       "invalid value: integer `-1`, expected u64"},
      {[] { return error_of(decode_download_fetch_payload(json::array({"u"}))); },
       "invalid length 1, expected struct Payload with 3 elements"},
      {[] {
         return error_of(decode_download_fetch_payload(json{{"url", "u"}}));
       },
       "missing field `expectedSha256`"},
      {[] { return error_of(decode_download_fetch_payload(json("x"))); },
       "invalid type: string \"x\", expected struct Payload"},
      {[] { return error_of(decode_cache_gc_payload(json::object())); }, "missing field `maxBytes`"},
      {[] {
         return error_of(decode_cache_gc_payload(json::array({10, 20})));
       },
       "invalid length 2, expected fewer elements in array"},
      {[] { return error_of(decode_cache_gc_payload(json::array())); },
       "invalid length 0, expected struct Payload with 1 element"},
      {[] {
         return error_of(decode_cache_gc_payload(json{{"maxBytes", 1.5}}));
       },
       "invalid type: floating point `1.5`, expected u64"},
      {[] { return error_of(decode_cache_clear_payload(json::array())); },
       "invalid length 0, expected struct CacheClearPayload with 1 element"},
      {[] { return error_of(decode_cache_clear_payload(json::array({nullptr}))); }, ""},
      {[] {
         return error_of(decode_cache_clear_payload(json{{"kind", 3}}));
       },
       "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(), c.error);

  // Positional arrays fill the fields in order: url, expectedSha256, sizeBytes.
  auto fetch = decode_download_fetch_payload(json::array({"u", "d", 12}));
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->url, "u");
  EXPECT_EQ(fetch->expected_sha256, "d");
  EXPECT_EQ(fetch->size_bytes, 12u);
  // An absent kind and a null kind both decode to no kind.
  EXPECT_EQ(decode_cache_clear_payload(json::object())->kind, std::nullopt);
  EXPECT_EQ(decode_cache_clear_payload(json{{"kind", nullptr}})->kind, std::nullopt);
  // The largest u64 decodes without loss.
  EXPECT_EQ(decode_cache_gc_payload(json{{"maxBytes", 18446744073709551615ull}})->max_bytes,
            18446744073709551615ull);
}

// Refuses the relay's thread start: the job must report that as a failed event, make no request,
// write nothing, and leave the registry.
TEST(DownloadFetch, ARelayThatCannotStartFailsTheJobBeforeAnyRequest) {
  testing_support::TempFolder folder("download-fetch");
  auto registry = std::make_shared<sidecar::JobRegistry>();
  std::atomic<int> requests{0};
  net::Downloader downloader(
      folder.path(), [&](const net::DownloadRequest&, net::BodySink&) -> std::expected<void, std::string> {
        ++requests;
        return {};
      });
  sidecar::JobCounters counters;
  manifest::SharedSession session;
  auto [outbound, queued] = sidecar::outbound_channel();
  std::vector<json> lines;
  {
    // Same arguments as the comment says: the first thread start is allowed and the next one
    // refused.
    testing_support::RefusedThreadStarts refusal(1, 1);  // the job's thread starts, its relay's not
    {
      auto job =
          download_fetch(DownloadFetchPayload{"http://127.0.0.1:9/x", std::string(64, 'a'), std::nullopt},
                         downloader, registry, counters, session, outbound);
      // Drops the test's copy of the sender so the read loop below ends once the job's copy is
      // released.
      outbound.reset();
      EXPECT_EQ(job.job_id, "dl-1");
      EXPECT_EQ(job.registry, registry.get());
      // start_job hands back a callable; the job runs only when it is called.
      auto started = sidecar::start_job(ipc::Request{"r", "download.fetch", nullptr, "0.1.0"}, job.job_id,
                                        std::move(job.body), job.registry);
      ASSERT_TRUE(started.start);
      started.start();
    }
    // Ends once the job has let go of the queue.
    while (auto line = queued.recv()) lines.push_back(json::parse(*line));
  }
  // The failure's message is exactly the refusal text, under SYSTEM.INTERNAL.
  std::string text = testing_support::refused_thread_text();
  EXPECT_EQ(
      lines,
      (std::vector<json>{{{"type", "event"},
                          {"jobId", "dl-1"},
                          {"event", "failed"},
                          {"payload", {{"error", {{"code", "SYSTEM.INTERNAL"}, {"message", text}}}}}}}));
  EXPECT_EQ(requests, 0);
  // A false cancel shows that the job's registry entry is already gone.
  EXPECT_FALSE(registry->cancel("dl-1"));
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

// Fixture with blob "a" of 10 bytes and partial "b.part" of 5 bytes in a fresh temporary folder.
class CacheHandlersTest : public ::testing::Test {
 protected:
  // Fills the folder again (a clearing may have removed it).
  void SetUp() override {
    fs::create_directories(blobs_);
    std::ofstream(blobs_ / "a", std::ios::binary) << std::string(10, 'a');
    std::ofstream(blobs_ / "b.part", std::ios::binary) << std::string(5, 'b');
  }

  // Counts its calls; answers 100 bytes or the given failure.
  ClearManifestCache manifests(std::optional<std::string> failure = std::nullopt) {
    // Each call counts, then answers either the given failure or 100 freed bytes.
    return [this, failure]() -> std::expected<std::uint64_t, std::string> {
      ++manifest_clears_;
      if (failure) return std::unexpected(*failure);
      return 100;
    };
  }

  testing_support::TempFolder folder_{"cache-handlers"};
  const fs::path blobs_ = folder_.path();
  int manifest_clears_ = 0;
};

TEST_F(CacheHandlersTest, GcAnswersFreedBytes) {
  auto gc = [&](json payload) { return cache_gc(decoded(decode_cache_gc_payload(payload)), blobs_); };
  // A 10-byte limit already holds the 10-byte blob, so nothing is freed.
  EXPECT_EQ(ok_result(gc({{"maxBytes", 10}})), (json{{"freedBytes", 0}}));
  // A limit of 0 frees the 10-byte blob, yet the partial file is still there afterwards.
  EXPECT_EQ(ok_result(gc(json::array({0}))), (json{{"freedBytes", 10}}));
  EXPECT_TRUE(fs::exists(blobs_ / "b.part"));
}

TEST_F(CacheHandlersTest, GcListingFailureIsInternal) {
  // Giving a plain file as the blob folder makes the listing fail, which is reported as
  // SYSTEM.INTERNAL with the cache.gc prefix.
  auto error = err(cache_gc(CacheGcPayload{0}, blobs_ / "a"));
  EXPECT_EQ(error.code, "SYSTEM.INTERNAL");
  EXPECT_TRUE(error.message.starts_with("cache.gc failed: ")) << error.message;
}

// All kinds remove 10 + 5 + 100 = 115 bytes, blobs 15, manifests 100. An unknown kind or one in
// the wrong case removes nothing and still succeeds, while a missing or null kind acts as all.
TEST_F(CacheHandlersTest, ClearByKind) {
  struct Case {
    json payload;
    std::uint64_t removed;
    bool blobs_gone;
    int manifest_clears;
  } cases[] = {
      {{{"kind", "all"}}, 115, true, 1},        {{{"kind", "blobs"}}, 15, true, 0},
      {{{"kind", "manifests"}}, 100, false, 1}, {{{"kind", "everything"}}, 0, false, 0},
      {{{"kind", "Blobs"}}, 0, false, 0},       {json::object(), 115, true, 1},
      {{{"kind", nullptr}}, 115, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    // Refills the folder, which an earlier case may have removed, and resets the call counter.
    SetUp();
    manifest_clears_ = 0;
    auto result = ok_result(cache_clear(decoded(decode_cache_clear_payload(c.payload)), blobs_, manifests()));
    EXPECT_EQ(result, (json{{"removedBytes", c.removed}}));
    EXPECT_EQ(fs::exists(blobs_ / "b.part"), !c.blobs_gone);
    EXPECT_EQ(manifest_clears_, c.manifest_clears);
  }
}

TEST_F(CacheHandlersTest, ClearFailures) {
  // The blob step runs first, so blob "a" is already gone when the manifest failure is reported.
  auto manifest_error = err(cache_clear(CacheClearPayload{"all"}, blobs_, manifests("disk on fire")));
  EXPECT_EQ(manifest_error.code, "SYSTEM.INTERNAL");
  EXPECT_EQ(manifest_error.message, "cache.clear manifests failed: disk on fire");
  EXPECT_FALSE(fs::exists(blobs_ / "a"));  // the blob step ran first

  // A blob failure is answered at once; the manifest cache is left alone.
  manifest_clears_ = 0;
  std::ofstream(blobs_ / "file") << "x";
  // With a file as the folder the blob step fails, and the manifest callback is never called.
  auto blob_error = err(cache_clear(CacheClearPayload{"all"}, blobs_ / "file", manifests()));
  EXPECT_TRUE(blob_error.message.starts_with("cache.clear blobs failed: ")) << blob_error.message;
  EXPECT_EQ(manifest_clears_, 0);
}

}  // namespace
}  // namespace quarvel::handlers
