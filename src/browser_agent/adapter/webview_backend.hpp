// The browser engine on the program's own webview "agent-browser": page operations through
// the page bridge, the snapshot text, one tab "abrw", and its creation in a window of the
// running UI framework (the desktop window "main", else a hidden "agent-host").
#pragma once

#include <memory>
#include <mutex>

#include "browser_agent/adapter/app_handle.hpp"
#include "browser_agent/adapter/backend.hpp"
#include "browser_agent/adapter/bridge.hpp"

namespace browser_agent::adapter {

class TauriWebviewBackend final : public BrowserBackend {
 public:
  TauriWebviewBackend(std::shared_ptr<AppHandle> app, WebviewId webview,
                      std::shared_ptr<core::Clock> clock = core::system_clock());

  // The engine over the existing webview, or over a new one built hidden in the host
  // window with the bridge and guard scripts; `persistent` keeps a profile in
  // "browser-data" under `data_dir`, else the profile is ephemeral.
  static core::Result<std::shared_ptr<TauriWebviewBackend>> get_or_create(bool persistent,
                                                                         const std::filesystem::path& data_dir);

  core::Result<Json> call_bridge(const std::string& action, const Json& args);
  WebviewId webview() const { return webview_; }
  // Judges every later navigation of the engine's page (see AppHandle::set_navigation_gate).
  core::Status set_navigation_gate(NavigationGate gate) { return app_->set_navigation_gate(webview_, std::move(gate)); }

  TextResult navigate(const std::string& url, bool new_tab) override;
  TextResult snapshot() override;
  TextResult read() override;
  TextResult click(const std::string& target) override;
  TextResult fill(const std::string& target, const std::string& text) override;
  TextResult type_text(const std::string& target, const std::string& text) override;
  TextResult press(const std::string& keys) override;
  TextResult scroll(const std::optional<std::string>& target, const std::optional<std::string>& direction,
                    std::optional<int64_t> amount) override;
  TextResult eval_js(const std::string& code) override;
  TextResult back() override;
  TextResult forward() override;
  TextResult reload() override;
  TextResult close() override;
  TextResult screenshot(const std::optional<std::string>& path) override;
  TextResult dropdown_options(uint64_t index) override;
  TextResult select_dropdown(uint64_t index, const std::string& text) override;
  TextResult find_text(const std::string& text) override;
  TextResult find_elements(const std::string& selector) override;
  TextResult list_tabs() override;
  core::Result<std::vector<BackendTab>> list_tabs_structured() override;
  std::optional<BackendTab> active_page_info() override;
  TextResult tab_new(const std::string& url) override;
  TextResult tab_switch(const std::string& id) override;
  TextResult tab_close(const std::string& id) override;
  TextResult tab_read(const std::string& id) override;
  TextResult close_active_tab() override;
  core::Status show_window() override;
  core::Status park_window() override;
  std::string tab_context() override;
  std::string current_url() const override;
  Capabilities capabilities() const override { return 0; }
  bool alive() override;

 private:
  // Ends a page that did not answer in time and shows a blank one, so that the next
  // operation does not queue behind it.
  void reset_page();
  void set_current_url(const std::string& url);
  TextResult fill_like(const std::string& target, const std::string& text, bool clear);

  std::shared_ptr<AppHandle> app_;
  WebviewId webview_;
  std::shared_ptr<core::Clock> clock_;
  mutable std::mutex url_mu_;
  std::string url_;
};

// The bridge script and the developer-tools guard script installed into every page.
std::string_view bridge_script_text();
std::string_view guard_script_text();

}  // namespace browser_agent::adapter
