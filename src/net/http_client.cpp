/*
 * Performs HTTP GETs through a libcurl that is loaded at run time, following redirects by hand so
 * that the bearer token goes only to hops on the first URL's origin, and there only over https or
 * loopback http. Each hop gets a fresh easy handle, and all hops share connections, DNS and TLS
 * sessions through one share handle that the first request sets up. Per-hop state lives in an
 * Exchange, which the header, write and progress callbacks update while libcurl runs. get then
 * turns those flags and the libcurl code into an HttpError or the final response, or reads the
 * Location relative to the current hop and loops. One deadline covers the whole chain, and the
 * number of redirects is capped at kMaxRedirects.
 */
#include "net/http_client.h"

#include "net/curl_library.h"
#include "support/ascii_case.h"
#include "support/env.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <mutex>

namespace quarvel::net {

namespace {

// Each deleter carries the library table because every libcurl call goes through CurlLibrary
// rather than a linked symbol.
struct EasyDeleter {
  const CurlLibrary* api;
  void operator()(CURL* handle) const { api->easy_cleanup(handle); }
};
struct SlistDeleter {
  const CurlLibrary* api;
  void operator()(curl_slist* list) const { api->slist_free_all(list); }
};
struct UrlDeleter {
  const CurlLibrary* api;
  void operator()(CURLU* url) const { api->url_cleanup(url); }
};
struct CurlFree {
  const CurlLibrary* api;
  void operator()(char* text) const { api->free(text); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using CurlText = std::unique_ptr<char, CurlFree>;

// Header lines arrive with their CRLF, so a line with only the terminator trims to empty and marks
// the end of a header block.
std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The parts of an absolute URL that decide where it goes.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 literals keep their brackets
  std::string port;    // explicit or the scheme's default
  std::string full;    // the URL as libcurl normalised it

  [[nodiscard]] bool same_origin(const UrlParts& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};

// libcurl allocates the returned text, and it is freed through CurlText once it has been copied
// into the std::string.
std::optional<std::string> url_part(const CurlLibrary& api, CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (api.url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  CurlText owned(text, CurlFree{&api});
  return std::string(text);
}

// Parses `url`, relative to `base` when one is given (how a Location header is read).
std::optional<UrlParts> parse_url(const CurlLibrary& api, std::string_view url,
                                  const std::string* base = nullptr) {
  UrlHandle handle(api.url(), UrlDeleter{&api});
  if (!handle) return std::nullopt;
  // The base is set first so that a relative Location such as "/b" resolves against the current
  // hop's full URL.
  if (base != nullptr && api.url_set(handle.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  // Unknown schemes parse too, so that they can be refused by name below.
  std::string text(url);
  if (api.url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = url_part(api, handle.get(), CURLUPART_SCHEME);
  auto full = url_part(api, handle.get(), CURLUPART_URL);
  if (!scheme || !full) return std::nullopt;
  // A missing host or port becomes an empty string instead of failing the parse.
  UrlParts parts{ascii_lower(*scheme), ascii_lower(url_part(api, handle.get(), CURLUPART_HOST).value_or("")),
                 url_part(api, handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or(""),
                 std::move(*full)};
  return parts;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "[0:0:0:0:0:0:0:1]") return true;
  // 127.0.0.0/8, written as a dotted quad (libcurl normalises the shorter IPv4 forms).
  int octets = 0;
  unsigned first = 0;
  for (std::string_view rest = host; !rest.empty(); ++octets) {
    auto dot = rest.find('.');
    auto piece = rest.substr(0, dot);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // Each piece must be a whole decimal from 0 to 255, so an empty piece from ".." or a leading
    // dot rejects the host.
    if (piece.empty() || ec != std::errc{} || end != piece.data() + piece.size() || value > 255) return false;
    if (octets == 0) first = value;
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    // Without this check, "127.0.0.1." would end the loop with 4 octets and pass.
    if (dot != std::string_view::npos && rest.empty()) return false;
  }
  return octets == 4 && first == 127;
}

// Plain http carries it only to this machine, which is never reached through a proxy (proxy_for);
// through a proxy, https is a tunnel and the token travels encrypted.
bool token_may_travel(const UrlParts& hop, const UrlParts& origin) {
  // A redirect to another origin drops the token even over https, and so does an https-to-http
  // downgrade, because the scheme is part of the origin.
  if (!hop.same_origin(origin)) return false;
  return hop.scheme == "https" || (hop.scheme == "http" && is_loopback_host(hop.host));
}

// Only visible ASCII other than ':' is allowed, so a name cannot carry spaces, control bytes or a
// second field.
bool is_header_name(std::string_view name) {
  return !name.empty() &&
         std::ranges::all_of(name, [](unsigned char c) { return c > 0x20 && c < 0x7f && c != ':'; });
}

bool is_header_value(std::string_view value) {
  // The explicit length of 3 puts NUL into the set; a plain literal would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // An empty variable counts as unset, so the lookup falls through to the next name.
    if (auto value = env::get(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

// The proxy for one request, read from the environment each time. Upper-case HTTP_PROXY is
// honoured too (libcurl alone ignores it), so the proxy is always set explicitly, or explicitly
// turned off, rather than left to libcurl's own lookup.
struct ProxyChoice {
  // The empty string is still passed to CURLOPT_PROXY, which makes libcurl use no proxy and ignore
  // its own environment lookup.
  std::string proxy;  // empty: no proxy
  std::optional<std::string> no_proxy;
};

// A loopback destination never goes through a proxy: it is this machine, while a proxy would reach
// its own machine under that name, and a plain-http request to it would hand the proxy the token.
ProxyChoice proxy_for(const UrlParts& hop) {
  if (is_loopback_host(hop.host)) return {};
  // The lower-case name is tried before the upper-case one, the scheme-specific pair before
  // all_proxy, and NO_PROXY is left for libcurl to match.
  std::optional<std::string> proxy = hop.scheme == "https" ? first_env({"https_proxy", "HTTPS_PROXY"})
                                                           : first_env({"http_proxy", "HTTP_PROXY"});
  if (!proxy) proxy = first_env({"all_proxy", "ALL_PROXY"});
  return {proxy.value_or(""), first_env({"no_proxy", "NO_PROXY"})};
}

bool is_redirect_status(long status) {
  // A 300 or 304 is not in this set, so it comes back as a final response, and so does a listed
  // status without a Location.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A redirect's own body is read and dropped up to this size, which keeps the connection usable;
// a larger one ends the exchange (the redirect is still followed).
constexpr std::size_t kMaxRedirectBody = 64 * 1024;

// State of one exchange (one URL), seen by libcurl's callbacks.
struct Exchange {
  // redirect and skipped make on_write refuse data, which ends the transfer with
  // CURLE_WRITE_ERROR; get treats that code as its own ending.
  const HttpRequest* request = nullptr;
  std::string url;
  long status = 0;
  HttpHeaders headers;
  std::optional<std::string> location;
  bool head_done = false;
  bool redirect = false;
  bool skipped = false;
  bool sink_aborted = false;
  bool cancelled = false;
  std::size_t redirect_body = 0;
  HttpResponse response;
};

// libcurl calls this once for each head line, including status lines and the blank line that ends
// each block.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (x.head_done) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new header block (after a 1xx answer).
    x.headers.clear();
    x.location.reset();
    x.status = 0;
    // From "HTTP/1.1 206 Partial Content" the three digits "206" are read; if they do not parse,
    // the status stays 0.
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      auto code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), x.status);
    }
    return n;
  }
  if (trim(line).empty()) {
    // The blank line after a 1xx block only ends that interim answer, and the next status line
    // starts the real block.
    if (x.status >= 100 && x.status < 200) return n;
    x.head_done = true;
    // A redirect's head is never shown to on_head; only the final response's head reaches the
    // request.
    if (is_redirect_status(x.status) && x.location) {
      x.redirect = true;
      return n;
    }
    // on_head runs at most once per exchange, and BodyAction::Skip makes on_write refuse the body.
    x.response.status = static_cast<std::uint16_t>(std::clamp(x.status, 0L, 65535L));
    x.response.final_url = x.url;
    x.response.headers = std::move(x.headers);
    if (x.request->on_head && x.request->on_head(x.response) == BodyAction::Skip) x.skipped = true;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // folded or malformed line: ignored
  std::string name(trim(line.substr(0, colon)));
  std::string value(trim(line.substr(colon + 1)));
  // Each Location overwrites the previous one, so the last one is followed, which matches
  // HttpResponse::header reading from the back.
  if (ascii_iequals(name, "location")) x.location = value;
  x.headers.emplace_back(std::move(name), std::move(value));
  return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (x.redirect) {
    x.redirect_body += n;
    // With the 64 KiB cap, a 70000-byte redirect body is refused partway; get treats the write
    // error as ended_by_us and still follows the redirect.
    return x.redirect_body > kMaxRedirectBody ? 0 : n;
  }
  if (x.skipped) return 0;
  if (x.request->on_body &&
      x.request->on_body(std::span(reinterpret_cast<const std::byte*>(data), n)) == SinkAction::Abort) {
    // This flag is kept apart from skipped so that a stop by the sink is reported as an error, not
    // as a response.
    x.sink_aborted = true;
    return 0;
  }
  return n;
}

// libcurl calls this regularly even while no data arrives, so a cancel also takes effect while the
// server is silent; returning 1 aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(user);
  if (x.request->should_cancel && x.request->should_cancel()) {
    x.cancelled = true;
    return 1;
  }
  return 0;
}

// Any code not listed here is reported as Other.
HttpErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return HttpErrorKind::Offline;
    case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return HttpErrorKind::Tls;
    case CURLE_TOO_MANY_REDIRECTS: return HttpErrorKind::TooManyRedirects;
    case CURLE_ABORTED_BY_CALLBACK: return HttpErrorKind::Aborted;
    default: return HttpErrorKind::Other;
  }
}

HttpError error(HttpErrorKind kind, std::string message) {
  return HttpError{kind, std::move(message)};
}

}  // namespace

// The library and the share handle are set up by the first request, not when the client is made:
// loading the library is most of the process's start-up cost otherwise.
struct HttpClient::Shared {
  // One Shared belongs to a client, and every copy of that client reaches it through shared_ptr.
  HttpClientOptions options;
  std::once_flag set_up_once;
  const CurlLibrary* api = nullptr;
  CURLSH* share = nullptr;
  std::string set_up_error;
  // There is one mutex for each libcurl lock kind, indexed by the curl_lock_data value.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  explicit Shared(HttpClientOptions o) : options(o) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  // share is set only after api, so api is never null when share needs cleaning up.
  ~Shared() {
    if (share != nullptr) api->share_cleanup(share);
  }
};

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  // The access mode is ignored, so shared and exclusive access both take the mutex exclusively.
  static_cast<HttpClient::Shared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
}

void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
}

// Returns an empty string on success, or a short text saying which step failed.
std::string set_up(HttpClient::Shared& shared) {
  auto api = curl_library();
  if (!api) return api.error();
  CURLSH* share = (*api)->share_init();
  if (share == nullptr) return "no share handle";
  shared.api = *api;
  // The handle is stored before its options are set, so the destructor frees it even when an
  // option fails.
  shared.share = share;
  const auto set = (*api)->share_setopt;
  // Connections, the DNS cache and TLS sessions are shared across every request of this client,
  // and the lock callbacks serialise their use across threads.
  bool ok = set(share, CURLSHOPT_LOCKFUNC, share_lock) == CURLSHE_OK &&
            set(share, CURLSHOPT_UNLOCKFUNC, share_unlock) == CURLSHE_OK &&
            set(share, CURLSHOPT_USERDATA, &shared) == CURLSHE_OK &&
            set(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
            set(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            set(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  return ok ? std::string() : "share options";
}

std::expected<const CurlLibrary*, HttpError> ready(HttpClient::Shared& shared) {
  // Set-up runs only once, so a failure is remembered and every later request reports the same
  // text without trying again.
  std::call_once(shared.set_up_once, [&] { shared.set_up_error = set_up(shared); });
  if (!shared.set_up_error.empty())
    return std::unexpected(
        error(HttpErrorKind::Other, fmt::format("HTTP library set-up failed: {}", shared.set_up_error)));
  return shared.api;
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  // The search runs from the back, so a repeated header gives its last value, and names are
  // compared without regard to case.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (ascii_iequals(it->first, name)) return std::string_view(it->second);
  }
  return std::nullopt;
}

bool is_loopback_url(std::string_view url) {
  auto api = curl_library();
  // When the library cannot be loaded or the URL does not parse, the answer is false.
  if (!api) return false;
  auto parts = parse_url(**api, url);
  return parts && is_loopback_host(parts->host);
}

std::chrono::milliseconds HttpClient::total_timeout() const {
  return shared_->options.total_timeout;
}

HttpClient::HttpClient(HttpClientOptions options) : shared_(std::make_shared<Shared>(options)) {}

std::expected<HttpResponse, HttpError> HttpClient::get(const HttpRequest& request) const {
  using Clock = std::chrono::steady_clock;
  // If the first hop takes 40 s of a 300 s budget, the redirected hop is given 260000 ms.
  const auto deadline = Clock::now() + shared_->options.total_timeout;

  // Headers are checked before the library loads, so a CR or LF in a value fails here instead of
  // adding a line to the request.
  for (const auto& [name, value] : request.headers) {
    if (!is_header_name(name) || !is_header_value(value)) {
      return std::unexpected(error(HttpErrorKind::Other, "invalid request header name or value"));
    }
  }
  if (request.bearer_token && !is_header_value(*request.bearer_token)) {
    return std::unexpected(error(HttpErrorKind::Other, "the access token is not a valid header value"));
  }

  auto loaded = ready(*shared_);
  if (!loaded) return std::unexpected(loaded.error());
  const CurlLibrary& api = **loaded;

  auto origin = parse_url(api, request.url);
  if (!origin)
    return std::unexpected(error(HttpErrorKind::Other, fmt::format("invalid URL: {}", request.url)));
  UrlParts hop = *origin;

  for (int redirects = 0;; ++redirects) {
    // Scheme is checked on every hop: parse_url accepts unknown schemes, so a redirect to ftp is
    // refused here by name.
    if (hop.scheme != "http" && hop.scheme != "https") {
      return std::unexpected(
          error(HttpErrorKind::Other,
                redirects == 0 ? fmt::format("URL scheme is not http or https: {}", hop.full)
                               : fmt::format("redirect to a URL that is not http or https: {}", hop.full)));
    }
    // Cancel is checked before each hop as well as during the transfer through on_progress.
    if (request.should_cancel && request.should_cancel()) {
      return std::unexpected(error(HttpErrorKind::Aborted, "request cancelled"));
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // duration_cast truncates, so less than 1 ms left already counts as timed out.
    if (remaining.count() <= 0) {
      return std::unexpected(error(HttpErrorKind::Timeout, "request timed out"));
    }

    EasyHandle easy(api.easy_init(), EasyDeleter{&api});
    if (!easy) return std::unexpected(error(HttpErrorKind::Other, "HTTP request could not be created"));
    CURL* h = easy.get();

    Slist headers(nullptr, SlistDeleter{&api});
    // libcurl returns the head of the list, and after the first append this is the same pointer it
    // was given. Releasing first keeps reset from freeing the list it has just stored, and on
    // failure the old list stays owned.
    auto append = [&](const std::string& line) {
      curl_slist* next = api.slist_append(headers.get(), line.c_str());
      if (next == nullptr) return false;
      (void)headers.release();
      headers.reset(next);
      return true;
    };
    bool headers_ok = true;
    for (const auto& [name, value] : request.headers) {
      // "Name;" is libcurl's way of sending a header with an empty value.
      headers_ok = headers_ok && append(value.empty() ? name + ";" : name + ": " + value);
    }
    // The token rule is checked against the first URL's origin on every hop, not against the
    // previous hop.
    if (request.bearer_token && token_may_travel(hop, *origin)) {
      headers_ok = headers_ok && append("Authorization: Bearer " + *request.bearer_token);
    }
    if (!headers_ok) return std::unexpected(error(HttpErrorKind::Other, "HTTP request could not be created"));

    Exchange x;
    x.request = &request;
    x.url = hop.full;
    // The buffer is zeroed so that an empty message can be told apart after a failure.
    std::array<char, CURL_ERROR_SIZE> message{};
    const ProxyChoice proxy = proxy_for(hop);

    api.easy_setopt(h, CURLOPT_URL, hop.full.c_str());
    api.easy_setopt(h, CURLOPT_SHARE, shared_->share);
    api.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, to keep the token rule
    api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // HTTP/1.1 is forced, and TLS 1.2 is the lowest version accepted.
    api.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    api.easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Windows' revocation check cannot reach its lists behind some networks; the chain and the
    // name are still verified. Other TLS back-ends ignore the flag.
    api.easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    api.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    // This is set even when the proxy string is empty, which turns proxies off for loopback hosts.
    api.easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
    if (proxy.no_proxy) api.easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy->c_str());
    // Keeps a proxy's CONNECT answer out of on_header, where its status line would reset the block
    // or be taken as the head.
    api.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    api.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    api.easy_setopt(h, CURLOPT_ERRORBUFFER, message.data());
    api.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    api.easy_setopt(h, CURLOPT_HEADERDATA, &x);
    api.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    api.easy_setopt(h, CURLOPT_WRITEDATA, &x);
    // Progress callbacks are turned on only so that should_cancel is polled.
    api.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    api.easy_setopt(h, CURLOPT_XFERINFODATA, &x);

    const CURLcode code = api.easy_perform(h);

    // The callback flags are checked before the libcurl code, because each of them also produces a
    // failing code.
    if (x.cancelled) return std::unexpected(error(HttpErrorKind::Aborted, "request cancelled"));
    if (x.sink_aborted)
      return std::unexpected(error(HttpErrorKind::Aborted, "transfer stopped by the receiver"));
    // A write error caused by a skipped body or a drained redirect body is deliberate and not a
    // failure.
    const bool ended_by_us = code == CURLE_WRITE_ERROR && (x.skipped || x.redirect);
    if (code != CURLE_OK && !ended_by_us) {
      // libcurl's detailed message is preferred, with the generic text for the code as the
      // fallback.
      std::string text = message[0] != '\0' ? std::string(trim(message.data())) : api.easy_strerror(code);
      return std::unexpected(error(classify(code), std::move(text)));
    }
    if (!x.head_done) return std::unexpected(error(HttpErrorKind::Other, "no response from the server"));
    // A skipped response is still returned, with its head and an empty body.
    if (!x.redirect) return std::move(x.response);

    // redirects counts the ones already followed, so the redirect after kMaxRedirects of them
    // fails.
    if (redirects >= kMaxRedirects) {
      return std::unexpected(error(HttpErrorKind::TooManyRedirects,
                                   fmt::format("too many redirects (more than {})", kMaxRedirects)));
    }
    // The Location is resolved against the current hop's full URL, not against the first URL.
    auto next = parse_url(api, *x.location, &hop.full);
    if (!next) {
      return std::unexpected(
          error(HttpErrorKind::Other, fmt::format("redirect to an invalid location: {}", *x.location)));
    }
    hop = std::move(*next);
  }
}

}  // namespace quarvel::net
