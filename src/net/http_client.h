// HttpClient: GET over HTTP/1.1 and HTTPS (TLS 1.2 or later) on libcurl, shared by the manifest
// fetcher and the downloads.
//
// Using it:
//   net::HttpClient client({.total_timeout = std::chrono::seconds(300)});
//   net::HttpRequest request{.url = url, .bearer_token = token};
//   request.headers.push_back({"Range", "bytes=1024-"});
//   request.on_head = [&](const net::HttpResponse& head) {   // final response only, before its body
//     return head.status == 206 ? net::BodyAction::Receive : net::BodyAction::Skip;
//   };
//   request.on_body = [&](std::span<const std::byte> chunk) {  // called as bytes arrive
//     hasher.update(chunk);
//     return too_big ? net::SinkAction::Abort : net::SinkAction::Continue;
//   };
//   request.should_cancel = [&] { return cancel.is_cancelled(); };  // polled about every 100 ms
//   auto response = client.get(request);   // std::expected<HttpResponse, HttpError>
//
// - `get` blocks the calling thread; one client may be used from several threads at once.
//   Connections, DNS answers and TLS sessions are shared between requests of one client (and its
//   copies), so a second request to the same server reuses the open connection.
// - The total timeout covers the whole exchange, redirects included, up to the last body byte.
// - Redirects (301, 302, 303, 307, 308 with a Location) are followed by the client, at most 10;
//   each one must lead to an http or https URL. Their bodies are never passed to the caller, and
//   `on_head` sees only the final response, whatever its status. `HttpResponse::final_url` is the
//   URL that answered last.
// - `bearer_token` becomes "Authorization: Bearer <token>" only where it cannot leak: over https,
//   or over http to a loopback host (localhost, 127.0.0.0/8, ::1), and only while the request
//   stays on the origin (scheme, host and port) of the first URL. A token or extra header value
//   holding CR, LF or NUL fails the request before anything is sent.
// - Proxies come from the environment at each request: http_proxy / HTTP_PROXY for http URLs,
//   https_proxy / HTTPS_PROXY for https URLs, then all_proxy / ALL_PROXY, with no_proxy / NO_PROXY
//   naming the hosts that go direct (lower case wins over upper case). A loopback host always goes
//   direct, so the token never passes a proxy in the clear.
// - Server certificates are always verified (the system's CA store).
// - Without `on_body` the final body is read and dropped. `on_head` returning Skip ends the
//   exchange successfully without reading the body. `on_body` returning Abort, or `should_cancel`
//   answering true, ends it with HttpErrorKind::Aborted.
// - A failure is an HttpError: its kind for decisions, `message` for display. Making a client
//   touches no library; the first request sets libcurl up, and when that fails every request
//   fails with kind Other and "HTTP library set-up failed: <why>".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel::net {

enum class HttpErrorKind : std::uint8_t {
  Offline,           // the name did not resolve or no connection could be made
  Timeout,           // the total time limit passed
  Tls,               // handshake or certificate verification failed
  TooManyRedirects,  // more than 10 redirects
  Aborted,           // on_body asked to stop, or should_cancel answered true
  Other,             // everything else: bad URL or header, refused scheme, broken transfer
};

struct HttpError {
  HttpErrorKind kind;
  std::string message;  // display text
};

enum class BodyAction : std::uint8_t { Receive, Skip };
enum class SinkAction : std::uint8_t { Continue, Abort };

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  std::uint16_t status = 0;
  std::string final_url{};
  HttpHeaders headers{};  // of the final response, in arrival order, values trimmed

  // The value of the last header with this name (names compared without regard to case).
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpRequest {
  std::string url{};
  HttpHeaders headers{};                      // extra request headers, e.g. {"Range", "bytes=10-"}
  std::optional<std::string> bearer_token{};  // see the rule above
  std::function<BodyAction(const HttpResponse&)> on_head{};
  std::function<SinkAction(std::span<const std::byte>)> on_body{};
  std::function<bool()> should_cancel{};
};

struct HttpClientOptions {
  std::chrono::milliseconds total_timeout{30'000};
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);

  [[nodiscard]] std::expected<HttpResponse, HttpError> get(const HttpRequest& request) const;

  [[nodiscard]] std::chrono::milliseconds total_timeout() const;

  struct Shared;  // libcurl's share handle and its locks; copies of a client share it

 private:
  std::shared_ptr<Shared> shared_;
};

// Whether the URL's host is this machine by its name or literal address (no name lookup).
bool is_loopback_url(std::string_view url);

inline constexpr int kMaxRedirects = 10;

}  // namespace quarvel::net
