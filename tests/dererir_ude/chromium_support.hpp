// A browser session over one DevTools client for the Chromium tests, and a loopback HTTP
// server of fixed pages.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "dererir_ude/cdp/browser.hpp"
#include "dererir_ude/cdp/client.hpp"
#include "dererir_ude/dom/session_port.hpp"

namespace chromium_support {

using core::json::Json;
using namespace dererir_ude;
using dom::session_port::BrowserError;

// A session over one client: attaches to a target once and keeps its DevTools session id.
class ClientSession : public dom::session_port::BrowserSessionPort {
 public:
  explicit ClientSession(std::shared_ptr<cdp::client::CdpClient> c) : client_(std::move(c)) {}
  std::shared_ptr<cdp::client::CdpClient> cdp_client() const override { return client_; }
  std::optional<std::string> active_target() const override {
    std::lock_guard g(mu_);
    return active_;
  }
  void set_active(std::string t) {
    std::lock_guard g(mu_);
    active_ = std::move(t);
  }
  // A given target wins over the active one. A session id already stored for it is returned;
  // otherwise the target is attached and the new id stored, so later calls for the same target
  // send nothing.
  core::Result<std::string> get_or_create_cdp_session(const std::optional<std::string>& target) override {
    if (!client_) return BrowserError::not_connected();
    // active_target locks mu_ itself and std::mutex isn't recursive, so it must be called before
    // the lock below is taken.
    auto t = target ? target : active_target();
    if (!t) return BrowserError::no_active_target();
    {
      // The lock ends with this block, so mu_ isn't held while the attach waits for the browser.
      std::lock_guard g(mu_);
      if (auto it = sessions_.find(*t); it != sessions_.end()) return it->second;
    }
    auto r = client_->send("Target.attachToTarget", Json{{"targetId", *t}, {"flatten", true}});
    if (!r) return BrowserError::from_cdp(r.error());
    if (!r->result || !r->result->contains("sessionId") || !(*r->result)["sessionId"].is_string())
      return BrowserError::other("no sessionId");
    std::string sid = (*r->result)["sessionId"];
    std::lock_guard g(mu_);
    sessions_[*t] = sid;
    return sid;
  }
  std::string id() const override { return "5f0c5a52-1d0e-4c55-9a57-3e3cf0f3a8a1"; }
  dom::session_port::BrowserProfileConfig profile() const override { return {}; }

 private:
  std::shared_ptr<cdp::client::CdpClient> client_;
  // Guards active_ and sessions_; client_ is set once in the constructor and read without it. It
  // is mutable so that the const active_target can lock it.
  mutable std::mutex mu_;
  std::optional<std::string> active_;
  std::map<std::string, std::string> sessions_;
};

class Pages {
 public:
  // The order matters: routes are registered first, binding then fixes the port that url() needs,
  // and only then does the thread serve. Waiting for is_running means that pages can be requested
  // as soon as the constructor returns, and that stop in the destructor meets a running server.
  explicit Pages(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    for (const auto& [path, html] : pages_)
      srv_.Get(path, [html](const httplib::Request&, httplib::Response& res) { res.set_content(html, "text/html"); });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~Pages() {
    // stop makes listen_after_bind return; without it the join would wait forever.
    srv_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::map<std::string, std::string> pages_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// Opens a new page target at `url` shown at width x height, makes it the session's active
// target and waits for its load event; returns the target id.
inline std::string open_page(const std::shared_ptr<cdp::client::CdpClient>& client, ClientSession& session,
                             const std::string& url, int width = 1280, int height = 720) {
  // The page starts blank so that its size and its events are set up before the real URL loads.
  auto t = client->send("Target.createTarget", Json{{"url", "about:blank"}});
  if (!t.ok()) return "";
  std::string target = (*t->result)["targetId"];
  session.set_active(target);
  std::string sid = session.get_or_create_cdp_session(target).value();
  client->send_session("Emulation.setDeviceMetricsOverride",
                       Json{{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}, sid,
                       std::nullopt);
  client->send_session("Page.enable", Json::object(), sid, std::nullopt);
  // Subscribed before navigating, or a fast page could fire its load event unseen.
  auto events = client->on_event();
  client->send_session("Page.navigate", Json{{"url", url}}, sid, std::nullopt);
  auto clock = core::system_clock();
  auto deadline = clock->now() + std::chrono::seconds(20);
  for (;;) {
    auto e = events.recv_until(*clock, deadline);
    // Empty means that the 20 seconds are over. The target id is returned all the same, so the
    // caller isn't told that the load event was not seen.
    if (e.kind == core::BroadcastRecv<cdp::client::CdpEvent>::Kind::Empty) break;
    // A lag notice carries no value, hence the check; comparing the session id keeps another
    // page's load event from ending the wait.
    if (e.value && e.value->method == "Page.loadEventFired" && e.value->session_id == sid) break;
  }
  return target;
}

// A headless chromium with its client, or nothing when the browser is not installed.
struct Chromium {
  cdp::browser::LaunchedChrome* chrome = nullptr;
  std::shared_ptr<cdp::client::CdpClient> client;
  // Callers must check client: it stays null when chromium is missing or when the launch or the
  // connect fails. After a failed connect chrome is still set, so stop is needed to end the
  // browser.
  void start() {
    if (!std::filesystem::exists("/usr/bin/chromium")) return;
    cdp::browser::BrowserLaunchConfig c;
    c.executable_path = "/usr/bin/chromium";
    c.extra_args = {"--no-sandbox", "--disable-gpu", "--disable-quic"};
    auto launched = cdp::browser::launch_chrome(c);
    if (!launched) return;
    chrome = new cdp::browser::LaunchedChrome(std::move(*launched));
    auto cl = cdp::client::CdpClient::connect(chrome->ws_url, 30.0);
    if (cl) client = *cl;
  }
  // Gives up the client before ending the browser and leaves both pointers null, so a second call,
  // or one after a start that launched nothing, does no work.
  void stop() {
    client.reset();
    if (chrome) chrome->kill_tree();
    delete chrome;
    chrome = nullptr;
  }
};

}  // namespace chromium_support
