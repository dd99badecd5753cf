// The HTTP server: binds a host and port and hands every request, as our own
// api::Request, to one handler. This is the only place that knows the HTTP library.
//
// An event loop holds connections while requests arrive; whole requests run on a pool of
// workers that grows with demand. An open event stream holds no thread: once its head is
// sent its owner writes to it without blocking, and the loop sends what waits and notices the
// client's hang-up. So neither slow clients nor open streams keep other requests waiting.
// Before a request
// reaches the handler the server applies, in order: the Host rule, the Origin rule, the
// password (when set) and the body limit of the route the request goes to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/http/http.hpp"
#include "api/http/security.hpp"
#include "core/result.hpp"

namespace api {

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: the operating system picks a free port
  std::optional<Password> password;
  // The machine's addresses and names, accepted as Host for a wildcard bind.
  std::vector<std::string> own_addresses;
  // The body limit of the route a request goes to.
  std::function<size_t(std::string_view method, std::string_view target)> body_limit;
  Handler handler;
  // Upper bound of worker threads (each request being answered holds one).
  size_t max_threads = 4096;
  // How long a connection may take to deliver a whole request head (from its opening, or
  // from the previous answer on a kept-alive connection), and how long a request body may
  // pause; past either the connection closes and nothing is carried out.
  std::chrono::milliseconds head_time{5000};
  std::chrono::milliseconds body_pause{5000};
  // Unfinished connections (no whole request yet) one peer address may hold; another one
  // closes that peer's oldest.
  size_t unfinished_per_peer = 256;
  // Open event streams one peer address may hold; one more is refused with 429 and the open
  // ones go on. A browser holds at most six connections to a host, so this leaves room for
  // many browsers behind one address (and scripts) while bounding what one client can hold.
  size_t streams_per_peer = kDefaultStreamsPerPeer;
  static constexpr size_t kDefaultStreamsPerPeer = 256;
};

class HttpServer {
 public:
  // Binds the listener. The error text is the system's reason, or "could not resolve to
  // any address" when the host names nothing.
  static core::Result<std::unique_ptr<HttpServer>> bind(ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  // Serves until stop(); an error when the listener fails.
  core::Status serve();
  // Ends serve(): open streams see their stop token requested, connections close.
  void stop();

  // Connection threads alive now (for tests of the pool).
  size_t thread_count() const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace api
