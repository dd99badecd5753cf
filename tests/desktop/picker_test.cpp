// The element picker end to end: the desktop's "browser_pick_start"/"browser_pick_stop"
// commands over the real WebKitGTK engine on a private Xvfb display, a loopback fixture page,
// pointer input from xdotool, and the application events recorded at the desktop's sink.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "browser_agent/adapter/picker.hpp"
#include "browser_agent/adapter/webview_backend.hpp"
#include "core/tempfile.hpp"
#include "desktop/commands.hpp"
#include "desktop/engine_host.hpp"
#include "desktop_session.hpp"
#include "page_server.hpp"
#include "webview_runtime.hpp"

namespace {

using browser_agent::adapter::TauriWebviewBackend;
using core::json::Json;
using namespace std::chrono_literals;

const std::string kLongText = [] {
  std::string t;
  for (int i = 0; t.size() < 200; ++i) t += "word" + std::to_string(i) + " ";
  return t;
}();

const std::string kPage = "<!doctype html><html><head><title>Pick</title></head><body style=\"margin:0\">"
                          "<button id=\"target\" class=\"c1 c2 c3 c4 c5 c6 c7 c8 c9 c10\" style=\"position:absolute;"
                          "left:20px;top:30px;width:300px;height:100px\">" + kLongText + "</button></body></html>";

class Recorder {
 public:
  desktop::EventSink sink() {
    return [this](const std::string& name, const Json& payload) {
      std::lock_guard g(mu_);
      got_.emplace_back(name, payload);
    };
  }
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard g(mu_);
    return got_;
  }
  // Waits up to `limit` for `n` events in all.
  bool wait_for(size_t n, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (events().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return events().size() >= n;
  }
  void clear() {
    std::lock_guard g(mu_);
    got_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> got_;
};

class ElementPicker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = webview_runtime::start(session_)) {
      skip_ = *why;
      return;
    }
    data_ = new core::TempDir(*core::TempDir::create("tolvane-picker"));
    server_ = new PageServer({{"/pick", kPage}, {"/other", "<title>Other</title><body>other</body>"}});
  }
  static void TearDownTestSuite() {
    for (int i = 0; i < 300 && browser_agent::adapter::running_pick_pollers() > 0; ++i) std::this_thread::sleep_for(10ms);
    delete server_;
    desktop::stop_embedded_ui_runtime();
    delete data_;
    session_.reset();
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(browser_agent::adapter::app_handle()) << "the UI runtime did not start";
    svc_ = desktop::unavailable_services();
    desktop::add_browser_services(svc_, recorder_.sink());
  }

  core::Result<Json> call(const std::string& name) {
    std::optional<core::Result<Json>> got;
    bool handled = desktop::dispatch_command(name, Json::object(), [&](core::Result<Json> r) { got.emplace(std::move(r)); },
                                             svc_);
    if (!handled || !got) return core::fail("no answer");
    return std::move(*got);
  }

  // The engine in its own shown window at the fixture page, with a snapshot taken so that
  // the button has an element number.
  std::shared_ptr<TauriWebviewBackend> page_engine() {
    return webview_runtime::shown_engine_at(data_->path(), server_->url("/pick"));
  }

  // Clicks the window-relative point through the X server, as a user's pointer would.
  void click_at(int x, int y) {
    auto found = session_->run({"xdotool", "search", "--onlyvisible", "--name", "TolVane Browser"});
    ASSERT_TRUE(found.status.success()) << found.err;
    std::string id = found.out.substr(0, found.out.find('\n'));
    auto clicked = session_->run({"xdotool", "mousemove", "--window", id, std::to_string(x), std::to_string(y), "click", "1"});
    ASSERT_TRUE(clicked.status.success()) << clicked.err;
  }

  // The page's pick state once it has settled (the host stops a finished pick).
  Json settled_pick_state(TauriWebviewBackend& e) {
    Json last;
    for (int i = 0; i < 100; ++i) {
      auto r = e.call_bridge("pick_result", Json::object());
      if (r) last = *r;
      if (r && !r->value("active", true) && r->contains("result") && r->at("result").is_null()) break;
      std::this_thread::sleep_for(20ms);
    }
    return last;
  }

  static inline std::optional<testing_support::DesktopSession> session_;
  static inline std::string skip_;
  static inline core::TempDir* data_ = nullptr;
  static inline PageServer* server_ = nullptr;
  desktop::CommandServices svc_;
  Recorder recorder_;
};

const Json kCancelled = Json{{"cancelled", true}};

TEST_F(ElementPicker, Table) {
  // Before any page the engine's webview does not exist.
  auto early = call("browser_pick_start");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "Browser is not running — open a page first");
  auto early_stop = call("browser_pick_stop");
  ASSERT_FALSE(early_stop);
  EXPECT_EQ(early_stop.error().message, "Browser is not running — open a page first");

  auto e = page_engine();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->snapshot());
  const std::string url = server_->url("/pick");

  {  // A click within the first 300 ms: one event with the element's record, then the pick stops.
    SCOPED_TRACE("click");
    recorder_.clear();
    ASSERT_TRUE(call("browser_pick_start"));
    click_at(120, 60);
    ASSERT_TRUE(recorder_.wait_for(1, 3s));
    std::this_thread::sleep_for(700ms);
    auto got = recorder_.events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "browser://element-picked");
    const Json& p = got[0].second;
    EXPECT_EQ(p.value("tag", ""), "button");
    EXPECT_EQ(p.value("id", ""), "target");
    EXPECT_EQ(p.at("classes"), Json::array({"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8"}));
    // The element's text with white space collapsed, cut at 120 characters.
    EXPECT_EQ(p.value("text", ""), kLongText.substr(0, 120));
    EXPECT_EQ(p.value("selector", ""), "button#target");
    EXPECT_EQ(p.at("index"), Json(1));
    EXPECT_EQ(p.at("rect"), (Json{{"x", 20}, {"y", 30}, {"width", 300}, {"height", 100}}));
    EXPECT_EQ(p.value("url", ""), url);
    Json state = settled_pick_state(*e);
    EXPECT_EQ(state, (Json{{"active", false}, {"result", nullptr}}));
  }
  {  // Escape in the page: the page's own cancellation object, then the pick stops.
    SCOPED_TRACE("escape");
    recorder_.clear();
    ASSERT_TRUE(call("browser_pick_start"));
    ASSERT_TRUE(e->eval_js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true, "
                           "cancelable: true}))"));
    ASSERT_TRUE(recorder_.wait_for(1, 3s));
    std::this_thread::sleep_for(700ms);
    auto got = recorder_.events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, kCancelled);
    EXPECT_EQ(settled_pick_state(*e), (Json{{"active", false}, {"result", nullptr}}));
  }
  {  // "browser_pick_stop" answers at once; four inactive polls later the watcher cancels.
    SCOPED_TRACE("stop");
    recorder_.clear();
    ASSERT_TRUE(call("browser_pick_start"));
    std::this_thread::sleep_for(400ms);
    auto before = std::chrono::steady_clock::now();
    auto stopped = call("browser_pick_stop");
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->is_null());
    ASSERT_TRUE(recorder_.wait_for(1, 4s));
    auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 900ms);
    EXPECT_LE(took, 3000ms);
    EXPECT_EQ(recorder_.events()[0].second, kCancelled);
  }
  {  // A navigation during the pick: the new document has no pick, so the same cancellation.
    SCOPED_TRACE("navigation");
    recorder_.clear();
    ASSERT_TRUE(call("browser_pick_start"));
    ASSERT_TRUE(e->navigate(server_->url("/other"), false));
    ASSERT_TRUE(recorder_.wait_for(1, 4s));
    std::this_thread::sleep_for(700ms);
    auto got = recorder_.events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, kCancelled);
    ASSERT_TRUE(e->navigate(url, false));
  }
  {  // Three inactive polls, then active ones again: the miss count starts over, no event.
    SCOPED_TRACE("three inactive polls");
    recorder_.clear();
    ASSERT_TRUE(call("browser_pick_start"));
    ASSERT_TRUE(e->eval_js(
        "(() => { const real = window.__zelm_ab2; let left = 3; window.__zelm_ab2 = {actions: real.actions, "
        "run(a, x) { if (a === 'pick_result' && left > 0) { left--; window.inactiveSeen = 3 - left; return "
        "Promise.resolve({active: false, result: null}); } return real.run(a, x); }}; return true; })()"));
    std::this_thread::sleep_for(2500ms);
    auto seen = e->eval_js("window.inactiveSeen");
    EXPECT_EQ(seen ? *seen : seen.error().message, "JS result: 3");
    EXPECT_TRUE(recorder_.events().empty());
    click_at(120, 60);
    ASSERT_TRUE(recorder_.wait_for(1, 3s));
    EXPECT_EQ(recorder_.events()[0].second.value("id", ""), "target");
    ASSERT_TRUE(e->navigate(url, false));
  }
  {  // Two starts, then one click: one event (the second start ends the first watcher).
    SCOPED_TRACE("start twice");
    recorder_.clear();
    ASSERT_TRUE(call("browser_pick_start"));
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(call("browser_pick_start"));
    std::this_thread::sleep_for(100ms);
    click_at(120, 60);
    ASSERT_TRUE(recorder_.wait_for(1, 3s));
    std::this_thread::sleep_for(1500ms);
    auto got = recorder_.events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second.value("id", ""), "target");
  }
  for (int i = 0; i < 300 && browser_agent::adapter::running_pick_pollers() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(browser_agent::adapter::running_pick_pollers(), 0u);
}

}  // namespace
