// The agent's browser on the real webview engine under a private Xvfb display: what the
// snapshot shows the model (no password values, a mark where it was cut, no index for
// covered elements), a page that cannot answer, and an engine that comes back after its
// page was closed.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/tabs/tabs.hpp"
#include "app_state/app_state.hpp"
#include "browser_agent/adapter.hpp"
#include "core/tempfile.hpp"
#include "desktop/engine_host.hpp"
#include "guard/guard.hpp"
#include "page_server.hpp"
#include "tools/tools.hpp"
#include "webview_runtime.hpp"

namespace {

using browser_agent::adapter::TauriWebviewBackend;
using core::json::Json;

std::string many_items() {
  std::string page = "<title>Many</title><body><ul>";
  for (int i = 0; i < 5000; ++i) page += "<li>item " + std::to_string(i) + "</li>";
  return page + "</ul></body>";
}

const char* kLogin = R"(<title>Login</title><body><form>
<input id="user" value="alice">
<input id="pw" type="password" value="secret123" placeholder="Your password">
<input id="pw2" type="PASSWORD" value="hunter2">
<textarea id="note">plain note</textarea>
<label style="position:relative;display:inline-block"><input type="checkbox" id="keep">
  <span style="position:absolute;left:0;top:0;width:40px;height:40px"></span></label>
</form></body>)";

const char* kModal = R"(<title>Modal</title><body style="margin:0">
<button id="behind1" onclick="document.title='behind'">Behind one</button>
<button id="behind2">Behind two</button>
<div style="height:3000px"></div>
<button id="below">Far below</button>
<div id="modal" style="position:fixed;left:0;top:0;width:100vw;height:60vh;background:#fff;z-index:10">
  <button id="close" onclick="window.closedClicks = (window.closedClicks || 0) + 1">Close dialog</button></div>
<div style="position:fixed;left:0;top:60vh;width:100vw;height:40vh;background:#000;z-index:10"></div>
</body>)";

class BrowserLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = webview_runtime::start(session_)) {
      skip_ = *why;
      return;
    }
    data_ = new core::TempDir(*core::TempDir::create("tolvane-limits"));
    server_ = new PageServer({{"/small", "<title>Small</title><body><h1>Hi</h1><a href=\"/x\">Link</a></body>"},
                              {"/login", kLogin},
                              {"/many", many_items()},
                              {"/modal", kModal},
                              {"/busy", "<title>Busy</title><body><p>busy</p><script>"
                                        "const end = Date.now() + 60000; while (Date.now() < end) {}</script></body>"}});
  }
  static void TearDownTestSuite() {
    delete server_;
    desktop::stop_embedded_ui_runtime();
    delete data_;
    session_.reset();
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(browser_agent::adapter::app_handle()) << "the UI runtime did not start";
  }
  static std::shared_ptr<TauriWebviewBackend> at(const std::string& path) {
    return webview_runtime::shown_engine_at(data_->path(), server_->url(path));
  }
  static std::string text(const browser_agent::adapter::TextResult& r) { return r ? *r : "ERROR: " + r.error().message; }

  static inline std::optional<testing_support::DesktopSession> session_;
  static inline std::string skip_;
  static inline core::TempDir* data_ = nullptr;
  static inline PageServer* server_ = nullptr;
};

TEST_F(BrowserLimits, PasswordValuesNeverReachTheSnapshot) {
  auto e = at("/login");
  ASSERT_TRUE(e);
  ASSERT_EQ(text(e->fill("css:#pw2", "typed-secret")), "Filled element at selector \"#pw2\" with \"typed-secret\"");
  const std::string snap = text(e->snapshot());
  for (const char* secret : {"secret123", "hunter2", "typed-secret"})
    EXPECT_EQ(snap.find(secret), std::string::npos) << secret << "\n" << snap;
  // Other fields still show what they hold; a password field shows its placeholder.
  EXPECT_NE(snap.find("<input role=\"textbox\"> \"alice\""), std::string::npos) << snap;
  EXPECT_NE(snap.find("<input role=\"textbox\"> \"Your password\""), std::string::npos) << snap;
  EXPECT_NE(snap.find("<textarea role=\"textbox\"> \"plain note\""), std::string::npos) << snap;
  // A control covered by its own label is still reachable: the label passes the click on.
  EXPECT_NE(snap.find("]<input role=\"checkbox\">"), std::string::npos) << snap;
  // Nor does the raw capture carry them (its attributes included).
  auto raw = e->call_bridge("tree_snapshot", Json::object());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->dump().find("secret123"), std::string::npos);
}

TEST_F(BrowserLimits, ACutSnapshotSaysSoAndHowToReachTheRest) {
  auto e = at("/many");
  ASSERT_TRUE(e);
  const std::string snap = text(e->snapshot());
  const std::string mark = "[… snapshot cut at 384 elements; about ";
  const size_t at_mark = snap.rfind(mark);
  ASSERT_NE(at_mark, std::string::npos) << snap.substr(snap.size() - 300);
  EXPECT_TRUE(snap.ends_with(" more elements of the page are not listed — scroll (browser scroll) and snapshot again, "
                             "or search with find_text / find_elements to reach them]\n"))
      << snap.substr(at_mark);
  EXPECT_GT(std::stoul(snap.substr(at_mark + mark.size())), 4000u);
  // A whole page has no such line.
  auto small = at("/small");
  ASSERT_TRUE(small);
  EXPECT_EQ(text(small->snapshot()).find("snapshot cut"), std::string::npos);
}

TEST_F(BrowserLimits, CoveredElementsGetNoIndex) {
  auto e = at("/modal");
  ASSERT_TRUE(e);
  const std::string snap = text(e->snapshot());
  // The dialog's button and the button out of view keep an index; the buttons under the
  // dialog do not.
  EXPECT_NE(snap.find("]<button role=\"button\"> \"Close dialog\""), std::string::npos) << snap;
  EXPECT_NE(snap.find("]<button role=\"button\"> \"Far below\""), std::string::npos) << snap;
  EXPECT_EQ(snap.find("]<button role=\"button\"> \"Behind"), std::string::npos) << snap;
  // So every index a click can use reaches what the user would reach.
  for (int i = 1; i <= 6; ++i) (void)e->click("[" + std::to_string(i) + "]");
  EXPECT_EQ(text(e->eval_js("[document.title, window.closedClicks]")), "JS result: [\"Modal\",1]");
}

TEST_F(BrowserLimits, APageThatCannotAnswerIsCutShortAndReset) {
  auto e = at("/small");
  ASSERT_TRUE(e);
  const auto start = std::chrono::steady_clock::now();
  const std::string busy = text(e->navigate(server_->url("/busy"), false));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(busy.starts_with("ERROR: ")) << busy;
  EXPECT_NE(busy.find("it was stopped and the browser now shows a blank page"), std::string::npos) << busy;
  EXPECT_LT(took, std::chrono::seconds(25));
  // The next page starts clean and quickly.
  const auto again = std::chrono::steady_clock::now();
  const std::string next = text(e->navigate(server_->url("/small"), false));
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(6));
  EXPECT_TRUE(next.starts_with("URL: " + server_->url("/small") + "\nTitle: Small\n")) << next;
}

// The agent's road: the browser tool over the process's engine slot, and the tab endpoint's
// close.
TEST_F(BrowserLimits, AClosedEngineComesBackAndAnUnknownTabCloseChangesNothing) {
  auto app = app_state::AppState::new_in_dir(data_->path() / "app");
  tools::Tools t(tools::ToolContext{}, nullptr, app, "s1", "m1");
  const std::string url = server_->url("/small");
  EXPECT_NE(t.browser_open(url, false).find("Title: Small"), std::string::npos);
  EXPECT_TRUE(t.browser_close().starts_with("Closed the browser engine"));
  EXPECT_NE(t.browser_open(url, false).find("Title: Small"), std::string::npos) << "a new engine after close";

  // Closing a web tab that does not exist leaves the engine and its page alone.
  api::tabs::remove_app_tab(*app, "web-nope");
  EXPECT_NE(t.browser_snapshot().find("Title: Small"), std::string::npos);
  EXPECT_TRUE(t.browser_tab_close("web-nope").starts_with("No tab with id nope"));
  EXPECT_NE(t.browser_snapshot().find("Title: Small"), std::string::npos);

  // Closing the engine's own tab closes it; the next action has an engine again.
  api::tabs::remove_app_tab(*app, "web-abrw");
  const std::string after = t.browser_snapshot();
  EXPECT_EQ(after.find("the webview is closed"), std::string::npos) << after;
  EXPECT_NE(t.browser_open(url, false).find("Title: Small"), std::string::npos);
}

// Under deny the page's own navigations are judged where they would connect, as web_fetch
// is: a redirect or a link into the manager's API is refused and said so, the page stays;
// under allow the same redirect goes through.
TEST_F(BrowserLimits, UnderDenyRedirectsAndLinksNeverReachTheManagersPort) {
  using Pages = std::map<std::string, std::string>;
  PageServer manager(Pages{{"/secret", "<title>Manager API</title><body>every conversation</body>"}});
  PageServer site(Pages{{"/redir", "Location: " + manager.url("/secret") + "\n"},
                   {"/jump", "<title>Jump</title><body><a id=\"go\" href=\"" + manager.url("/secret") +
                                 "\">go</a></body>"}});
  auto app = app_state::AppState::new_in_dir(data_->path() / "gated");
  app->server_base_url.set("http://127.0.0.1:" + std::to_string(manager.port()));
  tools::Tools t(tools::ToolContext{}, nullptr, app, "s2", "m2");
  t.policy = guard::Policy::Deny;
  // The gate judges off the event loop, so its word may come just after the operation's.
  auto refusals = [&] {
    std::string said;
    for (int i = 0; i < 100 && said.empty(); ++i) {
      said = t.with_navigation_refusals("");
      if (said.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return said;
  };
  const std::string opened = t.with_navigation_refusals(t.browser_open(site.url("/redir"), false));
  const std::string said = opened.find("⛔") != std::string::npos ? opened : refusals();
  EXPECT_NE(said.find("⛔ the guard refused"), std::string::npos) << said;
  EXPECT_NE(said.find(manager.url("/secret")), std::string::npos) << said;
  EXPECT_EQ(t.browser_snapshot().find("Manager API"), std::string::npos);

  EXPECT_NE(t.browser_open(site.url("/jump"), false).find("Title: Jump"), std::string::npos);
  const std::string clicked = t.browser_click("1");
  EXPECT_NE(refusals().find(manager.url("/secret")), std::string::npos) << clicked << "\n" << t.browser_snapshot();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(t.browser_snapshot().find("Title: Jump"), std::string::npos);

  t.policy = guard::Policy::Allow;
  std::string allowed = t.browser_open(site.url("/redir"), false);
  for (int i = 0; i < 50 && allowed.find("Manager API") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    allowed = t.browser_snapshot();
  }
  EXPECT_NE(allowed.find("Manager API"), std::string::npos) << allowed;
  EXPECT_EQ(t.with_navigation_refusals(""), "");
}

}  // namespace
