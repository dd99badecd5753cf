// The agent browser's engine interface. An engine (the desktop's embedded webview) implements
// BrowserBackend; the interface runtime that can make one registers its application handle in
// the process-wide slot. Every page operation answers a success text or a failure text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "core/result.hpp"

namespace browser_agent::adapter {

// One engine tab, in the engine's order.
struct BackendTab {
  std::string id;
  std::string title;
  std::string url;
  bool active = false;
};

using Answer = core::Result<std::string>;

class BrowserBackend {
 public:
  virtual ~BrowserBackend() = default;
  virtual Answer navigate(const std::string& url, bool visible) = 0;
  virtual Answer snapshot() = 0;
  virtual Answer read() = 0;
  virtual Answer click(const std::string& target) = 0;
  virtual Answer fill(const std::string& target, const std::string& text) = 0;
  virtual Answer type_text(const std::string& target, const std::string& text) = 0;
  virtual Answer press(const std::string& keys) = 0;
  virtual Answer scroll(const std::optional<std::string>& target, const std::optional<std::string>& direction,
                        std::optional<int64_t> amount) = 0;
  virtual Answer eval_js(const std::string& script) = 0;
  virtual Answer back() = 0;
  virtual Answer forward() = 0;
  virtual Answer reload() = 0;
  // Without a file name: the image as base64 of a PNG file; with one: a text about the file.
  virtual Answer screenshot(const std::optional<std::string>& file_name) = 0;
  virtual Answer dropdown_options(uint64_t index) = 0;
  virtual Answer select_dropdown(uint64_t index, const std::string& text) = 0;
  virtual Answer find_text(const std::string& text) = 0;
  virtual Answer find_elements(const std::string& selector) = 0;
  virtual Answer list_tabs() = 0;
  virtual core::Result<std::vector<BackendTab>> list_tabs_structured() = 0;
  virtual Answer tab_new(const std::string& url) = 0;
  virtual Answer tab_switch(const std::string& tab_id) = 0;
  virtual Answer tab_close(const std::string& tab_id) = 0;
  virtual Answer tab_read(const std::string& tab_id) = 0;
  virtual Answer close_active_tab() = 0;
  virtual Answer show_window() = 0;
  virtual Answer park_window() = 0;
  // One line describing the shown page.
  virtual std::string tab_context() = 0;
  virtual std::string current_url() = 0;
};

// The interface runtime's application handle: the one thing that can make a webview engine.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // With `persistent` the engine keeps its profile in "browser-data" of the data directory.
  virtual core::Result<std::shared_ptr<BrowserBackend>> create_webview(bool persistent) = 0;
};

// The process-wide slot of the application handle; empty in a process without an interface
// runtime.
core::Guarded<std::shared_ptr<AppHandle>>& app_handle_slot();

struct TauriWebviewBackend {
  static core::Result<std::shared_ptr<BrowserBackend>> get_or_create(const std::shared_ptr<AppHandle>& app,
                                                                     bool persistent);
};

// The process-wide engine handle.
struct TauriBrowserAdapter {
  std::shared_ptr<BrowserBackend> backend;
  bool persistent = false;
};

}  // namespace browser_agent::adapter
