#include "loopback_http_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using NativeSocket = SOCKET;
constexpr NativeSocket kNoSocket = INVALID_SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;
#endif

namespace quarvel::testing_support {

namespace {

// Turns the std::intptr_t kept in the class back into the platform socket type.
NativeSocket native(std::intptr_t s) {
  return static_cast<NativeSocket>(s);
}

void close_socket(NativeSocket s) {
#ifdef _WIN32
  closesocket(s);
#else
  ::close(s);
#endif
}

void shutdown_socket(NativeSocket s) {
#ifdef _WIN32
  ::shutdown(s, SD_BOTH);
#else
  ::shutdown(s, SHUT_RDWR);
#endif
}

// On Windows the function-local static starts Winsock once per process; other platforms need
// nothing here.
void start_sockets() {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
#endif
}

// Binding to port 0 lets the system choose a free port, which getsockname then reads back into
// port.
NativeSocket bind_loopback(std::uint16_t& port) {
  start_sockets();
  NativeSocket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close_socket(s);
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return s;
}

// Loops because send may write only part of the bytes; a zero or negative result returns false so
// the caller stops using the connection.
bool send_all(NativeSocket s, std::string_view bytes) {
  while (!bytes.empty()) {
#ifdef _WIN32
    constexpr int kFlags = 0;
#else
    constexpr int kFlags = MSG_NOSIGNAL;  // a client that hung up must not kill the test
#endif
    auto sent = ::send(s, bytes.data(), static_cast<int>(bytes.size()), kFlags);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Any status not listed here gets the phrase "Status".
std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// Header names are compared case-insensitively; the first match wins, and a missing header gives
// nullopt.
std::optional<std::string> ServerRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return std::nullopt;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  NativeSocket s = bind_loopback(port_);
  if (::listen(s, 16) != 0) {
    close_socket(s);
    throw std::runtime_error("listen failed");
  }
  listener_ = static_cast<std::intptr_t>(s);
  // Started last, because accept_loop reads listener_, which is only valid from the line above.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Setting stopping_ under the mutex means a worker in wait_until_stopping can't miss the notify.
// Closing the listener makes the blocked accept fail. Shutting down open connections makes blocked
// recv or send calls return, so each worker reaches forget and exits.
LoopbackHttpServer::~LoopbackHttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  shutdown_socket(native(listener_));
  close_socket(native(listener_));
  // The acceptor must finish before workers_ is read below, since it appends to that vector.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Only shut down, not closed: each worker closes its own socket in forget.
    for (auto s : open_sockets_) shutdown_socket(native(s));
  }
  for (auto& worker : workers_) worker.join();
}

std::string LoopbackHttpServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<ServerRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttpServer::accept_loop() {
  while (!stopping_) {
    NativeSocket client = ::accept(native(listener_), nullptr, nullptr);
    if (client == kNoSocket) {
      if (stopping_) return;
      continue;
    }
    ++connections_;
    // The check under the lock means a connection accepted after the destructor set stopping_ is
    // closed here instead of getting a worker.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      close_socket(client);
      return;
    }
    open_sockets_.push_back(static_cast<std::intptr_t>(client));
    workers_.emplace_back([this, client] { serve(static_cast<std::intptr_t>(client)); });
  }
}

void LoopbackHttpServer::serve(std::intptr_t socket) {
  NativeSocket s = native(socket);
  std::string buffer;
  char chunk[4096];
  while (!stopping_) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      auto got = ::recv(s, chunk, sizeof chunk, 0);
      // Gives up when the peer closes or fails, or when more than 1 MiB (1 << 20 bytes) has
      // arrived with no blank line.
      if (got <= 0 || buffer.size() > 1 << 20) {
        forget(socket);
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    std::string head = buffer.substr(0, end);
    // Bytes after the blank line stay in buffer as the start of the next request on this
    // kept-alive connection.
    buffer.erase(0, end + 4);

    ServerRequest request;
    auto line_end = head.find("\r\n");
    std::string_view line = std::string_view(head).substr(0, line_end);
    // For "GET /a HTTP/1.1": first is 3 and second is 6, so method is "GET" and target is
    // substr(4, 2), "/a".
    auto first = line.find(' ');
    auto second = line.find(' ', first + 1);
    request.method = std::string(line.substr(0, first));
    request.target = std::string(line.substr(first + 1, second - first - 1));
    // pos sits on each CRLF, and the field runs to the next one; for the last line next is npos,
    // so substr takes the rest and the loop ends. Lines without a colon are dropped, and only
    // leading spaces are trimmed from values.
    for (std::size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
      auto next = head.find("\r\n", pos + 2);
      std::string_view field = std::string_view(head).substr(pos + 2, next - pos - 2);
      auto colon = field.find(':');
      if (colon != std::string_view::npos) {
        auto value = field.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
      }
      pos = next;
    }
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so requests() can list a request whose reply has not
      // been sent yet.
      requests_.push_back(request);
    }

    ServerReply reply = handler_(request);
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (reply.hang_up) break;
    if (reply.silent) {
      wait_until_stopping();
      break;
    }
    // Content-Length is always the full body size, even when stall_after sends fewer bytes.
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", reply.status,
                                  reason(reply.status), reply.body.size());
    for (const auto& [name, value] : reply.headers) out += fmt::format("{}: {}\r\n", name, value);
    out += "\r\n";
    bool ok = send_all(s, out);
    if (reply.stall_after) {
      // substr clamps a stall_after larger than the body; the connection is then held open with no
      // further bytes until the server stops.
      if (ok && send_all(s, std::string_view(reply.body).substr(0, *reply.stall_after)))
        wait_until_stopping();
      break;
    }
    if (reply.per_byte.count() == 0) {
      ok = ok && send_all(s, reply.body);
    } else {
      // Stops early once the server is stopping, so slow bodies don't hold up the destructor's
      // joins.
      for (std::size_t i = 0; ok && i < reply.body.size() && !stopping_; ++i) {
        ok = send_all(s, std::string_view(reply.body).substr(i, 1));
        std::this_thread::sleep_for(reply.per_byte);
      }
    }
    if (!ok) break;
  }
  forget(socket);
}

void LoopbackHttpServer::wait_until_stopping() {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups, and because stopping_ is set under this same
  // mutex, the wakeup can't be lost.
  stopped_.wait(lock, [&] { return stopping_.load(); });
}

// Closes a connection's socket once it is off the list, so the destructor never shuts down a
// descriptor number that the system has handed out again.
void LoopbackHttpServer::forget(std::intptr_t socket) {
  {
    std::lock_guard lock(mutex_);
    std::erase(open_sockets_, socket);
  }
  close_socket(native(socket));
}

std::uint16_t unused_loopback_port() {
  std::uint16_t port = 0;
  // The port is free only when the socket closes; nothing keeps another socket from binding it
  // afterwards.
  close_socket(bind_loopback(port));
  return port;
}

}  // namespace quarvel::testing_support
