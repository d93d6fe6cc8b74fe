/*
 * Tests the manifest cache on disk, URL joining, error payloads, and the fetcher against a
 * loopback HTTP server. The cache holds one file per key, and freshness comes from the file's
 * modification time compared with a maximum age. fetch_with_cache serves a fresh copy unless
 * forced; otherwise it fetches, checks any expected digest and stores the body. It falls back to a
 * stored copy of any age only when the network fails. The fixture's server answers every request
 * with the current status and body, which tests change between calls.
 */
#include "manifest/cache.h"
#include "manifest/fetcher.h"
#include "sidecar/handlers/manifest.h"
#include "support/sha256.h"

#include "loopback_http_server.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace quarvel::manifest {
namespace {

namespace fs = std::filesystem;
using testing_support::LoopbackHttpServer;
using testing_support::ServerReply;
using testing_support::ServerRequest;

// The sizes are chosen so that clear's byte count can be summed by hand.
void write_file(const fs::path& path, std::size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Sets the modification time to age before now, so a negative age puts it in the future.
void set_age(const fs::path& path, std::chrono::seconds age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// With a maximum of 3600 s, 3599 s is fresh and 3600 s is not, and a time 60 s in the future is
// not fresh either. get_stale returns the body at every age. An empty body is still an entry.
TEST(ManifestCache, FreshnessIsStrictAndTheStaleReadIgnoresAge) {
  testing_support::TempFolder tmp{"manifest"};
  ManifestCache cache(tmp.path() / "cache" / "manifests", std::chrono::seconds(3600));
  ASSERT_TRUE(cache.put("k", "body").has_value());  // creates both folders
  ASSERT_TRUE(cache.put("empty", "").has_value());
  EXPECT_EQ(cache.get("k"), "body");
  EXPECT_EQ(cache.get("empty"), "");  // present, not absent
  EXPECT_EQ(cache.get("missing"), std::nullopt);
  EXPECT_EQ(cache.get_stale("missing"), std::nullopt);

  struct Case {
    std::chrono::seconds age;
    bool fresh;
  };
  for (const Case c : {Case{std::chrono::seconds(10), true}, Case{std::chrono::seconds(3599), true},
                       Case{std::chrono::seconds(3600), false}, Case{std::chrono::seconds(7200), false},
                       Case{std::chrono::seconds(-60), false}}) {
    // entry_path is the file that holds a key, so the test ages that file directly.
    set_age(cache.entry_path("k"), c.age);
    EXPECT_EQ(cache.get("k").has_value(), c.fresh) << c.age.count();
    EXPECT_EQ(cache.get_stale("k"), "body") << c.age.count();
  }
  // The last case left the file in the future; put rewrites it with the current time, so get sees
  // it again.
  ASSERT_TRUE(cache.put("k", "new").has_value());
  EXPECT_EQ(cache.get("k"), "new");
}

// A directory at an entry's path is returned by neither get nor get_stale.
TEST(ManifestCache, AFolderInPlaceOfAnEntryIsNoEntry) {
  testing_support::TempFolder tmp{"manifest"};
  ManifestCache cache(tmp.path(), std::chrono::seconds(3600));
  fs::create_directories(cache.entry_path("dir"));
  EXPECT_EQ(cache.get("dir"), std::nullopt);
  EXPECT_EQ(cache.get_stale("dir"), std::nullopt);
}

// clear removes only the files directly in the cache folder, whatever their extension. A
// subfolder's contents, the symlink and the symlink's target all stay. With no folder, clear
// returns 0 and creates nothing.
TEST(ManifestCache, ClearRemovesFilesOnlyAndCountsTheirBytes) {
  testing_support::TempFolder tmp{"manifest"};
  const fs::path dir = tmp.path() / "manifests";
  ManifestCache cache(dir, std::chrono::seconds(3600));
  EXPECT_EQ(cache.clear(), 0u);  // no folder: nothing, and nothing created
  EXPECT_FALSE(fs::exists(dir));

  fs::create_directories(dir / "sub");
  write_file(dir / "a.json", 100);
  write_file(dir / "b.other", 20);
  write_file(dir / "sub" / "kept.json", 7);
  write_file(tmp.path() / "outside.json", 5);
  std::error_code ec;
  fs::create_symlink(tmp.path() / "outside.json", dir / "link.json", ec);
  // Creating a symlink can fail without the needed permission, so the symlink is only checked when
  // it exists.
  const bool linked = !ec;

  auto removed = cache.clear();
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  // 100 from a.json plus 20 from b.other. The 7 bytes in sub and the 5 bytes of the link's target
  // are not counted.
  EXPECT_EQ(*removed, 120u);
  EXPECT_FALSE(fs::exists(dir / "a.json"));
  EXPECT_FALSE(fs::exists(dir / "b.other"));
  EXPECT_TRUE(fs::exists(dir / "sub" / "kept.json"));
  EXPECT_TRUE(fs::exists(tmp.path() / "outside.json"));
  if (linked) {
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link.json")));
  }
  EXPECT_EQ(cache.clear(), 0u);
}

TEST(ResolveManifestUrl, AbsoluteStaysRelativeJoinsWithOneSlash) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"https://m.example/base/", "//fw/stable.json", "https://m.example/base/fw/stable.json"},
      {"https://m.example", "fw.json", "https://m.example/fw.json"},
      {"https://m.example", "http://cdn.example/x.json", "http://cdn.example/x.json"},
      {"https://m.example", "https://cdn.example/x.json", "https://cdn.example/x.json"},
      {"https://m.example", "HTTPS://cdn.example/x.json", "https://m.example/HTTPS://cdn.example/x.json"},
  };
  for (const auto& [base, ref, expected] : cases) EXPECT_EQ(resolve_manifest_url(base, ref), expected);
  EXPECT_EQ(trim_trailing_slashes("https://a///"), "https://a");
  // Every trailing slash is removed, so "/" becomes empty.
  EXPECT_EQ(trim_trailing_slashes("/"), "");
}

// HTTP status 0 maps to NET.OFFLINE and is retriable, like a network error. Every other status is
// not retriable, and no payload carries details.
TEST(ManifestErrors, CodesTextsAndRetriable) {
  struct Case {
    ManifestError error;
    std::string code;
    std::string message;
    bool retriable;
  };
  const std::vector<Case> cases = {
      {HttpStatusError{"u", 503}, "NET.HTTP_ERROR", "HTTP 503: u", false},
      {HttpStatusError{"u", 0}, "NET.OFFLINE", "HTTP 0: u", true},
      {UnauthorizedError{"u"}, "NET.UNAUTHORIZED", "unauthorized access to u", false},
      {NetworkError{"u", "boom"}, "NET.OFFLINE", "network error fetching u: boom", true},
      {SchemaError{"u", "bad"}, "MANIFEST.SCHEMA_INVALID", "schema validation failed for u: bad", false},
      {ChecksumMismatchError{"u", "E", "a"}, "MANIFEST.CHECKSUM_MISMATCH",
       "sha256 mismatch for u: expected E, got a", false},
      {NotFoundError{"sdpack", "beta"}, "MANIFEST.NOT_FOUND",
       "no sub-manifest found for kind=sdpack channel=beta", false},
  };
  for (const auto& c : cases) {
    auto payload = handlers::manifest_error_payload(c.error);
    EXPECT_EQ(payload.code, c.code);
    EXPECT_EQ(payload.message, c.message);
    EXPECT_EQ(payload.retriable, c.retriable);
    EXPECT_FALSE(payload.details.has_value());
  }
}

// The fetcher against a server of the test's own.
class FetcherTest : public ::testing::Test {
 protected:
  // Atomic because the server's handler reads it on its own thread while the test changes it.
  std::atomic<int> status{200};
  std::string body = "payload";
  LoopbackHttpServer server{
      [this](const ServerRequest&) { return ServerReply{.status = status.load(), .body = body}; }};
  testing_support::TempFolder tmp{"manifest"};
  // The base URL is given with trailing slashes; base_url shows them trimmed.
  ManifestFetcher fetcher{server.url("/base//"), tmp.path() / "manifests"};
};

TEST_F(FetcherTest, FreshCacheMeansNoRequestAndForceRefreshFetchesAgain) {
  EXPECT_EQ(fetcher.base_url(), server.url("/base"));
  const std::string url = server.url("/x.json");
  auto first = fetcher.fetch_with_cache(url, std::nullopt, Refresh::UseCache);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value, "payload");
  EXPECT_FALSE(first->from_cache);
  // With no expected digest, the cache file is named after the SHA-256 hex of the URL.
  EXPECT_TRUE(fs::exists(tmp.path() / "manifests" / (sha256_hex(url) + ".json")));

  auto second = fetcher.fetch_with_cache(url, std::nullopt, Refresh::UseCache);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->from_cache);
  EXPECT_FALSE(second->stale);
  // One request: the second call was served from the fresh copy.
  EXPECT_EQ(server.requests().size(), 1u);

  ASSERT_TRUE(fetcher.fetch_with_cache(url, std::nullopt, Refresh::Force).has_value());
  EXPECT_EQ(server.requests().size(), 2u);
}

// With Force, 503, 401 and 404 each come back as an error rather than the stored copy. 401 becomes
// UnauthorizedError; the others become HttpStatusError carrying the code. The copy from the first
// fetch survives and is served once the status is 200 again.
TEST_F(FetcherTest, StatusFailuresDoNotFallBackToTheCache) {
  const std::string url = server.url("/x.json");
  ASSERT_TRUE(fetcher.fetch_with_cache(url, std::nullopt, Refresh::UseCache).has_value());
  for (int code : {503, 401, 404}) {
    status = code;
    auto r = fetcher.fetch_with_cache(url, std::nullopt, Refresh::Force);
    ASSERT_FALSE(r.has_value()) << code;
    if (code == 401) {
      EXPECT_TRUE(std::holds_alternative<UnauthorizedError>(r.error()));
    } else {
      ASSERT_TRUE(std::holds_alternative<HttpStatusError>(r.error()));
      EXPECT_EQ(std::get<HttpStatusError>(r.error()).status, code);
    }
  }
  status = 200;
  EXPECT_EQ(fetcher.fetch_with_cache(url, std::nullopt, Refresh::UseCache)->value, "payload");
}

// An uppercase expected digest matches the lowercase hash, and the cache file is named after the
// lowercase form. On a mismatch the error keeps the expected digest as given, and the earlier copy
// is still served.
TEST_F(FetcherTest, DigestsAreCheckedInLowerCaseAndAMismatchLeavesTheCacheAlone) {
  const std::string url = server.url("/sub.json");
  const std::string digest = sha256_hex(std::string_view("payload"));
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto ok = fetcher.fetch_with_cache(url, upper, Refresh::UseCache);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(fs::exists(tmp.path() / "manifests" / (digest + ".json")));

  body = "tampered";
  auto bad = fetcher.fetch_with_cache(url, upper, Refresh::Force);
  ASSERT_FALSE(bad.has_value());
  const auto& mismatch = std::get<ChecksumMismatchError>(bad.error());
  EXPECT_EQ(mismatch.expected, upper);
  EXPECT_EQ(mismatch.actual, sha256_hex(std::string_view("tampered")));
  EXPECT_EQ(fetcher.fetch_with_cache(url, upper, Refresh::UseCache)->value, "payload");
}

// A forced fetch that fails on the network returns the stored copy marked stale, and no request
// reaches the server. A URL with no stored copy gives NetworkError carrying that URL.
TEST_F(FetcherTest, ANetworkFailureFallsBackToAnyCopyEvenWhenForced) {
  const std::string url = server.url("/x.json");
  ASSERT_TRUE(fetcher.fetch_with_cache(url, std::nullopt, Refresh::UseCache).has_value());
  // A token that cannot be a header value fails before sending, as a network failure.
  fetcher.session()->replace(ipc::SessionState{std::string("bad\ntoken"), std::nullopt});
  auto stale = fetcher.fetch_with_cache(url, std::nullopt, Refresh::Force);
  ASSERT_TRUE(stale.has_value());
  EXPECT_TRUE(stale->from_cache);
  EXPECT_TRUE(stale->stale);
  EXPECT_EQ(stale->value, "payload");
  EXPECT_EQ(server.requests().size(), 1u);

  auto none = fetcher.fetch_with_cache(server.url("/never.json"), std::nullopt, Refresh::UseCache);
  ASSERT_FALSE(none.has_value());
  const auto& network = std::get<NetworkError>(none.error());
  EXPECT_EQ(network.url, server.url("/never.json"));
  EXPECT_EQ(display(none.error()).find("bad"), std::string::npos);  // the token is never shown
}

// The index is requested at the trimmed base plus /index.json. A version-3 index fails validation
// with a SchemaError, and the later cached read returns the version-1 index, so the failed body
// was not stored.
TEST_F(FetcherTest, OnlyAValidIndexIsCached) {
  body = R"({"schemaVersion":1,"updatedAt":"t","manifests":[]})";
  auto good = fetcher.fetch_index(std::nullopt, Refresh::UseCache);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(server.requests().back().target, "/base/index.json");

  body = R"({"schemaVersion":3,"updatedAt":"t","manifests":[]})";
  auto bad = fetcher.fetch_index(std::nullopt, Refresh::Force);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(display(bad.error()), "schema validation failed for " + server.url("/base/index.json") +
                                      ": unsupported schemaVersion 3");
  auto cached = fetcher.fetch_index(std::nullopt, Refresh::UseCache);
  ASSERT_TRUE(cached.has_value());
  EXPECT_TRUE(cached->from_cache);
  EXPECT_EQ(cached->value.updated_at, "t");
}

}  // namespace
}  // namespace quarvel::manifest
