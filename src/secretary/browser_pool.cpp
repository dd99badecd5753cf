#include "secretary/browser_pool.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "core/unicode.hpp"

namespace secretary::browser_pool {

using manager::SecretaryManager;

namespace {

bool has_display() {
  const char* d = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (d && *d) || (w && *w);
}

// The lock that keeps two launches of one key apart.
std::shared_ptr<std::mutex> launch_lock(PoolState& p, const std::string& key) {
  std::lock_guard g(p.launch_mu);
  auto& slot = p.launching[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

core::Result<Backend> launch(SecretaryManager& m, const LaunchPolicy& policy, std::string_view company,
                             std::string_view app, bool headless) {
  if (m.pool().shutting_down.load()) return core::fail("the manager is shutting down");
  if (!headless && !has_display())
    return core::fail("no graphical display (DISPLAY is not set); set the browser to headless in the debug settings");
  cdp::LaunchOptions o;
  o.user_data_dir = m.profile_dir_for(company, app);
  o.headless = headless;
  o.executable_path = policy.executable_path;
  o.max_message_bytes = policy.max_message_bytes;
  return cdp::CdpBackend::open(o);
}

// Drops a pooled browser that stopped answering: its process is ended, and a connection that
// ended under it is reported.
void discard(const Backend& b, std::string_view app) {
  if (!b) return;
  if (auto reason = b->closed_reason())
    std::fprintf(stderr, "[secretary] browser for '%s' lost its DevTools connection: %s\n", std::string(app).c_str(),
                 reason->c_str());
  (void)b->close();
}

Backend take_manager(PoolState& p, const std::string& key) {
  Backend b;
  {
    std::lock_guard g(p.manager_mu);
    auto it = p.manager.find(key);
    if (it != p.manager.end()) {
      b = std::move(it->second);
      p.manager.erase(it);
    }
  }
  std::lock_guard g(p.headless_mu);
  p.headless.erase(key);
  return b;
}

Backend pooled_manager(PoolState& p, const std::string& key) {
  std::lock_guard g(p.manager_mu);
  auto it = p.manager.find(key);
  return it == p.manager.end() ? nullptr : it->second;
}

// "location.href" within 5 seconds: the text, or nothing when the page does not answer.
std::optional<core::json::Json> probe(cdp::CdpBackend& b) {
  if (b.closed_reason()) return std::nullopt;
  auto v = b.eval_raw("location.href", 5.0);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

bool page_url_loaded(std::string_view url) {
  std::string_view t = core::text::trim(url);
  return t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0;
}

bool session_alive(cdp::CdpBackend& backend) { return backend.alive() && probe(backend).has_value(); }

core::Result<Backend> manager_browser(SecretaryManager& m, const LaunchPolicy& policy, std::string_view company_id,
                                      std::string_view app_id, bool launch_allowed, bool visible_required) {
  PoolState& p = m.pool();
  const std::string key = SecretaryManager::browser_key_for(company_id, app_id);
  const std::string app(app_id);
  auto guard = launch_lock(p, key);
  std::lock_guard launching(*guard);
  bool had_dead = false;
  if (Backend b = pooled_manager(p, key)) {
    if (session_alive(*b)) return b;
    had_dead = true;
    discard(take_manager(p, key), app);
  }
  if (!launch_allowed) {
    if (had_dead) return core::fail("the " + app + " browser window was closed");
    return core::fail("no browser session for '" + app + "'");
  }
  const bool headless = policy.headless_setting && !visible_required;
  auto b = launch(m, policy, company_id, app_id, headless);
  if (!b) return core::fail("cannot start the " + app + " browser: " + b.error().message);
  if (headless) {
    std::lock_guard g(p.headless_mu);
    p.headless.insert(key);
  } else {
    // A visible window is brought onto the screen for the user.
    auto client = (*b)->session()->cdp_client();
    auto sid = (*b)->session()->get_or_create_cdp_session(std::nullopt);
    core::Status shown = core::fail("no page session");
    if (client && sid) {
      auto w = client->send_session("Browser.getWindowForTarget", core::json::Json::object(), *sid, 5.0);
      if (w && w->result && w->result->contains("windowId")) {
        auto r = client->send("Browser.setWindowBounds",
                              core::json::Json{{"windowId", (*w->result)["windowId"]},
                                               {"bounds", {{"left", 40}, {"top", 40}, {"windowState", "normal"}}}});
        shown = r ? core::Status() : core::Status(r.error());
      } else {
        shown = core::fail(w ? std::string("no window id") : w.error().message);
      }
    }
    if (!shown)
      std::fprintf(stderr, "secretary: could not bring the %s login window on screen: %s\n", app.c_str(),
                   shown.error().message.c_str());
    std::lock_guard g(p.headless_mu);
    p.headless.erase(key);
  }
  {
    std::lock_guard g(p.manager_mu);
    p.manager[key] = *b;
  }
  return *b;
}

core::Result<Backend> acquire_browser(SecretaryManager& m, const LaunchPolicy& policy, std::string_view company_id,
                                      const webapp::WebAppSpec& spec, bool visible_required) {
  PoolState& p = m.pool();
  const std::string key = SecretaryManager::browser_key_for(company_id, spec.id);
  if (Backend b = pooled_manager(p, key)) {
    auto href = probe(*b);
    const bool usable = href && (!href->is_string() || href->get<std::string>().empty() ||
                                 href->get<std::string>() == "about:blank" ||
                                 page_url_loaded(href->get<std::string>()));
    if (usable) return b;
    // A time-out, a failed evaluation or a browser error page: the browser is replaced.
    if (take_manager(p, key) == b) discard(b, spec.id);
  }
  auto b = manager_browser(m, policy, company_id, spec.id, true, visible_required);
  if (!b) return b;
  if (!spec.home_url.empty() && !page_url_loaded((*b)->current_url())) (void)navigate_retry(m, **b, spec.home_url);
  return b;
}

core::Result<Backend> login_agent_browser(SecretaryManager& m, const LaunchPolicy& policy,
                                          std::string_view company_id, const webapp::WebAppSpec& spec) {
  // The login agent takes the profile over: the watcher's headless browser on it closes and
  // its key leaves the headless set, so that the handoff afterwards opens a fresh one.
  PoolState& p = m.pool();
  const std::string key = SecretaryManager::browser_key_for(company_id, spec.id);
  Backend watcher;
  {
    std::lock_guard g(p.daemon_mu);
    if (auto it = p.daemon.find(key); it != p.daemon.end()) {
      watcher = std::move(it->second);
      p.daemon.erase(it);
    }
    p.daemon_keys.erase(key);
  }
  if (watcher) graceful_close(m, watcher);
  return manager_browser(m, policy, company_id, spec.id, true, false);
}

void manager_close_browser(SecretaryManager& m, std::string_view company_id, std::string_view app_id) {
  Backend b = take_manager(m.pool(), SecretaryManager::browser_key_for(company_id, app_id));
  if (b) graceful_close(m, b);
}

core::Result<Backend> daemon_browser(SecretaryManager& m, const LaunchPolicy& policy, std::string_view company_id,
                                     std::string_view app_id) {
  PoolState& p = m.pool();
  const std::string key = SecretaryManager::browser_key_for(company_id, app_id);
  const std::string app(app_id);
  auto guard = launch_lock(p, key);
  std::lock_guard launching(*guard);
  Backend pooled;
  {
    std::lock_guard g(p.daemon_mu);
    auto it = p.daemon.find(key);
    if (it != p.daemon.end()) pooled = it->second;
  }
  if (pooled) {
    if (session_alive(*pooled)) return pooled;
    {
      std::lock_guard g(p.daemon_mu);
      p.daemon.erase(key);
      p.daemon_keys.erase(key);
    }
    discard(pooled, app);
  }
  auto b = launch(m, policy, company_id, app_id, true);
  if (!b) return core::fail("cannot start the " + app + " headless browser: " + b.error().message);
  (*b)->mask_headless_ua();
  std::lock_guard g(p.daemon_mu);
  p.daemon[key] = *b;
  p.daemon_keys.insert(key);
  return *b;
}

void ensure_background_session(SecretaryManager& m, const LaunchPolicy& policy, std::string_view company_id,
                               std::string_view app_id) {
  auto b = daemon_browser(m, policy, company_id, app_id);
  if (b) (*b)->keep_page_active();
}

void handoff_to_headless(SecretaryManager& m, const LaunchPolicy& policy, std::string_view company_id,
                         std::string_view app_id) {
  PoolState& p = m.pool();
  const std::string key = SecretaryManager::browser_key_for(company_id, app_id);
  const std::string app(app_id);
  {
    std::lock_guard g(p.daemon_mu);
    if (p.daemon_keys.count(key)) return;
  }
  if (Backend visible = take_manager(p, key)) graceful_close(m, visible);
  cdp::clear_stale_profile_lock(m.profile_dir_for(company_id, app_id));
  for (int attempt = 1; attempt <= 4; ++attempt) {
    auto b = daemon_browser(m, policy, company_id, app_id);
    if (b) return;
    std::fprintf(stderr, "secretary: headless session for %s failed to start (attempt %d): %s\n", app.c_str(),
                 attempt, b.error().message.c_str());
    p.clock->sleep_for(std::chrono::milliseconds(1500));
  }
  std::fprintf(stderr,
               "secretary: could not open the headless session for %s after the handoff — the daemon will keep "
               "retrying on its polls\n",
               app.c_str());
}

core::Status navigate_retry(SecretaryManager& m, cdp::CdpBackend& backend, const std::string& url) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    (void)backend.navigate(url, false);
    auto href = backend.eval_raw("location.href", 10.0);
    if (href && href->is_string() && page_url_loaded(href->get<std::string>())) return {};
    if (attempt < 3) m.pool().clock->sleep_for(std::chrono::milliseconds(2500));
  }
  return core::fail("the browser window did not load " + url);
}

void graceful_close(SecretaryManager& m, const Backend& backend) {
  if (!backend) return;
  auto client = backend->session()->cdp_client();
  if (client && !client->is_closed()) {
    (void)client->send_session("Browser.close", core::json::Json::object(), std::nullopt, 4.0);
    m.pool().clock->sleep_for(std::chrono::milliseconds(1500));
  }
  (void)backend->close();
}

void close_all(SecretaryManager& m, double limit_secs) {
  PoolState& p = m.pool();
  std::vector<Backend> all;
  {
    std::lock_guard g(p.manager_mu);
    for (auto& [k, b] : p.manager) all.push_back(std::move(b));
    p.manager.clear();
  }
  {
    std::lock_guard g(p.headless_mu);
    p.headless.clear();
  }
  {
    std::lock_guard g(p.daemon_mu);
    for (auto& [k, b] : p.daemon) all.push_back(std::move(b));
    p.daemon.clear();
    p.daemon_keys.clear();
  }
  close_together(m, all, limit_secs);
}

void close_together(SecretaryManager& m, const std::vector<Backend>& browsers, double limit_secs) {
  if (browsers.empty()) return;
  // Each browser closes on a thread of its own; past the limit what is left is ended at once.
  std::vector<std::future<void>> closing;
  for (const auto& b : browsers) closing.push_back(std::async(std::launch::async, [&m, b] { graceful_close(m, b); }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_secs);
  for (size_t i = 0; i < closing.size(); ++i)
    if (closing[i].wait_until(deadline) != std::future_status::ready) (void)browsers[i]->close();
  for (auto& f : closing) f.wait();
}

}  // namespace secretary::browser_pool
