// The HTTP server: binds a host and port and hands every request, as our own
// api::Request, to one handler. This is the only place that knows the HTTP library.
//
// Connections run on a pool that grows with demand, so open event streams (each holds its
// connection for as long as it runs) never starve other requests. Before a request
// reaches the handler the server applies, in order: the Host rule, the Origin rule, the
// password (when set) and the body limit of the route the request goes to.
#pragma once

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
  // Upper bound of connection threads (each open connection holds one).
  size_t max_threads = 4096;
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
