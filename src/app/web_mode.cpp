/*
 * Runs the web command in one of two ways. It first tries to get a background manager, then prints
 * the addresses or opens the browser, and builds the application state. With a manager attached it
 * only waits for an interrupt; otherwise it serves the API in this process until that ends. The
 * signal watch is created first, because threads started later inherit its blocked mask.
 */
#include "app/web_mode.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/process.hpp"
#include "backend_log/backend_error.hpp"
#include "app_state/app_state.hpp"
#include "manager_process/manager.hpp"
#include "manager_process/probe.hpp"
#include "stores/netif.hpp"

namespace app {

namespace {

void line(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

// Waits for SIGINT, then says that the manager keeps running.
void attached_body(const std::string& web_url, SignalWatch& signals) {
  line("The background manager keeps TolVane running after this session closes.");
  auto [tx, rx] = core::make_channel<int>();
  // SIGINT has been blocked since the watch was built, so a Ctrl-C pressed during the earlier
  // steps is still pending and ends the wait at once.
  signals.forward_to(tx);
  (void)rx.recv();
  line("Interface detached — the background manager keeps running on " + web_url + ".");
}

}  // namespace

std::string browser_url(const std::string& host, uint16_t port) {
  std::string h = (host == "0.0.0.0" || host == "::") ? "127.0.0.1" : host;
  return "http://" + h + ":" + std::to_string(port);
}

core::Status open_in_browser(const std::string& url) {
  core::process::Options opts;
  opts.argv = {"xdg-open", url};
  opts.in = core::process::Stdio::Null;
  opts.out = core::process::Stdio::Inherit;
  opts.err = core::process::Stdio::Inherit;
  auto child = core::process::spawn(opts);
  if (!child) return std::move(child).error();
  // xdg-open hands the address over and exits; one that keeps running (a browser in the
  // foreground) is left alone after a few seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Checks every 20 ms for up to 5 seconds. Only an exit seen in that time can report a failure; a
  // child still running at the deadline is detached and counts as success.
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto st = child->try_wait()) {
      if (st->success()) return {};
      return core::fail("xdg-open ended with " + st->describe());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child->detach();
  return {};
}

int run_web(const std::string& host, uint16_t port, bool open_browser) {
  // Before any thread exists; SIGTERM keeps its default action in this mode.
  SignalWatch signals({SIGINT});
  backend_log::install_panic_recorder();
  std::string web_url = "http://" + host + ":" + std::to_string(port);
  if (manager_process::server_password()) line("Password protection enabled (TOLVANE_SERVER_PASSWORD is set)");

  bool attached = false;
  // Only the variable's presence matters: even an empty value or "0" skips the manager and makes
  // this process serve.
  if (std::getenv("TOLVANE_NO_DAEMON") == nullptr)
    attached = manager_process::ensure_manager(host, port, "web", manager_process::progress_to_console);

  if (netif::is_wildcard(host)) {
    line("TolVane web listens on every interface (port " + std::to_string(port) + "):");
    line("  http://127.0.0.1:" + std::to_string(port));
    for (const auto& url : netif::http_urls(port)) line("  " + url);
  }
  if (open_browser) {
    std::string url = browser_url(host, port);
    line("Opening " + url + " in your browser...");
    // A browser that fails to open is not fatal: the address is printed and the command goes on.
    if (auto opened = open_in_browser(url); !opened) {
      std::fprintf(stderr, "Failed to open browser: %s\n", opened.error().message.c_str());
      std::fflush(stderr);
      line("Visit " + url + " manually");
    }
  } else {
    line("Backend listening on " + web_url);
  }

  auto app = app_state::AppState::new_in_dir(app_state::resolve_data_dir());
  app->surface.set(app_state::Surface::Web);
  if (attached) {
    attached_body(web_url, signals);
    return 0;
  }
  return web_serving_body(app, host, port, signals) ? 0 : 1;
}

}  // namespace app
