// One automated browser driven over one DevTools connection: the client slot, the page
// targets kept current from the browser's target events, the active page, one DevTools
// session per attached target, the caches of the last page read and the downloads folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "dererir_ude/browser/keys.hpp"
#include "dererir_ude/cdp/client.hpp"
#include "dererir_ude/cdp/types.hpp"
#include "dererir_ude/dom/session_port.hpp"
#include "dererir_ude/dom/views.hpp"

namespace dererir_ude::browser::views {

struct TabInfo {
  std::string url;
  std::string title;
  std::string target_id;
  std::optional<std::string> parent_target_id;  // the tab list leaves it absent
};

// How large the page is and how much of it lies outside the viewport, in CSS pixels.
struct PageInfo {
  double device_pixel_ratio = 1.0;
  int32_t viewport_width = 0;
  int32_t viewport_height = 0;
  int32_t page_width = 0;
  int32_t page_height = 0;
  int32_t scroll_x = 0;
  int32_t scroll_y = 0;
  int32_t hidden_above = 0;
  int32_t hidden_below = 0;
  int32_t hidden_left = 0;
  int32_t hidden_right = 0;
};

// Everything a model sees of the browser in one read.
struct BrowserStateSummary {
  dom::views::SerializedDomState dom_state;
  std::string url;
  std::string title;
  std::vector<TabInfo> tabs;
  std::optional<std::string> screenshot;  // PNG of the viewport, standard Base64
  std::optional<PageInfo> page_info;
  int32_t hidden_above = 0;
  int32_t hidden_below = 0;
  bool is_pdf = false;
};

}  // namespace dererir_ude::browser::views

namespace dererir_ude::browser::session {

using BrowserError = dom::session_port::BrowserError;
using dom::session_port::BrowserProfileConfig;
using SelectorMap = std::map<uint64_t, std::shared_ptr<const dom::views::EnhancedDomTreeNode>>;

// The title shown for a tab: the title itself, else the URL of a "chrome://" page or the file
// name of a PDF, else empty.
std::string post_process_title(const std::string& title, const std::string& url);

// Whether two absolute URLs name the same host (both without a host counts as the same).
bool same_host(const std::string& a, const std::string& b);

// A top-left corner and extents in CSS-pixel viewport coordinates.
struct ElementRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// The centre of a rectangle clamped into a viewport; a viewport under one pixel clamps to 0.
std::pair<double, double> click_point(const ElementRect& r, int32_t viewport_width, int32_t viewport_height);

// True when the URL is taken for a PDF document.
bool is_pdf_url(const std::string& url);

class BrowserSession : public dom::session_port::BrowserSessionPort {
 public:
  // Adopts a connected client: follows the browser's targets and makes its first page target
  // active, creating a blank page when the browser shows none.
  static core::Result<std::shared_ptr<BrowserSession>> connect(std::shared_ptr<cdp::client::CdpClient> client,
                                                               BrowserProfileConfig profile = {},
                                                               std::filesystem::path downloads_dir = {});
  ~BrowserSession() override;
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  // The client without waiting: null when not connected or while the slot is being changed.
  std::shared_ptr<cdp::client::CdpClient> cdp() const;
  std::shared_ptr<cdp::client::CdpClient> cdp_client() const override;
  // Empties the client slot and stops following target events.
  void disconnect();

  std::optional<std::string> active_target() const override;
  void set_active_target(std::optional<std::string> target_id);
  core::Result<std::string> get_or_create_cdp_session(const std::optional<std::string>& target_id) override;
  // The target id with its DevTools session id; page events are enabled on a new session.
  core::Result<std::pair<std::string, std::string>> attach(const std::optional<std::string>& target_id);

  // "Runtime.evaluate" of the expression in the active page, by value, awaiting promises: the
  // reply's result object (an empty object when it has none). A throwing script is no failure.
  core::Result<core::json::Json> evaluate(const std::string& expression);
  // Runs the function with the node as `this` on the given DevTools session: the reply's result
  // (null when none). The node's handle is made in an object group of its own and released
  // afterwards, so calls leave nothing behind in the page.
  core::Result<core::json::Json> call_function_on(const std::string& session_id, int32_t backend_node_id,
                                                  const std::string& function_declaration, bool return_by_value);

  // The active page's URL from the target map; nothing when unknown or a lock is busy.
  std::optional<std::string> current_url_sync() const;
  // Page and tab targets, sorted by target id.
  std::vector<views::TabInfo> list_tabs() const;

  // Caches of the last page read; invalidation never waits and skips a busy cache.
  void store_capture(SelectorMap selector_map, std::shared_ptr<const dom::views::EnhancedDomTreeNode> root);
  std::optional<SelectorMap> cached_selector_map() const;
  std::shared_ptr<const dom::views::EnhancedDomTreeNode> cached_dom_tree() const;
  void invalidate_dom_cache();

  // Actions on the page. Each runs its DevTools commands one after another on the caller's
  // thread; the waits between input events go through the session's clock.
  using NodeRef = std::shared_ptr<const dom::views::EnhancedDomTreeNode>;
  NodeRef get_element_by_index(uint64_t index) const;
  // Where the node is on screen: content quads, else the box model, else the script's bounding
  // rectangle; nothing when none of them gives one.
  core::Result<std::optional<ElementRect>> get_element_coordinates(const std::string& session_id,
                                                                    int32_t backend_node_id);
  core::Result<core::json::Json> click_element(const NodeRef& node);
  core::Result<void> js_click(const std::string& session_id, int32_t backend_node_id);
  core::Result<std::string> save_as_pdf_impl(const std::string& file_name);
  core::Result<bool> check_occlusion(const std::string& session_id, int32_t backend_node_id, double x, double y);
  core::Result<void> cdp_mouse_click(const std::string& session_id, double x, double y);
  core::Result<void> click_coordinate(int32_t x, int32_t y);
  core::Result<void> touch_click_coordinate(int32_t x, int32_t y);
  core::Result<void> upload_file(const NodeRef& node, const std::vector<std::string>& paths);

  core::Result<void> dispatch_key(const std::string& session_id, const std::string& key, const std::string& code,
                                  int32_t windows_virtual_key_code, int32_t modifiers,
                                  std::optional<std::string> text);
  core::Result<void> send_keys(const std::string& keys);
  core::Result<std::optional<core::json::Json>> input_text(const NodeRef& node, const std::string& text, bool clear);

  core::Result<std::pair<int32_t, int32_t>> get_viewport_size(const std::string& session_id);
  core::Result<std::string> take_screenshot(bool beyond_viewport);
  core::Result<views::PageInfo> get_page_info();
  void remove_highlights();
  core::Result<views::BrowserStateSummary> get_browser_state_summary(bool include_screenshot);
  std::string get_current_page_title();
  std::optional<views::BrowserStateSummary> cached_summary() const;

  // The clock the pauses between input events wait on (the system clock unless set).
  void set_clock(std::shared_ptr<core::Clock> clock) { clock_ = std::move(clock); }

  std::string id() const override { return id_; }
  BrowserProfileConfig profile() const override { return profile_; }
  const std::filesystem::path& downloads_dir() const { return downloads_dir_; }
  std::vector<std::string> downloaded_files() const;
  void add_downloaded_file(std::string path);

 private:
  BrowserSession(std::shared_ptr<cdp::client::CdpClient> client, BrowserProfileConfig profile,
                 std::filesystem::path downloads_dir);
  void on_target_event(const cdp::client::CdpEvent& e);
  void pause(int ms) { clock_->sleep_for(std::chrono::milliseconds(ms)); }
  core::Result<void> type_chars(const std::shared_ptr<cdp::client::CdpClient>& client, const std::string& sid,
                                const std::string& text, int down_to_char_ms, int char_to_up_ms);
  core::Result<void> clear_text_field(const std::string& sid, int32_t backend_node_id);
  void trigger_framework_events(const std::string& sid, int32_t backend_node_id, const std::string& text);
  core::Result<std::optional<core::json::Json>> type_to_page(const std::string& sid, const std::string& text);
  core::Result<void> mouse_click_at(const std::shared_ptr<cdp::client::CdpClient>& client, const std::string& sid,
                                    double x, double y);
  void remember_target(const core::json::Json& info);

  mutable std::shared_mutex client_mu_;
  std::shared_ptr<cdp::client::CdpClient> client_;
  mutable std::mutex targets_mu_;
  std::map<std::string, cdp::types::TargetInfo> targets_;
  mutable std::mutex active_mu_;
  std::optional<std::string> active_;
  mutable std::mutex sessions_mu_;
  std::map<std::string, std::string> sessions_;
  mutable std::mutex selector_mu_;
  std::optional<SelectorMap> selector_map_;
  mutable std::mutex tree_mu_;
  std::shared_ptr<const dom::views::EnhancedDomTreeNode> dom_tree_;
  mutable std::mutex summary_mu_;
  std::optional<views::BrowserStateSummary> summary_;
  std::shared_ptr<core::Clock> clock_ = core::system_clock();
  mutable std::mutex downloads_mu_;
  std::vector<std::string> downloaded_;
  std::string id_;
  BrowserProfileConfig profile_;
  std::filesystem::path downloads_dir_;
  std::atomic<uint64_t> next_group_{1};
  std::jthread events_;
};

}  // namespace dererir_ude::browser::session
