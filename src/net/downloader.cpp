/*
 * Downloads one blob by its SHA-256 into the blob folder, named by the normalized digest, with a
 * ".part" file while it is in progress. run_job checks the digest, creates the folder and takes a
 * per-digest hold, so jobs for the same digest run one after another. It then answers from an
 * existing blob or calls fetch_blob. fetch_blob resumes from the partial file's size with a Range
 * request, and BlobReceiver decides from the response head whether to append, restart or fail. It
 * streams pieces into a BlobWriter, and finish() commits, compares the digest and renames. The
 * transport is a function seam that http_transport builds over HttpClient. Every outcome becomes
 * one final event.
 */
#include "net/downloader.h"

#include "net/blob_writer.h"

#include "support/ascii_case.h"
#include "support/env.h"
#include "support/log.h"
#include "support/os_error.h"
#include "support/sha256.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <vector>

namespace quarvel::net {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "quarvel_net::downloader";
constexpr std::string_view kPartialSuffix = ".part";
// Progress goes out at most once per interval; pieces arriving sooner send nothing.
constexpr auto kProgressInterval = 100ms;

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The size of a partial file to resume from; 0 when there is none or it cannot be read.
std::uint64_t partial_size(const fs::path& partial) {
  std::error_code ec;
  auto size = fs::file_size(partial, ec);
  return ec ? 0 : size;
}

// The link itself is examined, not its target, so a dangling link at the blob path still counts;
// any other failure to examine the path answers false.
bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The references point into run_job's frame, so a context must not outlive that call.
struct JobContext {
  const DownloadJob& job;
  const std::string& digest;  // normalized
  fs::path blob_path;
  fs::path partial_path;
  const CancelToken& cancel;
  const Sender<DownloadEvent>& events;
  std::chrono::milliseconds delay;
};

// One response of a download: decides from the head whether to resume, restart or fail, then
// checks, hashes and writes each body piece.
class BlobReceiver final : public BodySink {
 public:
  // Transfer is the default. The other two are set only by on_head when resuming (offset_ > 0),
  // and fetch_blob's loop reads them.
  enum class Verdict : std::uint8_t { Transfer, Restart, RangeNotSatisfiable };

  BlobReceiver(const JobContext& ctx, std::uint64_t offset) : ctx_(ctx), offset_(offset) {}

  // Returning false tells the transport to skip the body; error_ or verdict_ records why.
  bool on_head(const DownloadHead& head) override {
    head_seen_ = true;
    bool success = head.status >= 200 && head.status <= 299;
    bool resuming = false;
    if (offset_ > 0 && head.status == 206) {
      // A range that does not start where the partial file ends cannot be appended.
      auto first = head.content_range ? content_range_start(*head.content_range) : std::nullopt;
      // For example, offset 1000 with "bytes 500-999/2000" gives 500 and restarts; a missing or
      // unreadable header gives nullopt, which never equals offset_, so it restarts too.
      if (first != offset_) {
        log::event(log::Level::Debug, kTarget, "server answered another range, restarting download",
                   {{"url", ctx_.job.url}});
        verdict_ = Verdict::Restart;
        return false;
      }
      resuming = true;
    } else if (offset_ > 0 && head.status == 416) {
      verdict_ = Verdict::RangeNotSatisfiable;
      return false;
    } else if (offset_ > 0 && success) {
      log::event(log::Level::Debug, kTarget, "server ignored Range header, restarting download",
                 {{"url", ctx_.job.url}});
      remove_quietly(ctx_.partial_path);
    } else if (!success) {
      return fail(DownloadError::http(head.status, ctx_.job.url));
    }

    // The hash starts empty; when appending, it is first fed the existing partial bytes, so the
    // final digest covers the whole file.
    Sha256 hash;
    if (resuming) {
      auto hashed = hash_file(ctx_.partial_path, hash);
      if (!hashed) return fail(DownloadError::io(hashed.error()));
      log::event(log::Level::Debug, kTarget, "resuming download",
                 {{"url", ctx_.job.url}, {"offset", offset_}});
      bytes_done_ = *hashed;
    }
    // The size limit wins over Content-Length. A 206 length covers only the rest, so 1000 bytes
    // already held plus a length of 4000 gives a total of 5000.
    if (ctx_.job.size_limit) {
      total_ = ctx_.job.size_limit;
    } else if (head.content_length) {
      total_ = bytes_done_ + *head.content_length;
    }
    auto opened = BlobWriter::open(
        ctx_.partial_path, resuming ? BlobWriter::Mode::Append : BlobWriter::Mode::Create, std::move(hash));
    if (!opened) return fail(DownloadError::io(opened.error()));
    writer_.emplace(std::move(*opened));
    // The clock starts after opening, so the ETA reflects only this response's transfer rate.
    started_ = Clock::now();
    last_report_ = started_;
    return true;
  }

  bool on_body(std::span<const std::byte> piece) override {
    if (piece.empty()) return true;
    if (!pause_and_check_cancel()) return false;
    bytes_done_ += piece.size();
    // The count includes this piece: limit 100, 90 done and a piece of 20 makes 110 and fails,
    // while landing exactly on 100 passes.
    if (ctx_.job.size_limit && bytes_done_ > *ctx_.job.size_limit) {
      // The piece that crossed the limit is neither hashed nor written.
      discard_partial();
      return fail(DownloadError::size_exceeded(*ctx_.job.size_limit));
    }
    if (auto written = writer_->write(piece); !written) return fail(DownloadError::io(written.error()));
    auto now = Clock::now();
    if (now - last_report_ >= kProgressInterval) {
      last_report_ = now;
      // Never waits: a report that finds the channel full is dropped.
      (void)ctx_.events.try_send(progress_report(bytes_done_, total_, now - started_));
    }
    return true;
  }

  // After the transport returned without error: the end of the body was seen.
  std::expected<fs::path, DownloadError> finish() {
    // A cancel after the last piece still discards the partial file; stopped_by_cancel has set
    // error_.
    if (!pause_and_check_cancel()) return std::unexpected(std::move(*error_));
    // The writer is taken out before committing; on a commit failure the partial file stays on
    // disk.
    auto committed = std::exchange(writer_, std::nullopt)->commit();
    if (!committed) return std::unexpected(DownloadError::io(committed.error()));
    std::string computed = std::move(*committed);
    // Both sides are lowercase hex (the commit's digest and the normalized one), so the job's
    // digest may be given in either case.
    if (computed != ctx_.digest) {
      // A partial file with the wrong content would only be resumed into the same mismatch, so it
      // is removed.
      remove_quietly(ctx_.partial_path);
      return std::unexpected(
          DownloadError::checksum(ctx_.job.url, ctx_.job.expected_sha256, std::move(computed)));
    }
    std::error_code ec;
    // The blob name appears only after the content was flushed to disk and its digest matched.
    fs::rename(ctx_.partial_path, ctx_.blob_path, ec);
    if (ec) return std::unexpected(DownloadError::io(os_error_text(ec)));
    return ctx_.blob_path;
  }

  // Whether the job is cancelled; if so the partial file is gone and error() says so.
  bool stopped_by_cancel() {
    if (!ctx_.cancel.is_cancelled()) return false;
    discard_partial();
    error_ = DownloadError::cancelled();
    return true;
  }

  [[nodiscard]] bool head_seen() const { return head_seen_; }
  [[nodiscard]] Verdict verdict() const { return verdict_; }
  [[nodiscard]] const std::optional<DownloadError>& error() const { return error_; }

 private:
  // Always false, so callers can write `return fail(...)` to stop the transport.
  bool fail(DownloadError error) {
    error_ = std::move(error);
    return false;
  }

  // Discarding first drops the writer's unwritten blocks and closes the file before it is removed.
  void discard_partial() {
    if (writer_) std::exchange(writer_, std::nullopt)->discard();
    remove_quietly(ctx_.partial_path);
  }

  // The simulated delay (cut short by a cancel) and the one cancellation check per piece (and
  // before the end is taken).
  bool pause_and_check_cancel() {
    // The sleep's result is ignored because cancellation is checked immediately after it.
    if (ctx_.delay > 0ms) (void)ctx_.cancel.sleep_for(ctx_.delay);
    return !stopped_by_cancel();
  }

  const JobContext& ctx_;
  std::uint64_t offset_;
  Verdict verdict_ = Verdict::Transfer;
  bool head_seen_ = false;
  std::optional<DownloadError> error_;
  std::optional<BlobWriter> writer_;  // closed on destruction, keeping what was received
  std::uint64_t bytes_done_ = 0;
  // Empty when there is no size limit and no Content-Length; progress then reports no ratio.
  std::optional<std::uint64_t> total_;
  Clock::time_point started_;
  Clock::time_point last_report_;
};

// A partial file the server calls complete (416 to its range): publish it when it is the blob,
// otherwise drop it so that the next attempt starts over.
std::expected<fs::path, DownloadError> publish_complete_partial(const JobContext& ctx) {
  Sha256 hash;
  auto hashed = hash_file(ctx.partial_path, hash);
  if (!hashed) return std::unexpected(DownloadError::io(hashed.error()));
  // A partial file whose digest differs is not the blob. It is reported as the 416 itself and
  // removed, so the next job starts from byte 0.
  if (hash.finish_hex() != ctx.digest) {
    remove_quietly(ctx.partial_path);
    return std::unexpected(DownloadError::http(416, ctx.job.url));
  }
  // It may come from a run that ended before its data reached the disk.
  if (auto flushed = flush_file_to_disk(ctx.partial_path); !flushed)
    return std::unexpected(DownloadError::io(flushed.error()));
  std::error_code ec;
  fs::rename(ctx.partial_path, ctx.blob_path, ec);
  if (ec) return std::unexpected(DownloadError::io(os_error_text(ec)));
  return ctx.blob_path;
}

std::expected<fs::path, DownloadError> fetch_blob(const JobContext& ctx, const DownloadTransport& transport) {
  // 0 (no partial file, or one that cannot be read) means a plain request without Range.
  std::uint64_t offset = partial_size(ctx.partial_path);
  // Only Restart repeats, and it sets offset to 0, while every verdict other than Transfer needs
  // offset > 0. So the loop runs at most twice.
  for (;;) {
    BlobReceiver receiver(ctx, offset);
    std::optional<std::uint64_t> range;
    if (offset > 0) range = offset;
    auto sent = transport(DownloadRequest{ctx.job.url, range, &ctx.job.bearer_token, &ctx.cancel}, receiver);
    // The receiver's own reason comes first: when the sink aborted, the transport fails too, but
    // the real cause is the receiver's.
    if (receiver.error()) return std::unexpected(*receiver.error());
    switch (receiver.verdict()) {
      case BlobReceiver::Verdict::Restart:
        remove_quietly(ctx.partial_path);
        offset = 0;  // a request without Range cannot be answered with another range
        continue;
      case BlobReceiver::Verdict::RangeNotSatisfiable: return publish_complete_partial(ctx);
      case BlobReceiver::Verdict::Transfer: break;
    }
    if (!sent) {
      // A cancel the transport saw while waiting for the head or for a stalled body.
      if (receiver.stopped_by_cancel()) return std::unexpected(*receiver.error());
      // The receiver's destructor closes its writer and keeps the received bytes in the partial
      // file, so the next job resumes from them.
      return std::unexpected(DownloadError::network(ctx.job.url, sent.error()));
    }
    // finish() needs the writer that on_head opens, so a transport success with no head at all
    // counts as a network failure.
    if (!receiver.head_seen()) return std::unexpected(DownloadError::network(ctx.job.url, "no response"));
    return receiver.finish();
  }
}

DownloadEvent outcome_event(const DownloadJob& job, const std::expected<fs::path, DownloadError>& outcome) {
  if (outcome) {
    log::event(log::Level::Info, kTarget, "download completed",
               {{"job_id", job.job_id}, {"sha256", job.expected_sha256}});
    return DownloadCompleted{*outcome, job.expected_sha256};
  }
  // The same text is logged and sent as the failure message.
  std::string message = display(outcome.error());
  log::event(log::Level::Warn, kTarget, "download failed", {{"job_id", job.job_id}, {"error", message}});
  return DownloadFailed{std::string(ipc_code(outcome.error())), std::move(message)};
}

}  // namespace

// ---- The HTTP seam over the client -----------------------------------------------------------

DownloadTransport http_transport(HttpClient client) {
  return [client = std::move(client)](const DownloadRequest& request,
                                      BodySink& sink) -> std::expected<void, std::string> {
    // The bearer token pointer is dereferenced unchecked; fetch_blob always passes the job's own
    // token.
    HttpRequest get{.url = std::string(request.url), .bearer_token = *request.bearer_token};
    if (request.range_start)
      get.headers.emplace_back("Range", fmt::format("bytes={}-", *request.range_start));
    get.on_head = [&](const HttpResponse& response) {
      DownloadHead head{response.status, std::nullopt, std::nullopt};
      if (auto length = response.header("Content-Length")) {
        std::uint64_t value = 0;
        // The length counts only when the whole header is digits: "12x", " 12" or a value beyond
        // 64 bits leaves it unknown.
        auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
        if (ec == std::errc() && end == length->data() + length->size()) head.content_length = value;
      }
      if (auto range = response.header("Content-Range")) head.content_range = std::string(*range);
      // When the sink declines the head, the transport is told to skip the body rather than
      // receive it.
      return sink.on_head(head) ? BodyAction::Receive : BodyAction::Skip;
    };
    get.on_body = [&](std::span<const std::byte> piece) {
      return sink.on_body(piece) ? SinkAction::Continue : SinkAction::Abort;
    };
    // Captures the token pointer, so the token must outlive the request; fetch_blob's context
    // guarantees it.
    get.should_cancel = [cancel = request.cancel] { return cancel->is_cancelled(); };
    auto response = client.get(get);
    // Only the client error's message survives; fetch_blob wraps it as a network error with the
    // URL.
    if (!response) return std::unexpected(std::move(response.error().message));
    return {};
  };
}

// ---- Errors --------------------------------------------------------------------------------

std::string display(const DownloadError& error) {
  using Kind = DownloadError::Kind;
  switch (error.kind) {
    case Kind::Network: return fmt::format("network error for {}: {}", error.url, error.detail);
    case Kind::Http: return fmt::format("HTTP {} for {}", error.status, error.url);
    case Kind::ChecksumMismatch:
      return fmt::format("checksum mismatch for {}: expected {}, got {}", error.url, error.expected,
                         error.computed);
    case Kind::SizeExceeded:
      return fmt::format("size limit exceeded: content larger than expected {} bytes", error.limit);
    case Kind::Cancelled: return "download cancelled";
    case Kind::Io: return fmt::format("I/O error: {}", error.detail);
    // The `?` spec prints the offending text quoted and escaped, so empty or odd digests stay
    // visible.
    case Kind::InvalidDigest:
      return fmt::format("invalid expectedSha256 {:?}: a SHA-256 digest is 64 hexadecimal digits",
                         error.detail);
  }
  return {};
}

// 401 becomes NET.UNAUTHORIZED, which the relay watches for token renewal; a status not listed
// falls into NET.HTTP_ERROR.
std::string_view http_status_code(std::uint16_t status) {
  switch (status) {
    case 400: return "NET.HTTP_400";
    case 401: return "NET.UNAUTHORIZED";
    case 403: return "NET.HTTP_403";
    case 404: return "NET.HTTP_404";
    case 408: return "NET.TIMEOUT";
    case 429: return "NET.HTTP_429";
    case 500: return "NET.HTTP_500";
    case 503: return "NET.HTTP_503";
    default: return "NET.HTTP_ERROR";
  }
}

// Every transport failure maps to NET.OFFLINE, whatever its cause.
std::string_view ipc_code(const DownloadError& error) {
  using Kind = DownloadError::Kind;
  switch (error.kind) {
    case Kind::Network: return "NET.OFFLINE";
    case Kind::Http: return http_status_code(error.status);
    case Kind::ChecksumMismatch: return "NET.CHECKSUM_MISMATCH";
    case Kind::SizeExceeded: return "NET.SIZE_EXCEEDED";
    case Kind::Cancelled: return "SYSTEM.CANCELLED";
    case Kind::Io: return "SYSTEM.INTERNAL";
    case Kind::InvalidDigest: return "SYSTEM.PROTOCOL_VIOLATION";
  }
  return "SYSTEM.INTERNAL";
}

// ---- Pure rules ----------------------------------------------------------------------------

std::optional<std::string> normalize_digest(std::string_view text) {
  // The length is checked before lowercasing; uppercase digits are accepted and become lowercase.
  if (text.size() != 64) return std::nullopt;
  std::string digest = ascii_lower(text);
  if (digest.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return digest;
}

// For example "+250" gives 250 ms; "", "+", "-5", "1.5", "abc" and values beyond 64 bits give 0.
std::chrono::milliseconds parse_simulated_delay(std::optional<std::string_view> text) {
  if (!text) return 0ms;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0ms;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0ms;
  // A delay beyond a day is as good as for ever and would overflow the clock's arithmetic.
  return std::chrono::milliseconds(std::min<std::uint64_t>(value, 86'400'000));
}

// 25 of 100 bytes after 2 s gives ratio 0.25 and an ETA of 2 × 0.75 / 0.25 = 6 s. With an unknown
// or zero total, the ratio stays 0 and there is no ETA.
DownloadProgress progress_report(std::uint64_t bytes_done, std::optional<std::uint64_t> total,
                                 std::chrono::nanoseconds elapsed) {
  DownloadProgress report{bytes_done, total, 0.0, std::nullopt};
  if (total && *total != 0)
    report.ratio = std::min(1.0, static_cast<double>(bytes_done) / static_cast<double>(*total));
  // Below 1% the estimate swings too much, and near the end it is almost 0, so neither end gets an
  // ETA.
  if (report.ratio > 0.01 && report.ratio < 0.999) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    report.eta = seconds * (1.0 - report.ratio) / report.ratio;
  }
  return report;
}

std::optional<std::uint64_t> content_range_start(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  std::uint64_t first = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), first);
  if (ec != std::errc() || end == value.data() + value.size() || *end != '-') return std::nullopt;
  return first;
}

// ---- The downloader ------------------------------------------------------------------------

ActiveDigests::Hold::~Hold() {
  if (owner_ == nullptr) return;
  {
    std::lock_guard lock(owner_->mutex_);
    // The digest is erased under the lock and waiters are woken after it is released. Every waiter
    // wakes and rechecks its own digest.
    owner_->held_.erase(digest_);
  }
  owner_->released_.notify_all();
}

std::optional<ActiveDigests::Hold> ActiveDigests::acquire(const std::string& digest,
                                                          const CancelToken& cancel) {
  std::unique_lock lock(mutex_);
  // Jobs for different digests never wait on each other. A cancel before the digest is released
  // gives nullopt and no hold.
  if (!cancel.wait(released_, lock, [&] { return !held_.contains(digest); })) return std::nullopt;
  held_.insert(digest);
  return Hold(this, digest);
}

// Folder, transport and digest set sit behind shared pointers, so whoever holds one keeps them
// alive.
Downloader::Downloader(fs::path blob_dir, DownloadTransport transport)
    : blob_dir_(std::make_shared<const fs::path>(std::move(blob_dir))),
      transport_(std::make_shared<const DownloadTransport>(std::move(transport))),
      active_(std::make_shared<ActiveDigests>()) {}

void Downloader::run_job(const DownloadJob& job, const CancelToken& cancel,
                         Sender<DownloadEvent> events) const {
  // The immediately invoked lambda funnels every early return into the one outcome event sent
  // below.
  auto outcome = [&]() -> std::expected<fs::path, DownloadError> {
    // A bad digest is rejected before the disk is touched.
    auto digest = normalize_digest(job.expected_sha256);
    if (!digest) return std::unexpected(DownloadError::invalid_digest(job.expected_sha256));
    std::error_code ec;
    // An existing folder is not an error.
    fs::create_directories(*blob_dir_, ec);
    if (ec) return std::unexpected(DownloadError::io(os_error_text(ec)));
    // For a digest D, the blob is blob_dir/D and the partial file is blob_dir/D.part.
    JobContext ctx{job,
                   *digest,
                   *blob_dir_ / *digest,
                   *blob_dir_ / (*digest + std::string(kPartialSuffix)),
                   cancel,
                   events,
                   parse_simulated_delay(env::get("QUARVEL_SIMULATED_DOWNLOAD_DELAY_MS"))};
    // Held until the blob is published or the partial file is left for a later resume.
    auto hold = active_->acquire(*digest, cancel);
    if (!hold) return std::unexpected(DownloadError::cancelled());
    // Checked only after taking the hold, so a blob just published by another job for the same
    // digest is seen and not fetched again.
    if (exists_at(ctx.blob_path)) {
      log::event(log::Level::Debug, kTarget, "blob already cached, skipping download",
                 {{"sha256", job.expected_sha256}});
      return ctx.blob_path;
    }
    return fetch_blob(ctx, *transport_);
  }();
  (void)events.send(outcome_event(job, outcome));
}

}  // namespace quarvel::net
