// Downloads into the blob cache. A download fetches one URL into a file named by the expected
// SHA-256 digest: it resumes an earlier partial file with a range request, refuses to grow past
// the size limit, hashes while it writes, stops within about a second of a cancel (also while
// the server is silent) and
// publishes the file under its final name only once the digest matched. It reports through
// DownloadEvents (progress, then exactly one completed or failed) on a channel of its own.
#pragma once

#include "net/http_client.h"
#include "support/cancel_token.h"
#include "support/runtime.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quarvel::net {

// ---- Events --------------------------------------------------------------------------------

struct DownloadProgress {
  std::uint64_t bytes_done = 0;  // the resumed partial file's bytes included
  std::optional<std::uint64_t> bytes_total;
  double ratio = 0.0;         // 0.0 to 1.0
  std::optional<double> eta;  // seconds left
  bool operator==(const DownloadProgress&) const = default;
};

struct DownloadCompleted {
  std::filesystem::path blob_path;
  std::string sha256;  // the expected digest exactly as the request gave it
};

struct DownloadFailed {
  std::string code;  // an IPC error code
  std::string message;
};

using DownloadEvent = std::variant<DownloadProgress, DownloadCompleted, DownloadFailed>;
inline constexpr std::size_t kDownloadEventCapacity = 64;

// ---- Errors --------------------------------------------------------------------------------

struct DownloadError {
  enum class Kind : std::uint8_t {
    Network,
    Http,
    ChecksumMismatch,
    SizeExceeded,
    Cancelled,
    Io,
    InvalidDigest
  };
  Kind kind;
  std::string url;           // Network, Http, ChecksumMismatch
  std::string detail;        // Network: the client's text; Io: the OS text; InvalidDigest: the text given
  std::uint16_t status = 0;  // Http
  std::string expected;      // ChecksumMismatch
  std::string computed;      // ChecksumMismatch
  std::uint64_t limit = 0;   // SizeExceeded

  explicit DownloadError(Kind k) : kind(k) {}

  static DownloadError network(std::string url, std::string detail) {
    DownloadError e(Kind::Network);
    e.url = std::move(url);
    e.detail = std::move(detail);
    return e;
  }
  static DownloadError http(std::uint16_t status, std::string url) {
    DownloadError e(Kind::Http);
    e.status = status;
    e.url = std::move(url);
    return e;
  }
  static DownloadError checksum(std::string url, std::string expected, std::string computed) {
    DownloadError e(Kind::ChecksumMismatch);
    e.url = std::move(url);
    e.expected = std::move(expected);
    e.computed = std::move(computed);
    return e;
  }
  static DownloadError size_exceeded(std::uint64_t limit) {
    DownloadError e(Kind::SizeExceeded);
    e.limit = limit;
    return e;
  }
  static DownloadError cancelled() { return DownloadError(Kind::Cancelled); }
  static DownloadError io(std::string detail) {
    DownloadError e(Kind::Io);
    e.detail = std::move(detail);
    return e;
  }
  static DownloadError invalid_digest(std::string text) {
    DownloadError e(Kind::InvalidDigest);
    e.detail = std::move(text);
    return e;
  }
};

std::string display(const DownloadError& error);
// The IPC code: by HTTP status for Http ("NET.TIMEOUT" only ever for a 408 answer), "NET.OFFLINE"
// for every failure of the client itself.
std::string_view ipc_code(const DownloadError& error);
std::string_view http_status_code(std::uint16_t status);

// ---- Pure rules ----------------------------------------------------------------------------

// The digest in the form that names files: 64 hexadecimal digits, lower-cased. Anything else
// would be a path inside (or outside) the blob folder and is refused.
std::optional<std::string> normalize_digest(std::string_view text);

// QUARVEL_SIMULATED_DOWNLOAD_DELAY_MS: a decimal u64 with an optional "+"; 0, unset and
// anything unparsable give no delay.
std::chrono::milliseconds parse_simulated_delay(std::optional<std::string_view> text);

// The report for `bytes_done` of `total` after `elapsed`: ratio capped at 1.0 (0.0 without a
// known, non-zero total) and an eta only while the ratio is strictly between 0.01 and 0.999.
DownloadProgress progress_report(std::uint64_t bytes_done, std::optional<std::uint64_t> total,
                                 std::chrono::nanoseconds elapsed);

// The first byte of a "Content-Range: bytes FIRST-LAST/TOTAL" answer.
std::optional<std::uint64_t> content_range_start(std::string_view value);

// ---- The HTTP seam -------------------------------------------------------------------------

struct DownloadHead {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> content_range;
};

struct DownloadRequest {
  std::string_view url;
  std::optional<std::uint64_t> range_start;        // "Range: bytes={}-"
  const std::optional<std::string>* bearer_token;  // sent under the HTTP client's rules
  const CancelToken* cancel;                       // once set, ends the transfer at any stage
};

// What receives one response: its final head once, then its body pieces. Returning false stops
// the transfer.
class BodySink {
 public:
  virtual bool on_head(const DownloadHead& head) = 0;
  virtual bool on_body(std::span<const std::byte> piece) = 0;

 protected:
  ~BodySink() = default;
};

// One GET through the HTTP client. The error is the client's own text (connection, TLS, time
// limit, a broken body, an unparsable URL, a transfer the sink stopped, or a cancel seen while no
// body piece arrived).
using DownloadTransport = std::function<std::expected<void, std::string>(const DownloadRequest&, BodySink&)>;

// The transport over the process's HTTP client: "Range" as asked, the token under the client's
// rules (https or loopback http, never across origins), the final response's head.
DownloadTransport http_transport(HttpClient client);

// Downloads may take this long from connecting to the body's last byte.
inline constexpr std::chrono::seconds kDownloadTimeout{300};

// ---- The downloader ------------------------------------------------------------------------

struct DownloadJob {
  std::string job_id;
  std::string url;
  std::string expected_sha256;  // as the request gave it
  std::optional<std::uint64_t> size_limit;
  std::optional<std::string> bearer_token;  // copied when the job starts
};

// Digests being downloaded right now. A second download of the same digest waits for the first
// (and then finds its blob) instead of writing into the same partial file.
class ActiveDigests {
 public:
  class Hold {
   public:
    Hold(ActiveDigests* owner, std::string digest) : owner_(owner), digest_(std::move(digest)) {}
    Hold(Hold&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), digest_(std::move(other.digest_)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    ActiveDigests* owner_;
    std::string digest_;
  };

  // Waits until no other download holds the digest; gives up (nothing) once `cancel` is set.
  std::optional<Hold> acquire(const std::string& digest, const CancelToken& cancel);

 private:
  std::mutex mutex_;
  std::condition_variable_any released_;
  std::set<std::string, std::less<>> held_;
};

class Downloader {
 public:
  Downloader(std::filesystem::path blob_dir, DownloadTransport transport);

  [[nodiscard]] const std::filesystem::path& blob_dir() const { return *blob_dir_; }

  // The download job's body, run on the job's own thread: the whole download, then the log record
  // and the one final event (sent waiting for room; dropped when the receiver is gone). Progress
  // is offered without waiting.
  void run_job(const DownloadJob& job, const CancelToken& cancel, Sender<DownloadEvent> events) const;

 private:
  std::shared_ptr<const std::filesystem::path> blob_dir_;
  std::shared_ptr<const DownloadTransport> transport_;
  std::shared_ptr<ActiveDigests> active_;
};

}  // namespace quarvel::net
