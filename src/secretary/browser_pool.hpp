// The pool of the Zaderurud's per-application browsers: the manager's browser of an
// application (visible unless headless browsers are asked for), the inbound watcher's
// headless one, the handoff from the first to the second, and closing them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "secretary/cdp_backend.hpp"
#include "secretary/manager.hpp"
#include "secretary/webapp.hpp"

namespace secretary::browser_pool {

using Backend = std::shared_ptr<cdp::CdpBackend>;

// How the pool launches: headless when asked (the debug setting `browser_headless`, on
// unless set off) and the browser to run.
struct LaunchPolicy {
  bool headless_setting = true;
  std::optional<std::string> executable_path;
  std::optional<size_t> max_message_bytes;  // the DevTools client's message limit when set
};

// True when the text, trimmed, begins with "http://" or "https://".
bool page_url_loaded(std::string_view url);
// True when the browser still answers "location.href" within 5 seconds.
bool session_alive(cdp::CdpBackend& backend);

// The app's manager browser: a pooled one that answers is reused; a dead one is dropped (and
// its process ended). Without launching allowed: "no browser session for '{}'" or "the {}
// browser window was closed". Launching: headless when the policy's setting is on and
// `visible_required` is not set, else visible (which needs a display); "cannot start the {}
// browser: {}" on failure.
core::Result<Backend> manager_browser(manager::SecretaryManager& m, const LaunchPolicy& policy,
                                      std::string_view company_id, std::string_view app_id, bool launch_allowed,
                                      bool visible_required);
// The app's manager browser for the drivers: a pooled one is probed with "location.href"
// (5 s) and reused when it answers with a loaded or blank page; otherwise it is dropped and a
// new one launched. A fresh browser on a blank page is sent to the app's home address.
core::Result<Backend> acquire_browser(manager::SecretaryManager& m, const LaunchPolicy& policy,
                                      std::string_view company_id, const webapp::WebAppSpec& spec,
                                      bool visible_required);
// The login agent's browser of the app: a live pooled one, else one launched and put on screen.
core::Result<Backend> login_agent_browser(manager::SecretaryManager& m, const LaunchPolicy& policy,
                                          std::string_view company_id, const webapp::WebAppSpec& spec);
// Closes the app's manager browser, if any, and drops it from the pool.
void manager_close_browser(manager::SecretaryManager& m, std::string_view company_id, std::string_view app_id);

// The watcher's headless browser of the app, reused while alive, else launched on its profile;
// "cannot start the {} headless browser: {}" on failure.
core::Result<Backend> daemon_browser(manager::SecretaryManager& m, const LaunchPolicy& policy,
                                     std::string_view company_id, std::string_view app_id);
// daemon_browser with its page kept in front and active.
void ensure_background_session(manager::SecretaryManager& m, const LaunchPolicy& policy,
                               std::string_view company_id, std::string_view app_id);
// Replaces the app's visible manager browser by a headless watcher browser (4 tries).
void handoff_to_headless(manager::SecretaryManager& m, const LaunchPolicy& policy, std::string_view company_id,
                         std::string_view app_id);

// Navigates, up to 3 tries 2.5 seconds apart, until the page's address is an http(s) one;
// "the browser window did not load {}" otherwise.
core::Status navigate_retry(manager::SecretaryManager& m, cdp::CdpBackend& backend, const std::string& url);
// "Browser.close" (4 s at most), 1.5 seconds for the browser to write its profile, then the
// backend's own close, which ends what is left of the process. Never fails.
void graceful_close(manager::SecretaryManager& m, const Backend& backend);
// Every pooled browser closed gracefully, all at once, within `limit_secs`; the pool is empty after.
void close_all(manager::SecretaryManager& m, double limit_secs);
// The browsers closed gracefully, all at once; one that has not closed within `limit_secs` is
// ended then (its backend's close). Returns when every one has ended.
void close_together(manager::SecretaryManager& m, const std::vector<Backend>& browsers, double limit_secs);

}  // namespace secretary::browser_pool
