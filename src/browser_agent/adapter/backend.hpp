// The browser engine interface that the agent's browser tool, the code host and the tab
// endpoints drive: one table of operations, each answering a short text for the model or an
// error text. Engines implement every operation; the webview engine lives in webview_backend.
// Operations block the calling worker thread until the page work is done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace browser_agent::adapter {

// One row of the structured tab list.
struct BackendTab {
  std::string id;
  std::string title;
  std::string url;
  bool active = false;
};

// What an engine can do beyond the common operations, as a bit set; nothing reads it yet.
using Capabilities = uint32_t;

using TextResult = core::Result<std::string>;

class BrowserBackend {
 public:
  virtual ~BrowserBackend() = default;

  virtual TextResult navigate(const std::string& url, bool new_tab) = 0;
  virtual TextResult snapshot() = 0;
  virtual TextResult read() = 0;
  virtual TextResult click(const std::string& target) = 0;
  virtual TextResult fill(const std::string& target, const std::string& text) = 0;
  virtual TextResult type_text(const std::string& target, const std::string& text) = 0;
  virtual TextResult press(const std::string& keys) = 0;
  virtual TextResult scroll(const std::optional<std::string>& target, const std::optional<std::string>& direction,
                            std::optional<int64_t> amount) = 0;
  virtual TextResult eval_js(const std::string& code) = 0;
  virtual TextResult back() = 0;
  virtual TextResult forward() = 0;
  virtual TextResult reload() = 0;
  virtual TextResult close() = 0;
  virtual TextResult screenshot(const std::optional<std::string>& path) = 0;
  virtual TextResult dropdown_options(uint64_t index) = 0;
  virtual TextResult select_dropdown(uint64_t index, const std::string& text) = 0;
  virtual TextResult find_text(const std::string& text) = 0;
  virtual TextResult find_elements(const std::string& selector) = 0;
  virtual TextResult list_tabs() = 0;
  virtual core::Result<std::vector<BackendTab>> list_tabs_structured() = 0;
  virtual std::optional<BackendTab> active_page_info() = 0;
  virtual TextResult tab_new(const std::string& url) = 0;
  virtual TextResult tab_switch(const std::string& id) = 0;
  virtual TextResult tab_close(const std::string& id) = 0;
  virtual TextResult tab_read(const std::string& id) = 0;
  virtual TextResult close_active_tab() = 0;
  virtual core::Status show_window() = 0;
  virtual core::Status park_window() = 0;
  virtual std::string tab_context() = 0;
  // Immediate: never waits for page work.
  virtual std::string current_url() const = 0;
  virtual Capabilities capabilities() const = 0;
  // False once the engine's page has gone for good (its view was closed): the holder then
  // makes a new engine for the next operation.
  virtual bool alive() { return true; }
};

// Reads an element target as an index: white space trimmed, leading "[" then leading "@"
// removed, then the leading decimal digits; none when there are none or they overflow.
std::optional<uint64_t> resolve_target_index(std::string_view target);

// `text` as a double-quoted literal with backslash escapes for quotes, backslashes and
// control characters; other characters stay as they are.
std::string js_quoted(std::string_view text);

}  // namespace browser_agent::adapter
