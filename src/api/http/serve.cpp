/*
 * Turns a ServeConfig into a running HTTP server and reports on the console how that went.
 * start_server assembles the router, the host rules and the limits into ServerOptions, binds, and
 * returns a server that listens but handles no request yet. serve calls it, ties the caller's stop
 * token to the server, and then blocks in its event loop. The text helpers return strings and
 * leave the printing to start_server, while failures go both to standard error and to the backend
 * error record.
 */
#include "api/http/serve.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/http/routes.hpp"
#include "api/http/static_files.hpp"
#include "api/remote/remote.hpp"
#include "backend_log/backend_error.hpp"
#include "stores/netif.hpp"

namespace api {

namespace {

std::string address_text(const std::string& host, uint16_t port) { return host + ":" + std::to_string(port); }

void record_bind_failure(const std::string& addr, const std::string& err, uint16_t port) {
  backend_log::set_backend_error("The TolVane backend could not bind " + addr + ": " + err +
                           ". Another TolVane (or another program) is probably using port " + std::to_string(port) +
                           " — close it or run `tolvane stop`, then start TolVane again.");
  std::fprintf(stderr,
               "TolVane API FAILED to bind %s: %s. The app is running WITHOUT its backend — login, providers and "
               "most features will report network errors. Another TolVane process probably owns :%u (see "
               "~/.tolvane/manager.lock); stop it (`tolvane stop`) and restart the app.\n",
               addr.c_str(), err.c_str(), static_cast<unsigned>(port));
}

}  // namespace

std::optional<size_t> streams_per_address_setting() {
  const char* v = std::getenv("TOLVANE_MAX_STREAMS_PER_ADDRESS");
  if (!v || !*v) return std::nullopt;
  size_t n = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
  // from_chars stops at the first non-digit and flags overflow, so "12x" leaves end on the 'x',
  // "-3" fails to parse, and both are ignored like "0".
  if (ec != std::errc() || *end != '\0' || n == 0) {
    std::fprintf(stderr, "tolvane: ignoring TOLVANE_MAX_STREAMS_PER_ADDRESS=%s (not a positive whole number)\n", v);
    return std::nullopt;
  }
  return n;
}

std::vector<std::string> listening_lines(const std::string& host, uint16_t port,
                                         const std::vector<std::string>& interface_urls) {
  std::vector<std::string> out;
  std::string addr = address_text(host, port);
  if (netif::is_wildcard(host)) {
    out.push_back("TolVane API listening on " + addr + " (all interfaces):");
    out.push_back("  http://127.0.0.1:" + std::to_string(port));
    for (const auto& u : interface_urls) out.push_back("  " + u);
  } else {
    out.push_back("TolVane API listening on http://" + addr);
  }
  return out;
}

std::optional<std::string> open_network_warning(const std::string& host, uint16_t port, bool has_password) {
  if (has_password) return std::nullopt;
  // The wildcard test comes first because such a host also accepts connections from other
  // machines; host_only removes brackets and case before the loopback comparison.
  if (!netif::is_wildcard(host) && is_loopback_host(host_only(host))) return std::nullopt;
  return "tolvane: warning: the API on " + address_text(host, port) +
         " is open to the network WITHOUT a password — anyone who can reach this machine can use it. Set "
         "TOLVANE_SERVER_PASSWORD to require one.";
}

core::Result<std::unique_ptr<HttpServer>> start_server(ApiState st, const ServeConfig& cfg) {
  // The tool servers are connected by the background pass that start_managers starts in the
  // process that owns the managers (app/start_managers.cpp), not by every server.
  if (cfg.port != 0) st.app->server_base_url.set("http://127.0.0.1:" + std::to_string(cfg.port));

  // Shared because the handler and body_limit lambdas both keep the router, which has to live as
  // long as the server that holds them.
  auto app = std::make_shared<Router>(router(st));
  if (cfg.interface_folder) app->outer_fallback(static_files(*cfg.interface_folder));

  ServerOptions opts;
  opts.host = cfg.host;
  opts.port = cfg.port;
  if (cfg.password) opts.password = Password{*cfg.password};
  if (netif::is_wildcard(cfg.host)) {
    for (const auto& ip : netif::interface_ips()) opts.own_addresses.push_back(ip.to_string());
    // The machine's own name reaches the same interfaces.
    char name[256] = {};
    // Passing one byte less than the zeroed buffer keeps the name terminated even if it is
    // truncated.
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
      opts.own_addresses.push_back(name);
      opts.own_addresses.push_back(std::string(name) + ".local");
    }
  }
  if (auto bound = streams_per_address_setting()) opts.streams_per_peer = *bound;
  // Runs before a request's body is read; the route's own limit is passed through the remote-mode
  // rule, which has the last word.
  opts.body_limit = [app, st](std::string_view method, std::string_view target) {
    return remote::remote_mode_body_limit(st, target, app->body_limit(method, target));
  };
  opts.handler = [app](Request& req) { return app->handle(req); };

  auto server = HttpServer::bind(std::move(opts));
  if (!server) return std::move(server).error();
  uint16_t port = (*server)->port();
  // With port 0 the address is known only after the bind. No handler has run yet, since requests
  // are answered only once the server's serve is called.
  if (cfg.port == 0) st.app->server_base_url.set("http://127.0.0.1:" + std::to_string(port));

  for (const auto& line : listening_lines(cfg.host, port, netif::http_urls(port))) std::printf("%s\n", line.c_str());
  // Standard output may be buffered when it is not a terminal, and the caller blocks next, so the
  // lines are pushed out now.
  std::fflush(stdout);
  if (auto warn = open_network_warning(cfg.host, port, cfg.password.has_value())) {
    std::fprintf(stderr, "%s\n", warn->c_str());
  }
  return server;
}

void serve(ApiState st, const ServeConfig& cfg, std::stop_token stop) {
  auto server = start_server(st, cfg);
  if (!server) {
    record_bind_failure(address_text(cfg.host, cfg.port), server.error().message, cfg.port);
    return;
  }
  HttpServer& running = **server;
  // A stop that arrived during startup ends here; leaving the scope destroys the server and closes
  // its listener.
  if (stop.stop_requested()) return;
  // Declared after `server`, so it is destroyed first and the callback can't touch a server that
  // is gone. A stop requested just before this line runs the callback at once, and running.serve()
  // then returns immediately.
  std::stop_callback on_stop(stop, [&running] { running.stop(); });
  auto status = running.serve();
  // An error that comes with a requested stop belongs to the shutdown and is not recorded.
  if (!status && !stop.stop_requested()) {
    std::string addr = address_text(cfg.host, cfg.port);
    backend_log::set_backend_error("The TolVane backend on " + addr + " stopped unexpectedly: " + status.error().message);
    std::fprintf(stderr, "TolVane API server on %s stopped unexpectedly: %s\n", addr.c_str(),
                 status.error().message.c_str());
  }
}

}  // namespace api
