/*
 * Exercises the HTTP client against loopback test servers that record each request they receive
 * and answer from a per-test callback. Each test builds a client through the fixture, which first
 * clears every proxy variable so only the proxy a test sets on purpose can take part. Streaming
 * runs through the request's on_head, on_body and should_cancel callbacks. Tests check the
 * response fields, the error kinds, and what the servers saw: targets, methods, Authorization
 * headers and connection counts. Redirects, proxy choice and where the bearer token is sent are
 * checked across several servers at once, so the order of requests matters.
 */
#include "net/http_client.h"

#include "loopback_http_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quarvel::net {
namespace {

using testing_support::LoopbackHttpServer;
using testing_support::ServerReply;
using testing_support::ServerRequest;

// Sets (or with nullopt removes) an environment variable for one test.
class ScopedEnv {
 public:
  // The old value is read before set() runs, so the destructor can put back the value the variable
  // had before this object, or remove it again if it had none.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // Restoring in the destructor means objects declared later are undone first, so nested ScopedEnv
  // objects unwind back to the first saved value.
  ~ScopedEnv() { set(old_); }
  // Copying is deleted so no two objects restore the same variable, which would reapply a stale
  // value.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // A nullopt value removes the variable rather than setting it to an empty string.
  void set(const std::optional<std::string>& value) {
#ifdef _WIN32
    // On Windows a null value pointer deletes the variable.
    SetEnvironmentVariableA(name_, value ? value->c_str() : nullptr);
#else
    if (value) {
      // The final argument 1 overwrites any existing value.
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
#endif
  }
  // Only the pointer is kept, so the name must outlive the object; every use here passes a string
  // literal.
  const char* name_;
  // Empty when the variable was unset at construction, so destruction then removes it again.
  std::optional<std::string> old_;
};

// No proxy variable of the machine may reach these tests.
class HttpClientTest : public ::testing::Test {
 protected:
  // Both lower- and upper-case spellings are cleared because tests below show the client reads
  // either. Fixture members are built before each test body, so a ScopedEnv inside a test captures
  // the cleared state and restores it first.
  ScopedEnv a{"http_proxy", std::nullopt}, b{"HTTP_PROXY", std::nullopt}, c{"https_proxy", std::nullopt},
      d{"HTTPS_PROXY", std::nullopt}, e{"all_proxy", std::nullopt}, f{"ALL_PROXY", std::nullopt},
      g{"no_proxy", std::nullopt}, h{"NO_PROXY", std::nullopt};

  // Each call makes a fresh client whose only option is the timeout; the ten-second default leaves
  // room for slow test machines, and tests pass shorter values to provoke timeouts.
  static HttpClient client(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return HttpClient({timeout});
  }
};

// Copies the received bytes into a string unchanged, so the body can be compared with text.
std::string body_text(const std::vector<std::byte>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The reply sets only Content-Range, so the Content-Length of 5 (the bytes of "world", matching
// range 6-10 of 11) must come from the test server.
TEST_F(HttpClientTest, StreamsTheBodyAndReportsStatusHeadersAndExtraRequestHeaders) {
  LoopbackHttpServer server([](const ServerRequest&) {
    return ServerReply{.status = 206, .headers = {{"Content-Range", "bytes 6-10/11"}}, .body = "world"};
  });
  std::vector<std::byte> received;
  int heads = 0;
  // Extra request headers are sent as given; the Range value is checked on the server side below.
  HttpRequest request{.url = server.url("/file.bin"), .headers = {{"Range", "bytes=6-"}}};
  request.on_head = [&](const HttpResponse& head) {
    ++heads;
    EXPECT_EQ(head.status, 206);
    return BodyAction::Receive;
  };
  request.on_body = [&](std::span<const std::byte> chunk) {
    received.insert(received.end(), chunk.begin(), chunk.end());
    return SinkAction::Continue;
  };
  auto response = client().get(request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 206);
  // Lookups in lower and upper case both succeed, so header() ignores the case of the name, and it
  // gives nullopt for a missing header.
  EXPECT_EQ(response->header("content-range"), "bytes 6-10/11");
  EXPECT_EQ(response->header("CONTENT-LENGTH"), "5");
  EXPECT_EQ(response->header("X-Absent"), std::nullopt);
  // With no redirect, final_url is the requested URL.
  EXPECT_EQ(response->final_url, server.url("/file.bin"));
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(body_text(received), "world");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("Range"), "bytes=6-");
  // No bearer_token was set, so no Authorization header may appear.
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
}

// A 404 still counts as a success because the transport worked; status codes are left to the
// caller.
TEST_F(HttpClientTest, SkippingTheBodyIsASuccessAndReusesNothingOfIt) {
  LoopbackHttpServer server([](const ServerRequest&) { return ServerReply{.status = 404, .body = "gone"}; });
  bool body_seen = false;
  HttpRequest request{.url = server.url("/missing")};
  // Returning Skip from on_head means on_body is never called.
  request.on_head = [](const HttpResponse&) { return BodyAction::Skip; };
  request.on_body = [&](std::span<const std::byte>) {
    body_seen = true;
    return SinkAction::Continue;
  };
  auto response = client().get(request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 404);
  EXPECT_FALSE(body_seen);
}

TEST_F(HttpClientTest, ReusesTheConnectionForTheNextRequest) {
  LoopbackHttpServer server([](const ServerRequest&) { return ServerReply{.body = "x"}; });
  auto http = client();
  ASSERT_TRUE(http.get({.url = server.url("/a")}).has_value());
  HttpClient copy = http;  // copies share their connections
  ASSERT_TRUE(copy.get({.url = server.url("/b")}).has_value());
  EXPECT_EQ(server.requests().size(), 2u);
  // Two requests on one connection show that the copy reused the socket the original opened.
  EXPECT_EQ(server.connections(), 1);
}

// Where the token goes: the first URL's origin only, and never in the clear off this machine.
TEST_F(HttpClientTest, BearerTokenStaysOnTheFirstOriginAndOffPlainHttpToOtherMachines) {
  // Redirect target on a second port, hence a different origin from the main server.
  LoopbackHttpServer other([](const ServerRequest&) { return ServerReply{.body = "elsewhere"}; });
  // Atomic because the handler runs on the server's thread while the test thread stores the port
  // only after the server exists.
  std::atomic<std::uint16_t> own_port{0};
  LoopbackHttpServer server([&](const ServerRequest& r) {
    if (r.target == "/same") return ServerReply{.status = 302, .headers = {{"Location", "/final"}}};
    if (r.target == "/cross")
      return ServerReply{.status = 307, .headers = {{"Location", other.url("/landing")}}};
    if (r.target == "/by-name") {
      // Same machine, other origin: "localhost" is not "127.0.0.1".
      return ServerReply{
          .status = 301,
          .headers = {{"Location", "http://localhost:" + std::to_string(own_port.load()) + "/final"}}};
    }
    return ServerReply{.body = "here"};
  });
  // The port is known only once the server is built, so the handler that needs it reads it later
  // through the atomic.
  own_port = server.port();
  auto http = client();
  auto get = [&](const std::string& url) {
    auto response = http.get({.url = url, .bearer_token = "tok-123"});
    EXPECT_TRUE(response.has_value()) << url << ": " << response.error().message;
    return response ? response->final_url : std::string();
  };

  // Four cases: no redirect, a same-origin 302, a cross-origin 307 and a 301 to the same port
  // under another host name.
  EXPECT_EQ(get(server.url("/direct")), server.url("/direct"));
  EXPECT_EQ(get(server.url("/same")), server.url("/final"));
  EXPECT_EQ(get(server.url("/cross")), other.url("/landing"));
  // Changing only the host name changes the origin, so the hop to /final drops the token even
  // though the same server answers.
  EXPECT_EQ(get(server.url("/by-name")), "http://localhost:" + std::to_string(server.port()) + "/final");

  std::vector<std::pair<std::string, std::optional<std::string>>> seen;
  for (const auto& r : server.requests()) seen.emplace_back(r.target, r.header("Authorization"));
  for (const auto& r : other.requests()) seen.emplace_back("other" + r.target, r.header("Authorization"));
  // Server order is /direct, /same, /final, /cross, /by-name, /final; only the second /final and
  // the other server's /landing lack the token.
  const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
      {"/direct", "Bearer tok-123"},   {"/same", "Bearer tok-123"},    {"/final", "Bearer tok-123"},
      {"/cross", "Bearer tok-123"},    {"/by-name", "Bearer tok-123"}, {"/final", std::nullopt},
      {"other/landing", std::nullopt},
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(HttpClientTest, UpperCaseProxyVariablesAreHonouredAndTheTokenIsNotSentToAForeignHostInClear) {
  LoopbackHttpServer proxy([](const ServerRequest&) { return ServerReply{.body = "proxied"}; });
  // A plain HTTP URL with an upper-case proxy variable set must go to the proxy.
  ScopedEnv use_proxy("HTTP_PROXY", proxy.url(""));
  // The host name is never resolved; the proxy answers for it.
  auto response = client().get({.url = "http://manifests.example/index.json", .bearer_token = "secret"});
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A request to a proxy carries the absolute URL as its target, not just the path.
  EXPECT_EQ(seen[0].target, "http://manifests.example/index.json");
  // The foreign host is reached in clear through the proxy, so the bearer token is held back.
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
}

// A proxy would reach its own machine under a loopback name, and would read a token sent in clear.
TEST_F(HttpClientTest, LoopbackGoesDirectAndNothingThroughAProxyCarriesTheToken) {
  // The proxy answers 503, so a request that wrongly went through it would show that status.
  LoopbackHttpServer proxy([](const ServerRequest&) { return ServerReply{.status = 503}; });
  LoopbackHttpServer origin([](const ServerRequest& r) {
    if (r.target == "/away")
      return ServerReply{.status = 302, .headers = {{"Location", "http://files.example/landing"}}};
    return ServerReply{.body = "direct"};
  });
  // The lower-case http variable and the upper-case https variable are set together, showing each
  // scheme reads its own variable in either spelling.
  ScopedEnv http_proxy("http_proxy", proxy.url(""));
  ScopedEnv https_proxy("HTTPS_PROXY", proxy.url(""));
  const std::string port = std::to_string(origin.port());
  auto http = client();
  auto get = [&](const std::string& url) { return http.get({.url = url, .bearer_token = "tok-9"}); };

  // Each of these spellings of the origin's host must bypass the proxy and reach the origin with
  // status 200, so the origin sees four requests here.
  for (const std::string host : {"localhost", "127.0.0.1", "127.1", "2130706433"}) {
    auto response = get("http://" + host + ":" + port + "/direct");
    ASSERT_TRUE(response.has_value()) << host << ": " << response.error().message;
    EXPECT_EQ(response->status, 200) << host;
  }
  // Nothing listens on ::1 here: the request fails, but must not have gone to the proxy.
  (void)get("http://[::1]:" + port + "/direct");
  // The loopback requests above, including the failed one, must not have touched the proxy.
  EXPECT_EQ(proxy.requests().size(), 0u);

  // The redirect's second hop goes through the proxy.
  for (const std::string& url : {std::string("http://files.example/plain"), origin.url("/away")}) {
    // Both cases end at the proxy's 503: the plain URL goes straight to it, and /away reaches the
    // origin directly before its redirect to files.example is sent through the proxy.
    auto response = get(url);
    ASSERT_TRUE(response.has_value()) << url << ": " << response.error().message;
    EXPECT_EQ(response->status, 503) << url;
  }
  // HTTPS through the proxy starts with CONNECT; the proxy's 503 answer makes the request fail.
  EXPECT_FALSE(get("https://files.example/secure").has_value());

  std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> seen;
  for (const auto& r : proxy.requests()) seen.emplace_back(r.method, r.target, r.header("Authorization"));
  // Three proxy requests in order, none carrying Authorization, the CONNECT included.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> expected = {
      {"GET", "http://files.example/plain", std::nullopt},
      {"GET", "http://files.example/landing", std::nullopt},
      {"CONNECT", "files.example:443", std::nullopt},
  };
  EXPECT_EQ(seen, expected);
  for (const auto& r : origin.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer tok-9") << r.target;
  // Five origin requests: the four loopback spellings plus /away, each with the token since they
  // stayed on the loopback origin.
  EXPECT_EQ(origin.requests().size(), 5u);
}

TEST_F(HttpClientTest, NoProxyHostsGoDirect) {
  LoopbackHttpServer proxy([](const ServerRequest&) { return ServerReply{.body = "proxied"}; });
  LoopbackHttpServer origin([](const ServerRequest&) { return ServerReply{.body = "direct"}; });
  ScopedEnv use_proxy("ALL_PROXY", proxy.url(""));
  // NO_PROXY naming the origin's address overrides ALL_PROXY for that host.
  ScopedEnv except("NO_PROXY", "127.0.0.1");
  auto response = client().get({.url = origin.url("/x")});
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(proxy.requests().size(), 0u);
}

TEST_F(HttpClientTest, FollowsAtMostTenRedirects) {
  // "/hop/N" redirects to "/hop/N+1" until N reaches the limit given by the test's path prefix.
  LoopbackHttpServer server([](const ServerRequest& r) {
    // The hop number is the text after the last slash, so "/ten/3" gives 3.
    int n = std::stoi(r.target.substr(r.target.rfind('/') + 1));
    // The "/ten/" chain stops at hop 10, within the limit; any other prefix uses 1000, which the
    // client will never reach.
    int stop = r.target.starts_with("/ten/") ? 10 : 1000;
    std::string prefix = r.target.substr(0, r.target.rfind('/') + 1);
    // The prefix is kept so each chain redirects within itself, for example "/ten/3" to "/ten/4".
    if (n < stop)
      return ServerReply{.status = 302, .headers = {{"Location", prefix + std::to_string(n + 1)}}};
    return ServerReply{.body = "arrived"};
  });
  auto http = client();
  auto ten = http.get({.url = server.url("/ten/0")});
  ASSERT_TRUE(ten.has_value()) << ten.error().message;
  // From /ten/0 to /ten/10 is ten redirects and eleven requests, the most the client allows.
  EXPECT_EQ(ten->final_url, server.url("/ten/10"));

  auto endless = http.get({.url = server.url("/loop/0")});
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().kind, HttpErrorKind::TooManyRedirects);
  // Each chain makes eleven requests: the loop chain is refused at its eleventh redirect, giving
  // 11 + 11 = 22 requests in all.
  EXPECT_EQ(server.requests().size(), 11u + 11u);
}

TEST_F(HttpClientTest, RefusesSchemesOtherThanHttpAndHttpsAlsoOnRedirects) {
  LoopbackHttpServer server([](const ServerRequest& r) {
    // Every reply redirects to a non-HTTP scheme, so no request through this server can succeed.
    return ServerReply{
        .status = 302,
        .headers = {{"Location", r.target == "/to-file" ? "file:///etc/passwd" : "ftp://127.0.0.1/x"}}};
  });
  auto http = client();
  for (const std::string& url :
       {server.url("/to-file"), server.url("/to-ftp"), std::string("file:///etc/passwd"),
        std::string("ftp://127.0.0.1/x"), std::string("not a url")}) {
    auto response = http.get({.url = url});
    ASSERT_FALSE(response.has_value()) << url;
    EXPECT_EQ(response.error().kind, HttpErrorKind::Other) << url;
  }
  // Only the two server URLs reach the server; the file, ftp and malformed URLs fail before any
  // connection.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpClientTest, ClassifiesFailures) {
  LoopbackHttpServer slow([](const ServerRequest&) {
    return ServerReply{.body = "late", .delay = std::chrono::milliseconds(1500)};
  });
  // A refused connection to a loopback port with no listener counts as Offline, not as a timeout.
  auto refused = client().get(
      {.url = "http://127.0.0.1:" + std::to_string(testing_support::unused_loopback_port()) + "/"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Offline) << refused.error().message;
  EXPECT_FALSE(refused.error().message.empty());

  // The 300 ms timeout is well under the 1500 ms reply delay, so the request ends as a Timeout.
  auto late = client(std::chrono::milliseconds(300)).get({.url = slow.url("/")});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, HttpErrorKind::Timeout) << late.error().message;

  // A header value that would split the request is refused before anything is sent.
  for (HttpRequest bad : {HttpRequest{.url = slow.url("/t"), .bearer_token = "a\nInjected: 1"},
                          HttpRequest{.url = slow.url("/h"), .headers = {{"Range", "bytes=0-\r\nX: y"}}},
                          HttpRequest{.url = slow.url("/n"), .headers = {{"Bad Name", "v"}}}}) {
    // Line breaks in the token or a header value, and a space in a header name, all fail as Other.
    auto response = client().get(bad);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpErrorKind::Other);
  }
  EXPECT_EQ(slow.requests().size(), 1u);  // only the late one
}

TEST_F(HttpClientTest, TheReceiverAndTheCancelCheckStopATransferPromptly) {
  LoopbackHttpServer server([](const ServerRequest&) {
    // At 25 ms per byte the 400-byte body takes ten seconds, so an early stop is clearly seen.
    return ServerReply{.body = std::string(400, 'z'), .per_byte = std::chrono::milliseconds(25)};
  });
  auto http = client(std::chrono::seconds(30));

  std::size_t got = 0;
  HttpRequest limited{.url = server.url("/limited")};
  limited.on_body = [&](std::span<const std::byte> chunk) {
    got += chunk.size();
    // Chunks may hold several bytes, so the count can pass 3; returning Abort ends the transfer
    // with an Aborted error.
    return got >= 3 ? SinkAction::Abort : SinkAction::Continue;
  };
  auto stopped = http.get(limited);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, HttpErrorKind::Aborted);
  // Fewer than 400 bytes shows the transfer stopped before the body ended.
  EXPECT_LT(got, 400u);

  const auto start = std::chrono::steady_clock::now();
  HttpRequest cancelled{.url = server.url("/cancelled")};
  // The client polls this check while receiving; it turns true about 200 ms after start.
  cancelled.should_cancel = [&] {
    return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(200);
  };
  auto response = http.get(cancelled);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::Aborted);
  // The whole body would take 10 s; the cancel is seen within a few polls.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(IsLoopbackUrl, NamesAndLiteralAddressesOfThisMachine) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://localhost/x", true},
      {"http://LOCALHOST:8080/", true},
      {"http://127.0.0.1/", true},
      {"http://127.255.1.2:9/", true},
      {"http://[::1]:80/", true},
      {"https://127.1/", true},
      {"http://127.0.1:8/", true},
      {"http://2130706433:8/", true},
      {"http://0x7f000001/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.1.example/", false},
      {"http://localhost.example/", false},
      {"http://example.com/", false},
      {"not a url", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_url(url), loopback) << url;
}

}  // namespace
}  // namespace quarvel::net
