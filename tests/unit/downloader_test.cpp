/*
 * Tests the Downloader: its pure rules (digest form, simulated delay, progress ratio and ETA,
 * Content-Range start, error codes and texts), then whole jobs over FakeServer, a scripted
 * transport that feeds heads and body pieces into the downloader's BodySink and records each
 * request's range start and bearer token, and a loopback HTTP server for cancel timing. Each run
 * drains the job's event channel: every event but the last must be progress, and the last is
 * completion or failure. Files live under a temporary cache/blobs folder, with in-progress data at
 * the digest plus ".part" and finished blobs named by the lowercase digest.
 */
#include "net/downloader.h"

#include "loopback_http_server.h"
#include "support/sha256.h"

#include "refused_threads.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quarvel::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Pure rules ----------------------------------------------------------------------------

TEST(DownloadRules, NormalizeDigest) {
  // Exactly 64 hex digits in any case are accepted and lowered; wrong lengths, path characters,
  // non-hex letters, an embedded NUL and the empty string are rejected.
  const std::string lower(64, 'a');
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {lower, lower},
      {std::string(64, 'F'), std::string(64, 'f')},
      {"0123456789abcdefABCDEF" + std::string(42, '0'), "0123456789abcdefabcdef" + std::string(42, '0')},
      {std::string(63, 'a'), std::nullopt},
      {std::string(65, 'a'), std::nullopt},
      {"../" + std::string(61, 'a'), std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
      {std::string(63, 'a') + "G", std::nullopt},
      {std::string(63, 'a') + '\0', std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_digest(c.text), c.expected) << c.text;
}

// Plain or plus-signed decimal milliseconds are read; a negative value, a unit suffix, a lone
// sign, text or a number too large for the type all give zero.
TEST(DownloadRules, SimulatedDelay) {
  struct Case {
    std::optional<std::string_view> text;
    std::chrono::milliseconds expected;
  } cases[] = {
      {std::nullopt, 0ms}, {"250", 250ms}, {"+5", 5ms}, {"0", 0ms},   {"-5", 0ms},
      {"abc", 0ms},        {"", 0ms},      {"+", 0ms},  {"5ms", 0ms}, {"99999999999999999999", 0ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_simulated_delay(c.text), c.expected) << c.text.value_or("<unset>");
}

// The ETA is remaining bytes over the rate so far: 500 of 1000 in 10 s is 50 B/s, leaving 500
// bytes for 10 s, and 250 of 1000 in 1.5 s leaves 750 bytes at about 166.7 B/s, so 4.5 s. There is
// no ETA near the start or the end, the ratio is capped at 1, and an unknown or zero total gives
// ratio 0.
TEST(DownloadRules, ProgressRatioAndEta) {
  struct Case {
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    std::chrono::nanoseconds elapsed;
    double ratio;
    std::optional<double> eta;
  } cases[] = {
      {5, 1000, 1s, 0.005, std::nullopt},  // too early to tell
      {500, 1000, 10s, 0.5, 10.0},
      {9995, 10000, 10s, 0.9995, std::nullopt},  // as good as done
      {20, 10, 1s, 1.0, std::nullopt},           // capped
      {20, std::nullopt, 1s, 0.0, std::nullopt},
      {20, 0, 1s, 0.0, std::nullopt},
      {250, 1000, 1500ms, 0.25, 4.5},
  };
  for (const auto& c : cases) {
    auto report = progress_report(c.done, c.total, c.elapsed);
    EXPECT_EQ(report.bytes_done, c.done);
    EXPECT_EQ(report.bytes_total, c.total);
    EXPECT_DOUBLE_EQ(report.ratio, c.ratio);
    ASSERT_EQ(report.eta.has_value(), c.eta.has_value()) << c.done;
    if (c.eta) {
      EXPECT_DOUBLE_EQ(*report.eta, *c.eta);
    }
  }
}

TEST(DownloadRules, ContentRangeStart) {
  EXPECT_EQ(content_range_start("bytes 100-199/200"), 100u);
  EXPECT_EQ(content_range_start("bytes 0-9/*"), 0u);
  EXPECT_EQ(content_range_start("bytes */200"), std::nullopt);
  EXPECT_EQ(content_range_start("bytes 100"), std::nullopt);
  EXPECT_EQ(content_range_start("items 1-2/3"), std::nullopt);
  EXPECT_EQ(content_range_start("bytes 99999999999999999999-1/2"), std::nullopt);
}

// Statuses with their own code keep it, 401 and 408 map to named codes, and any other status,
// redirects and 502 included, falls into NET.HTTP_ERROR.
TEST(DownloadRules, ErrorCodesAndTexts) {
  struct Case {
    std::uint16_t status;
    const char* code;
  } statuses[] = {{400, "NET.HTTP_400"},   {401, "NET.UNAUTHORIZED"}, {403, "NET.HTTP_403"},
                  {404, "NET.HTTP_404"},   {408, "NET.TIMEOUT"},      {429, "NET.HTTP_429"},
                  {500, "NET.HTTP_500"},   {503, "NET.HTTP_503"},     {301, "NET.HTTP_ERROR"},
                  {416, "NET.HTTP_ERROR"}, {502, "NET.HTTP_ERROR"},   {102, "NET.HTTP_ERROR"}};
  for (const auto& c : statuses) EXPECT_EQ(ipc_code(DownloadError::http(c.status, "u")), c.code) << c.status;

  EXPECT_EQ(display(DownloadError::http(404, "http://h/x")), "HTTP 404 for http://h/x");
  EXPECT_EQ(display(DownloadError::network("http://h/x", "boom")), "network error for http://h/x: boom");
  EXPECT_EQ(ipc_code(DownloadError::network("u", "t")), "NET.OFFLINE");
  EXPECT_EQ(display(DownloadError::checksum("u", "aa", "bb")),
            "checksum mismatch for u: expected aa, got bb");
  EXPECT_EQ(display(DownloadError::size_exceeded(9)),
            "size limit exceeded: content larger than expected 9 bytes");
  EXPECT_EQ(display(DownloadError::cancelled()), "download cancelled");
  EXPECT_EQ(ipc_code(DownloadError::cancelled()), "SYSTEM.CANCELLED");
  EXPECT_EQ(display(DownloadError::io("disk full")), "I/O error: disk full");
  EXPECT_EQ(ipc_code(DownloadError::io("x")), "SYSTEM.INTERNAL");
}

// ---- Jobs over a scripted server -------------------------------------------------------------

struct Scripted {
  DownloadHead head;
  std::vector<std::string> pieces;
  // Set, the transport fails with this text after sending every piece, as a dropped connection
  // would.
  std::optional<std::string> error_after;  // the body breaks after the pieces
};

struct Seen {
  std::optional<std::uint64_t> range_start;
  std::optional<std::string> bearer_token;
};

// Answers each request with the next scripted response and records what was asked.
class FakeServer {
 public:
  explicit FakeServer(std::vector<Scripted> responses) : responses_(std::move(responses)) {}

  // Takes the lock only to record the request and pick its response, so concurrent jobs can be
  // inside the body at once; once the script runs out every request fails with "connection
  // refused".
  DownloadTransport transport() {
    return [this](const DownloadRequest& request, BodySink& sink) -> std::expected<void, std::string> {
      Scripted response;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({request.range_start, *request.bearer_token});
        if (next_ == responses_.size()) return std::unexpected("connection refused");
        response = responses_[next_++];
      }
      // Runs after the response is chosen and before the head reaches the sink.
      if (before_body_) before_body_();
      // A false from the sink ends the transfer with an error, as a real client would stop
      // reading.
      if (!sink.on_head(response.head)) return std::unexpected("stopped by the receiver");
      for (const auto& piece : response.pieces) {
        // Runs before each piece, the first included, so a hook acting on call 2 fires after
        // exactly one piece was delivered.
        if (between_pieces_) between_pieces_();
        auto bytes = std::as_bytes(std::span(piece.data(), piece.size()));
        if (!sink.on_body(bytes)) return std::unexpected("stopped by the receiver");
      }
      if (response.error_after) return std::unexpected(*response.error_after);
      return {};
    };
  }

  // Returns a copy taken under the lock, so it is safe to read while a job runs on another thread.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::function<void()> before_body_;
  std::function<void()> between_pieces_;

 private:
  mutable std::mutex mutex_;
  std::vector<Scripted> responses_;
  std::size_t next_ = 0;
  std::vector<Seen> seen_;
};

std::string digest_of(std::string_view bytes) {
  return sha256_hex(bytes);
}

// A 200 with no Content-Range; a missing length stands for an unknown total.
DownloadHead ok_head(std::optional<std::uint64_t> length = std::nullopt) {
  return {200, length, std::nullopt};
}

// For 25 of kBody's 72 bytes already held, partial_head(25, 47, 72) gives "bytes 25-71/72".
DownloadHead partial_head(std::uint64_t first, std::uint64_t length, std::uint64_t total) {
  return {206, length,
          "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" +
              std::to_string(total)};
}

class DownloaderTest : public ::testing::Test {
 protected:
  struct Outcome {
    std::vector<DownloadProgress> progress;
    DownloadEvent last;
  };

  Outcome run(FakeServer& server, DownloadJob job, CancelToken cancel = {}) {
    Downloader downloader(blobs_, server.transport());
    return run(downloader, std::move(job), std::move(cancel));
  }

  // Runs the job, then drains its channel: all events but the last are collected as progress and
  // checked to be progress.
  Outcome run(const Downloader& downloader, DownloadJob job, CancelToken cancel = {}) {
    auto [tx, rx] = bounded_channel<DownloadEvent>(kDownloadEventCapacity);
    downloader.run_job(job, cancel, std::move(tx));
    Outcome outcome;
    std::vector<DownloadEvent> events;
    while (auto event = rx.recv()) events.push_back(std::move(*event));
    EXPECT_FALSE(events.empty());
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      EXPECT_TRUE(std::holds_alternative<DownloadProgress>(events[i]));
      outcome.progress.push_back(std::get<DownloadProgress>(events[i]));
    }
    outcome.last = events.back();
    return outcome;
  }

  static DownloadJob job(std::string digest, std::optional<std::uint64_t> limit = std::nullopt) {
    return DownloadJob{"dl-1", "http://127.0.0.1:9/blob", std::move(digest), limit, std::nullopt};
  }

  // When the last event is not a failure the check is reported and an empty failure is returned,
  // so the caller's later checks fail instead of crashing.
  static const DownloadFailed& failed(const Outcome& outcome) {
    static const DownloadFailed none{};
    const auto* f = std::get_if<DownloadFailed>(&outcome.last);
    EXPECT_NE(f, nullptr) << "expected a failure";
    return f ? *f : none;
  }

  // Likewise gives an empty path when the job did not complete, naming the failure message in the
  // report.
  static fs::path completed_path(const Outcome& outcome) {
    const auto* c = std::get_if<DownloadCompleted>(&outcome.last);
    EXPECT_NE(c, nullptr) << "expected completion, got "
                          << (std::holds_alternative<DownloadFailed>(outcome.last)
                                  ? std::get<DownloadFailed>(outcome.last).message
                                  : "progress");
    return c ? c->blob_path : fs::path();
  }

  std::string read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void write(const fs::path& path, std::string_view bytes) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  testing_support::TempFolder folder_{"downloader"};
  const fs::path blobs_ = folder_.path() / "cache" / "blobs";
};

const std::string kBody = "The quick brown fox jumps over the lazy dog, twice: the quick brown fox.";

TEST_F(DownloaderTest, FreshDownloadIsVerifiedAndPublished) {
  FakeServer server({{ok_head(kBody.size()), {kBody.substr(0, 10), kBody.substr(10)}, std::nullopt}});
  std::string digest = digest_of(kBody);
  // The single request carries no range start and no bearer token, and no partial remains once the
  // blob is published.
  auto outcome = run(server, job(digest));
  fs::path blob = completed_path(outcome);
  EXPECT_EQ(blob, blobs_ / digest);
  EXPECT_EQ(std::get<DownloadCompleted>(outcome.last).sha256, digest);
  EXPECT_EQ(read(blob), kBody);
  EXPECT_FALSE(fs::exists(blobs_ / (digest + ".part")));
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].range_start, std::nullopt);
  EXPECT_EQ(server.seen()[0].bearer_token, std::nullopt);
}

TEST_F(DownloaderTest, UpperCaseDigestVerifiesAndNamesTheBlobInLowerCase) {
  FakeServer server({{ok_head(), {kBody}, std::nullopt}});
  std::string digest = digest_of(kBody);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The blob is named by the lowercase digest while the completion event echoes the digest as the
  // job gave it.
  auto outcome = run(server, job(upper));
  EXPECT_EQ(completed_path(outcome), blobs_ / digest);
  EXPECT_EQ(std::get<DownloadCompleted>(outcome.last).sha256, upper);  // as the request gave it
}

TEST_F(DownloaderTest, DigestThatCannotNameAFileFailsWithoutARequest) {
  // Each digest is unusable as a file name, so the job fails before any request and before the
  // blob folder is even created.
  for (std::string digest : {std::string("../../escape"), std::string(64, 'z'), std::string("abc")}) {
    FakeServer server({{ok_head(), {kBody}, std::nullopt}});
    auto outcome = run(server, job(digest));
    EXPECT_EQ(failed(outcome).code, "SYSTEM.PROTOCOL_VIOLATION");
    EXPECT_NE(failed(outcome).message.find("64 hexadecimal digits"), std::string::npos);
    EXPECT_TRUE(server.seen().empty());
  }
  EXPECT_FALSE(fs::exists(blobs_));
}

TEST_F(DownloaderTest, WrongDigestLeavesNeitherBlobNorPartial) {
  FakeServer server({{ok_head(), {kBody}, std::nullopt}});
  std::string wrong = digest_of("something else");
  // The mismatch message shows both digests; the folder exists but holds neither the blob nor a
  // partial.
  auto outcome = run(server, job(wrong));
  EXPECT_EQ(failed(outcome).code, "NET.CHECKSUM_MISMATCH");
  EXPECT_EQ(failed(outcome).message,
            "checksum mismatch for http://127.0.0.1:9/blob: expected " + wrong + ", got " + digest_of(kBody));
  EXPECT_TRUE(fs::is_empty(blobs_));
}

TEST_F(DownloaderTest, SizeLimit) {
  std::string digest = digest_of(kBody);
  {
    FakeServer server({{ok_head(), {kBody.substr(0, 30), kBody.substr(30)}, std::nullopt}});
    // A limit equal to the body size passes.
    EXPECT_EQ(completed_path(run(server, job(digest, kBody.size()))), blobs_ / digest);
  }
  fs::remove_all(blobs_);
  {
    FakeServer server({{ok_head(), {kBody.substr(0, 30), kBody.substr(30)}, std::nullopt}});
    // One byte less fails once the second piece goes over, and the message quotes the limit rather
    // than the size.
    auto outcome = run(server, job(digest, kBody.size() - 1));
    EXPECT_EQ(failed(outcome).code, "NET.SIZE_EXCEEDED");
    EXPECT_EQ(failed(outcome).message, "size limit exceeded: content larger than expected " +
                                           std::to_string(kBody.size() - 1) + " bytes");
    EXPECT_TRUE(fs::is_empty(blobs_));
  }
}

TEST_F(DownloaderTest, BrokenBodyKeepsThePartialAndTheNextRunResumesFromIt) {
  std::string digest = digest_of(kBody);
  fs::path partial = blobs_ / (digest + ".part");
  FakeServer server({
      {ok_head(kBody.size()), {kBody.substr(0, 25)}, "connection reset"},
      {partial_head(25, kBody.size() - 25, kBody.size()), {kBody.substr(25)}, std::nullopt},
  });
  // The first response breaks after 25 bytes: the failure is a network error and the 25 bytes stay
  // in the partial.
  auto first = run(server, job(digest));
  EXPECT_EQ(failed(first).code, "NET.OFFLINE");
  EXPECT_EQ(failed(first).message, "network error for http://127.0.0.1:9/blob: connection reset");
  EXPECT_EQ(read(partial), kBody.substr(0, 25));

  // The second run asks from byte 25, and the 206 "bytes 25-71/72" appends the remaining 47 bytes
  // to give the whole body.
  auto second = run(server, job(digest));
  EXPECT_EQ(read(completed_path(second)), kBody);
  EXPECT_FALSE(fs::exists(partial));
  ASSERT_EQ(server.seen().size(), 2u);
  EXPECT_EQ(server.seen()[1].range_start, 25u);
}

TEST_F(DownloaderTest, WriterThreadsThatCannotStartFailTheJobAndHoldNothing) {
  std::string digest = digest_of(kBody);
  fs::path partial = blobs_ / (digest + ".part");
  const std::string refused = "I/O error: " + testing_support::refused_thread_text();
  FakeServer server({
      {ok_head(kBody.size()), {kBody}, std::nullopt},
      {partial_head(25, kBody.size() - 25, kBody.size()), {kBody.substr(25)}, std::nullopt},
      {partial_head(25, kBody.size() - 25, kBody.size()), {kBody.substr(25)}, std::nullopt},
  });
  {
    // The first thread start is refused: the fresh run fails with the refusal as an I/O error and
    // leaves no partial.
    testing_support::RefusedThreadStarts refusal(0, 1);
    auto fresh = run(server, job(digest));
    EXPECT_EQ(failed(fresh).code, "SYSTEM.INTERNAL");
    EXPECT_EQ(failed(fresh).message, refused);
    EXPECT_FALSE(fs::exists(partial));
  }
  // A 25-byte partial so the next run would resume from byte 25.
  write(partial, kBody.substr(0, 25));
  {
    // Here the first start is allowed and the next refused; the resumed run fails and must leave
    // the partial's 25 bytes as they were.
    testing_support::RefusedThreadStarts refusal(1, 1);
    auto resumed = run(server, job(digest));
    EXPECT_EQ(failed(resumed).message, refused);
    EXPECT_EQ(read(partial), kBody.substr(0, 25));
  }
  // The digest is free again and the partial whole: the next run resumes and completes.
  EXPECT_EQ(read(completed_path(run(server, job(digest)))), kBody);
}

// The partial holds 20 wrong bytes, so each run asks from byte 20. A 200 answer restarts from byte
// 0 in the same response, while a 206 starting at byte 10 or one without Content-Range is dropped
// and followed by a second request with no range; every case ends with the right body.
TEST_F(DownloaderTest, RangeIgnoredOrMisplacedStartsOver) {
  std::string digest = digest_of(kBody);
  fs::path partial = blobs_ / (digest + ".part");
  struct Case {
    const char* name;
    std::vector<Scripted> responses;
    std::vector<std::optional<std::uint64_t>> ranges;
  } cases[] = {
      {"200 to a range", {{ok_head(), {kBody}, std::nullopt}}, {20}},
      {"206 from elsewhere",
       {{partial_head(10, kBody.size() - 10, kBody.size()), {kBody.substr(10)}, std::nullopt},
        {ok_head(), {kBody}, std::nullopt}},
       {20, std::nullopt}},
      {"206 without Content-Range",
       {{{206, 5, std::nullopt}, {"12345"}, std::nullopt}, {ok_head(), {kBody}, std::nullopt}},
       {20, std::nullopt}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(blobs_);
    write(partial, "garbage that is not the start of the body");
    // Truncating to 20 bytes fixes the resume point at 20 for every case.
    fs::resize_file(partial, 20);
    FakeServer server(c.responses);
    EXPECT_EQ(read(completed_path(run(server, job(digest)))), kBody);
    std::vector<std::optional<std::uint64_t>> ranges;
    for (const auto& seen : server.seen()) ranges.push_back(seen.range_start);
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_FALSE(fs::exists(partial));
  }
}

// On a 416 the partial is taken as possibly complete: the full body is verified and published,
// while one with trailing bytes fails as HTTP 416 and is deleted so the next run starts at byte 0.
TEST_F(DownloaderTest, RangeNotSatisfiableVerifiesTheCompletePartial) {
  std::string digest = digest_of(kBody);
  fs::path partial = blobs_ / (digest + ".part");
  DownloadHead not_satisfiable{416, std::nullopt, "bytes */" + std::to_string(kBody.size())};
  {
    write(partial, kBody);
    FakeServer server({{not_satisfiable, {}, std::nullopt}});
    EXPECT_EQ(read(completed_path(run(server, job(digest)))), kBody);
    EXPECT_FALSE(fs::exists(partial));
  }
  fs::remove_all(blobs_);
  {
    write(partial, kBody + "trailing junk");
    FakeServer server({{not_satisfiable, {}, std::nullopt}});
    auto outcome = run(server, job(digest));
    EXPECT_EQ(failed(outcome).code, "NET.HTTP_ERROR");
    EXPECT_EQ(failed(outcome).message, "HTTP 416 for http://127.0.0.1:9/blob");
    EXPECT_FALSE(fs::exists(partial));  // the next attempt starts from byte 0
  }
}

TEST_F(DownloaderTest, HttpErrorLeavesThePartialUntouched) {
  std::string digest = digest_of(kBody);
  fs::path partial = blobs_ / (digest + ".part");
  write(partial, kBody.substr(0, 12));
  // The error's body is not appended, and the 12-byte partial stays as it was for a later resume.
  FakeServer server({{{503, std::nullopt, std::nullopt}, {"<html>busy</html>"}, std::nullopt}});
  auto outcome = run(server, job(digest));
  EXPECT_EQ(failed(outcome).code, "NET.HTTP_503");
  EXPECT_EQ(failed(outcome).message, "HTTP 503 for http://127.0.0.1:9/blob");
  EXPECT_EQ(read(partial), kBody.substr(0, 12));
}

TEST_F(DownloaderTest, CachedBlobCompletesWithoutARequestEvenWhenCancelled) {
  std::string digest = digest_of(kBody);
  // The blob's content does not match the digest, yet the test expects completion: an existing
  // blob is not checked again.
  write(blobs_ / digest, "not even the right content");
  FakeServer server({});
  CancelToken cancelled;
  cancelled.cancel();
  // The cancelled token does not stop the job; the existing blob completes it with no progress and
  // no request.
  auto outcome = run(server, job(digest), cancelled);
  EXPECT_EQ(completed_path(outcome), blobs_ / digest);
  EXPECT_TRUE(outcome.progress.empty());
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(DownloaderTest, CancelStopsAtTheNextPieceAndDeletesThePartial) {
  std::string digest = digest_of(kBody);
  CancelToken cancel;
  FakeServer server(
      {{ok_head(), {kBody.substr(0, 10), kBody.substr(10, 10), kBody.substr(20)}, std::nullopt}});
  int pieces = 0;
  // The second call comes before the second piece, so the cancel lands after 10 bytes and the job
  // must delete its partial.
  server.between_pieces_ = [&] {
    if (++pieces == 2) cancel.cancel();
  };
  auto outcome = run(server, job(digest), cancel);
  EXPECT_EQ(failed(outcome).code, "SYSTEM.CANCELLED");
  EXPECT_EQ(failed(outcome).message, "download cancelled");
  EXPECT_TRUE(fs::is_empty(blobs_));
}

// A cancel made before the head arrives: with a 200 it is noticed when the first piece comes,
// while with a 404 the HTTP error is reported instead.
TEST_F(DownloaderTest, CancelWhileWaitingForTheHeadIsNoticedAtTheFirstPieceOrLosesToAnHttpError) {
  std::string digest = digest_of(kBody);
  {
    CancelToken cancel;
    FakeServer server({{ok_head(), {kBody}, std::nullopt}});
    server.before_body_ = [&] { cancel.cancel(); };
    EXPECT_EQ(failed(run(server, job(digest), cancel)).code, "SYSTEM.CANCELLED");
  }
  {
    CancelToken cancel;
    FakeServer server({{{404, std::nullopt, std::nullopt}, {}, std::nullopt}});
    server.before_body_ = [&] { cancel.cancel(); };
    EXPECT_EQ(failed(run(server, job(digest), cancel)).code, "NET.HTTP_404");
  }
}

// A server that goes silent, before its head or in the middle of the body, must not hold a cancel
// back until the time limit.
TEST_F(DownloaderTest, CancelEndsATransferThatWaitsForTheServer) {
  struct Case {
    const char* name;
    testing_support::ServerReply reply;
  } cases[] = {
      {"silent before the head", {.silent = true}},
      {"stalled body", {.body = kBody, .stall_after = 10}},
  };
  const std::string digest = digest_of(kBody);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(blobs_);
    testing_support::LoopbackHttpServer server(
        [&](const testing_support::ServerRequest&) { return c.reply; });
    // The client's 20-second limit exceeds the 10-second wait below, so only the cancel can end
    // the transfer in time.
    Downloader downloader(blobs_, http_transport(HttpClient({.total_timeout = 20s})));
    auto j = job(digest);
    j.url = server.url("/blob");
    CancelToken cancel;
    auto outcome = std::async(std::launch::async, [&] { return run(downloader, j, cancel); });
    // Waiting: for the head when the server has the request, in the body once the head opened the
    // partial file.
    const bool in_body = c.reply.stall_after.has_value();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits until the server has the request, and for the stalled body also until the partial
    // exists, so the cancel hits the intended phase.
    while (server.requests().empty() || (in_body && !fs::exists(blobs_ / (digest + ".part")))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the transfer never reached the server";
      std::this_thread::sleep_for(10ms);
    }
    // Gives the transfer time to settle into its wait before the cancel.
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
    // Bounds a hang only: the cancel is seen within about a second.
    EXPECT_EQ(outcome.wait_for(10s), std::future_status::ready) << "the cancel was not seen";
    auto result = outcome.get();
    EXPECT_EQ(failed(result).code, "SYSTEM.CANCELLED");
    EXPECT_EQ(failed(result).message, "download cancelled");
    EXPECT_TRUE(fs::is_empty(blobs_));
  }
}

// 40 pieces of 100 bytes with a 10 ms sleep before each take at least 400 ms, so at least two
// reports are expected but no more than one per 100 ms elapsed; with neither a length nor a limit
// the total is unknown, so the ratio is 0 and there is no ETA.
TEST_F(DownloaderTest, ProgressAtMostEveryHundredMilliseconds) {
  std::string body(4000, 'p');
  std::vector<std::string> pieces(40, std::string(100, 'p'));
  FakeServer server({{ok_head(), pieces, std::nullopt}});
  server.between_pieces_ = [] { std::this_thread::sleep_for(10ms); };
  auto started = std::chrono::steady_clock::now();
  auto outcome = run(server, job(digest_of(body)));
  auto elapsed = std::chrono::steady_clock::now() - started;
  completed_path(outcome);
  // At least 400 ms of body: a handful of reports, never one per piece.
  ASSERT_GE(outcome.progress.size(), 2u);
  EXPECT_LE(outcome.progress.size(), static_cast<std::size_t>(elapsed / 100ms));
  std::uint64_t last = 0;
  for (const auto& p : outcome.progress) {
    EXPECT_GT(p.bytes_done, last);
    last = p.bytes_done;
    EXPECT_EQ(p.bytes_total, std::nullopt);  // neither a limit nor a length
    EXPECT_EQ(p.ratio, 0.0);
    EXPECT_EQ(p.eta, std::nullopt);
  }
}

// A single piece with no delay finishes before any progress is due.
TEST_F(DownloaderTest, QuickDownloadSendsNoProgress) {
  FakeServer server({{ok_head(kBody.size()), {kBody}, std::nullopt}});
  auto outcome = run(server, job(digest_of(kBody)));
  completed_path(outcome);
  EXPECT_TRUE(outcome.progress.empty());
}

TEST_F(DownloaderTest, BearerTokenIsHandedToTheClientAsGiven) {
  // The empty token is recorded as an empty string, not as no token.
  for (std::string token : {std::string("abc"), std::string()}) {
    fs::remove_all(blobs_);
    FakeServer server({{ok_head(), {kBody}, std::nullopt}});
    auto j = job(digest_of(kBody));
    j.bearer_token = token;
    completed_path(run(server, j));
    EXPECT_EQ(server.seen().at(0).bearer_token, token);
  }
}

// A server of kBody in two pieces that holds the first download between them until `release`,
// so that a second job for the same digest meets the first one mid-body.
class FirstDownloadHeld {
 public:
  // The exchange lets only the very first hook call block; it runs after the first job's head and
  // before its first piece, so the partial is open while the job waits for release.
  FirstDownloadHeld() {
    server.between_pieces_ = [this] {
      if (!first_.exchange(false)) return;
      in_body_.set_value();
      released_.wait();
    };
  }
  void wait_in_body() { in_body_.get_future().wait(); }
  void release() { release_.set_value(); }

  FakeServer server{{{ok_head(), {kBody.substr(0, 5), kBody.substr(5)}, std::nullopt}}};

 private:
  std::atomic<bool> first_{true};
  std::promise<void> in_body_;
  std::promise<void> release_;
  // Shared so the hook can wait on it while release sets the promise from the test thread.
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(DownloaderTest, SameDigestTwiceAtOnceWritesOneFileAfterTheOther) {
  std::string digest = digest_of(kBody);
  FirstDownloadHeld held;
  FakeServer& server = held.server;
  Downloader downloader(blobs_, server.transport());
  auto run_one = [&](std::string id) {
    auto [tx, rx] = bounded_channel<DownloadEvent>(kDownloadEventCapacity);
    auto j = job(digest);
    j.job_id = std::move(id);
    downloader.run_job(j, CancelToken{}, std::move(tx));
    std::optional<DownloadEvent> last;
    while (auto event = rx.recv()) last = std::move(event);
    return last;
  };
  auto a = std::async(std::launch::async, run_one, "dl-1");
  held.wait_in_body();
  auto b = std::async(std::launch::async, run_one, "dl-2");
  // The second job for the same digest blocks while the first holds it.
  EXPECT_EQ(b.wait_for(200ms), std::future_status::timeout);  // waits for the first
  held.release();
  for (auto* f : {&a, &b}) {
    auto last = f->get();
    ASSERT_TRUE(last.has_value());
    ASSERT_TRUE(std::holds_alternative<DownloadCompleted>(*last));
  }
  // After the first publishes, the second finds the blob and completes without a request of its
  // own.
  EXPECT_EQ(server.seen().size(), 1u);  // the second found the published blob
  EXPECT_EQ(read(blobs_ / digest), kBody);
}

TEST_F(DownloaderTest, WaiterForTheSameDigestCanBeCancelledWithoutTouchingThePartial) {
  std::string digest = digest_of(kBody);
  FirstDownloadHeld held;
  Downloader downloader(blobs_, held.server.transport());
  auto a = std::async(std::launch::async, [&] {
    auto [tx, rx] = bounded_channel<DownloadEvent>(kDownloadEventCapacity);
    downloader.run_job(job(digest), CancelToken{}, std::move(tx));
  });
  held.wait_in_body();
  CancelToken cancel;
  cancel.cancel();
  auto waiter = job(digest);
  waiter.job_id = "dl-2";
  // The waiter, cancelled while blocked on the digest, fails at once without touching the first
  // job's partial.
  auto outcome = run(downloader, waiter, cancel);
  EXPECT_EQ(failed(outcome).code, "SYSTEM.CANCELLED");
  EXPECT_TRUE(fs::exists(blobs_ / (digest + ".part")));
  held.release();
  a.get();
  // The first job, released, still completes the blob.
  EXPECT_EQ(read(blobs_ / digest), kBody);
}

}  // namespace
}  // namespace quarvel::net
