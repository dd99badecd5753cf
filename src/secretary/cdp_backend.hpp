// The Zaderurud's browser engine: one Chromium-family browser on one application's profile,
// driven over the DevTools Protocol through a BrowserSession. The Zaderurud calls eight of the
// engine operations (navigate, snapshot, click, fill, type_text, press, screenshot, close);
// the others answer "<operation> is not supported by the Zaderurud browser".
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser_agent/adapter/backend.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "dererir_ude/browser/session.hpp"
#include "dererir_ude/cdp/browser.hpp"

namespace secretary::cdp {

using browser_agent::adapter::TextResult;
using core::json::Json;

struct LaunchOptions {
  std::filesystem::path user_data_dir;  // made 0700 before the launch
  bool headless = true;
  std::optional<std::string> executable_path;  // else the first browser found on the system
  uint64_t startup_timeout_secs = 30;
  std::optional<size_t> max_message_bytes;  // the DevTools client's message limit when set
};

// Reads an element number: the number alone, "[n]" or "@n" (white space around allowed).
std::optional<uint64_t> parse_element_target(const std::string& target);

// The text for a session whose DevTools connection has ended.
std::string closed_text(const std::string& reason);

class CdpBackend : public browser_agent::adapter::BrowserBackend {
 public:
  // Re-attaches to a browser that still runs on the profile, else launches one there.
  static core::Result<std::shared_ptr<CdpBackend>> open(const LaunchOptions& options);
  // Closes every backend opened in this process that is still open and whose profile lies
  // under `root`, wherever it is held: a browser kept by a caller after the pool let go of
  // it still ends with its data folder's shutdown. How many were closed.
  static size_t close_all_under(const std::filesystem::path& root);
  CdpBackend(std::shared_ptr<dererir_ude::browser::session::BrowserSession> session,
             std::optional<dererir_ude::cdp::browser::LaunchedChrome> chrome, LaunchOptions options);
  ~CdpBackend() override;

  TextResult navigate(const std::string& url, bool new_tab) override;
  TextResult snapshot() override;
  TextResult click(const std::string& target) override;
  TextResult fill(const std::string& target, const std::string& text) override;
  TextResult type_text(const std::string& target, const std::string& text) override;
  TextResult press(const std::string& keys) override;
  TextResult close() override;
  TextResult screenshot(const std::optional<std::string>& path) override;

  TextResult read() override { return unsupported("read"); }
  TextResult scroll(const std::optional<std::string>&, const std::optional<std::string>&,
                    std::optional<int64_t>) override {
    return unsupported("scroll");
  }
  TextResult eval_js(const std::string&) override { return unsupported("eval_js"); }
  TextResult back() override { return unsupported("back"); }
  TextResult forward() override { return unsupported("forward"); }
  TextResult reload() override { return unsupported("reload"); }
  TextResult dropdown_options(uint64_t) override { return unsupported("dropdown_options"); }
  TextResult select_dropdown(uint64_t, const std::string&) override { return unsupported("select_dropdown"); }
  TextResult find_text(const std::string&) override { return unsupported("find_text"); }
  TextResult find_elements(const std::string&) override { return unsupported("find_elements"); }
  TextResult list_tabs() override { return unsupported("list_tabs"); }
  core::Result<std::vector<browser_agent::adapter::BackendTab>> list_tabs_structured() override {
    return unsupported("list_tabs_structured").error();
  }
  std::optional<browser_agent::adapter::BackendTab> active_page_info() override { return std::nullopt; }
  TextResult tab_new(const std::string&) override { return unsupported("tab_new"); }
  TextResult tab_switch(const std::string&) override { return unsupported("tab_switch"); }
  TextResult tab_close(const std::string&) override { return unsupported("tab_close"); }
  TextResult tab_read(const std::string&) override { return unsupported("tab_read"); }
  TextResult close_active_tab() override { return unsupported("close_active_tab"); }
  core::Status show_window() override { return unsupported("show_window").error(); }
  core::Status park_window() override { return unsupported("park_window").error(); }
  std::string tab_context() override { return {}; }
  std::string current_url() const override;
  browser_agent::adapter::Capabilities capabilities() const override { return 0; }
  // False once the DevTools connection has ended or the launched browser has exited.
  bool alive() override;

  // "Runtime.evaluate" in the page, by value, promises awaited: the result's `value` (null when
  // none; a throwing script is no failure). `limit_secs` bounds the reply (60 s when absent).
  // Fails with "JS evaluation failed: {}".
  core::Result<Json> eval_raw(const std::string& expression, std::optional<double> limit_secs = std::nullopt);
  // The browser's cookies (DevTools cookie objects); never fails.
  std::vector<Json> all_cookies();
  // Makes a headless browser report "Chrome" rather than "HeadlessChrome"; failures are swallowed.
  void mask_headless_ua();
  // Clicks at (x, y) to open the page's file chooser and hands it `path`.
  core::Status upload_file_via_chooser(const std::string& path, double x, double y);
  // Brings the page to the front and keeps it focused (a background page stops its timers).
  void keep_page_active();

  std::shared_ptr<dererir_ude::browser::session::BrowserSession> session() const { return session_; }
  // The element numbered `index` in the latest snapshot (null when it has none), and a copy of
  // all of them (nothing before the first snapshot or after a navigation): the numbers the
  // model read, which stay valid after an action drops the session's own map.
  dererir_ude::browser::session::BrowserSession::NodeRef element_at(uint64_t index) const;
  std::optional<dererir_ude::browser::session::SelectorMap> latest_elements() const;
  // Why the DevTools connection ended, once it has.
  std::optional<std::string> closed_reason() const;
  bool headless() const { return options_.headless; }
  const std::filesystem::path& user_data_dir() const { return options_.user_data_dir; }
  // The launched browser's process id; 0 for a browser this backend attached to.
  uint32_t pid() const;

 private:
  static TextResult unsupported(const std::string& op) {
    return core::fail(op + " is not supported by the Zaderurud browser");
  }
  // The index and node a target names in the latest snapshot, or the "Invalid element target"
  // or "not available" failure.
  core::Result<std::pair<uint64_t, dererir_ude::browser::session::BrowserSession::NodeRef>> target_node(
      const std::string& target);
  core::Result<std::string> page_session();

  std::shared_ptr<dererir_ude::browser::session::BrowserSession> session_;
  mutable std::mutex chrome_mu_;
  std::optional<dererir_ude::cdp::browser::LaunchedChrome> chrome_;
  LaunchOptions options_;
  // The numbered elements of the latest snapshot. The session drops its own map after every
  // action, but a model fills and clicks by the numbers of the snapshot it read.
  mutable std::mutex latest_mu_;
  std::optional<dererir_ude::browser::session::SelectorMap> latest_;
};

// Removes a leftover "SingletonLock" from a profile folder so that a browser can start there.
// The process the lock names ("<host>-<pid>") is ended (SIGTERM, half a second, SIGKILL) only
// when the host is this machine's and its command line carries --user-data-dir=<this folder>:
// after a reboot the number may belong to an unrelated program.
void clear_stale_profile_lock(const std::filesystem::path& profile_dir);

}  // namespace secretary::cdp
