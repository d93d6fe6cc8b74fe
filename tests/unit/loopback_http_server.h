// A small HTTP/1.1 server on 127.0.0.1 for tests: answers each request through a handler of the
// test's own, keeps connections alive, and records every request it read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quarvel::testing_support {

struct ServerRequest {
  std::string method;
  std::string target;  // as on the request line: a path, or an absolute URL when sent to a proxy
  std::vector<std::pair<std::string, std::string>> headers;
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct ServerReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};     // before the status line
  std::chrono::milliseconds per_byte{0};  // pause after each body byte (a slow transfer)
  bool hang_up = false;                   // close the connection without answering
  bool silent = false;                    // never answer (until the server stops)
  // Send the head and this many body bytes, then nothing more until the server stops.
  std::optional<std::size_t> stall_after{};
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<ServerReply(const ServerRequest&)>;
  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the path.
  [[nodiscard]] std::string url(std::string_view path) const;
  [[nodiscard]] std::vector<ServerRequest> requests() const;
  [[nodiscard]] int connections() const { return connections_.load(); }

 private:
  void accept_loop();
  void serve(std::intptr_t socket);
  void forget(std::intptr_t socket);
  void wait_until_stopping();

  Handler handler_;
  std::intptr_t listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  std::vector<ServerRequest> requests_;
  std::vector<std::intptr_t> open_sockets_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
std::uint16_t unused_loopback_port();

}  // namespace quarvel::testing_support
