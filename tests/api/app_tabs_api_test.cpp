// The application tab endpoints in a real server over a temporary data directory, with a
// scripted browser engine in the engine slot and a stand-in desktop that builds plain window
// objects, so that docked and undocked tabs can both be met. The same close and activate
// table runs under /api/tabs and under a session's path.
#include <gtest/gtest.h>

#include <chrono>

#include "../browser/scripted_engine.hpp"
#include "app_windows/app_windows.hpp"
#include "browser/app_tabs.hpp"
#include "browser_agent/adapter.hpp"
#include "session_fixture.hpp"

namespace {

using core::json::Json;
namespace fs = std::filesystem;

// An empty visibility stands for a window that no longer exists, which is how the window registry
// learns that one has gone. Setting alive to false therefore imitates a window closed from
// outside.
struct FakeWindow : app_windows::WindowHandle {
  bool alive = true;
  // Counts the calls, so a test can tell an existing window brought forward from a new one being
  // built.
  int shown = 0;
  std::optional<bool> is_visible() override { return alive ? std::optional<bool>(true) : std::nullopt; }
  void show() override { ++shown; }
  void request_close() override { alive = false; }
};

// Keeps its own reference to each window it builds, so a test can inspect or close one even after
// the application has let go of it.
struct FakeDesktop : app_windows::AppHandle {
  std::map<std::string, std::shared_ptr<FakeWindow>> built;  // by label
  std::vector<std::string> addresses;
  core::Result<std::shared_ptr<app_windows::WindowHandle>> build_tab_window(const std::string& tab_id,
                                                                          const std::string& address,
                                                                          const std::string&) override {
    auto w = std::make_shared<FakeWindow>();
    built["apptab-" + tab_id] = w;
    addresses.push_back(address);
    return std::shared_ptr<app_windows::WindowHandle>(w);
  }
  std::string tab_address(const std::string& path) const override { return "tolvane://localhost" + path; }
};

// Tests put the tab list into a known state with seed, send a request, and then compare the reply,
// the events from drain, the state in memory and the saved file. The desktop and the engine are
// added only where a test needs them, because a server without a desktop is one of the cases.
class AppTabsApi : public session_tests::SessionApiTest {
 protected:
  void SetUp() override {
    SessionApiTest::SetUp();
    // A subscriber sees only what is published after it joins, so this has to happen before a test
    // sends its first request.
    events_.emplace(app_->bus().subscribe_global());
  }
  // Gathers the tab events published so far as "type id" strings, and returns once the bus has
  // been quiet for 100 milliseconds.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    auto clock = core::system_clock();
    for (;;) {
      // The deadline is set anew for each event, so a long series is read to its end. An empty
      // result always costs the full wait.
      auto r = events_->recv_until(*clock, clock->now() + std::chrono::milliseconds(100));
      if (r.kind != core::BroadcastRecv<events::Event>::Kind::Value) break;
      if (!r.value->type.starts_with("apptab.")) continue;
      const Json& p = r.value->properties;
      // Some events carry only tab_id and others the whole tab, so the id is taken from whichever
      // is there.
      out.push_back(r.value->type + " " + (p.contains("tab_id") ? p["tab_id"].get<std::string>() : p["tab"]["id"].get<std::string>()));
    }
    return out;
  }
  static browser::Tab doc(const std::string& id) {
    browser::Tab t;
    t.id = id;
    t.title = "T" + id;
    t.app = "document";
    t.kind = "markdown";
    t.status = "ready";
    return t;
  }
  // Sets the list directly, without any endpoint, so no request publishes events or saves along
  // the way. The active id is not checked against the tabs, which lets a test start from a stale
  // one.
  void seed(std::vector<std::string> ids, std::optional<std::string> active) {
    browser::AppTabs l;
    for (const auto& id : ids) l.tabs.push_back(doc(id));
    l.active = std::move(active);
    app_->app_tabs.set(l);
    // With the file gone, saved() tells whether the request that follows wrote the list.
    fs::remove(dir() / "config" / "app-tabs.json");
  }
  void with_desktop() {
    desktop_ = std::make_shared<FakeDesktop>();
    app_->app_windows->register_app(desktop_);
  }
  void with_engine() {
    engine_ = std::make_shared<testing_support::ScriptedEngine>();
    app_->browser_engine.set(std::make_shared<browser_agent::adapter::TauriBrowserAdapter>(
        browser_agent::adapter::TauriBrowserAdapter{engine_, true}));
  }
  bool saved() const { return fs::exists(dir() / "config" / "app-tabs.json"); }

  std::optional<core::BroadcastReceiver<events::Event>> events_;
  std::shared_ptr<FakeDesktop> desktop_;
  std::shared_ptr<testing_support::ScriptedEngine> engine_;
};

// Each row seeds the tabs, undocks some of them, sends one close or activate request and checks
// all its effects. The rows run under both path prefixes, and the session in the second does not
// exist, so the tab routes must not depend on it.
TEST_F(AppTabsApi, CloseAndActivateUnderBothPaths) {
  with_desktop();
  with_engine();
  struct Case {
    const char* name;
    std::vector<std::string> tabs;
    std::optional<std::string> active;
    // Tabs given a window before the request is sent.
    std::vector<std::string> undocked;
    std::string method, tab;
    long status;
    std::vector<std::string> events;
    std::optional<std::string> active_after;
    // Whether the request must write app-tabs.json.
    bool saves;
  };
  // Closing B out of A, B, C makes C active, but apptab.activated is published only while C is
  // docked. An unknown id closes without error: nothing is saved, and if active still names that
  // id, it is announced again. Activating an unknown id is refused with 404.
  const Case cases[] = {
      {"close the active tab", {"A", "B", "C"}, "B", {}, "DELETE", "B", 200, {"apptab.closed B", "apptab.activated C"}, "C", true},
      {"close the active tab; the next tab is undocked", {"A", "B", "C"}, "B", {"C"}, "DELETE", "B", 200,
       {"apptab.closed B"}, "C", true},
      {"close the only tab", {"A"}, "A", {}, "DELETE", "A", 200, {"apptab.closed A"}, std::nullopt, true},
      {"close another tab", {"A", "B"}, "A", {"B"}, "DELETE", "B", 200, {"apptab.closed B"}, "A", true},
      {"close an unknown id that active still names", {"A"}, "ghost", {}, "DELETE", "ghost", 200,
       {"apptab.activated ghost"}, "ghost", false},
      {"web-7 not in the list", {"A"}, "A", {}, "DELETE", "web-7", 200, {}, "A", false},
      {"activate an unknown id", {"A"}, "A", {}, "POST", "nope", 404, {}, "A", false},
      {"activate the active tab", {"A"}, "A", {}, "POST", "A", 200, {"apptab.activated A"}, "A", true},
      {"activate an undocked tab keeps its window", {"A", "B"}, "A", {"B"}, "POST", "B", 200, {"apptab.activated B"}, "B", true},
  };
  for (const std::string prefix : {"/api/tabs/", "/api/sessions/no-such-session/tabs/"}) {
    for (const auto& c : cases) {
      seed(c.tabs, c.active);
      // Opened on the registry and not through the undock endpoint, which would clear the active
      // tab when it is the one undocked.
      for (const auto& id : c.undocked) ASSERT_TRUE(app_->app_windows->open_window(id, "T" + id).ok());
      engine_->calls.clear();
      // Throws away events left from the previous row or from the setup, so the later drain holds
      // only those of this request.
      drain();
      auto r = call(c.method, prefix + c.tab + (c.method == "POST" ? "/activate" : ""));
      const std::string where = prefix + ": " + c.name;
      EXPECT_EQ(r.status, c.status) << where << " " << r.body;
      EXPECT_EQ(r.body, c.status == 200 ? R"({"ok":true})" : R"({"error":"Tab not found"})") << where;
      EXPECT_EQ(drain(), c.events) << where;
      EXPECT_EQ(app_->app_tabs_snapshot().active, c.active_after) << where;
      EXPECT_EQ(saved(), c.saves) << where;
      // A web- id goes to the browser engine by its number, web-7 as tab 7, even though the list
      // has no such tab. Document tabs must not reach the engine.
      EXPECT_EQ(engine_->seen(), c.tab == "web-7" ? std::vector<std::string>{"tab_close 7"} : std::vector<std::string>{})
          << where;
      for (const auto& id : c.undocked) {
        // Closing a tab also closes its own window. Windows of other tabs have to survive.
        bool closed_here = c.method == "DELETE" && c.tab == id;
        EXPECT_EQ(app_->app_windows->has_window(id), !closed_here) << where;
        // All rows share one server, so a window left open here would make its tab count as
        // undocked in the next row.
        app_->app_windows->close_window(id);
      }
    }
  }
}

TEST_F(AppTabsApi, ListingsShowPlacementsAndTheSessionRecord) {
  auto empty = get("/api/tabs");
  EXPECT_EQ(empty.body, R"({"tabs":[],"active":null,"placements":{}})");
  // The session path answers for an id that does not exist and leaves out the placements.
  EXPECT_EQ(get("/api/sessions/x/tabs").body, R"({"tabs":[],"active":null})");
  with_desktop();
  seed({"A", "B"}, "A");
  ASSERT_TRUE(app_->app_windows->open_window("B", "TB").ok());
  auto listed = get("/api/tabs").json;
  EXPECT_EQ(listed["placements"], (Json{{"A", "strip"}, {"B", "window"}}));
  // Guards the number of fields in a tab's JSON, so adding or dropping one has to be a deliberate
  // change here too.
  EXPECT_EQ(listed["tabs"][0].size(), 13u);
  // A window closed by other means is noticed at the next listing.
  desktop_->built["apptab-B"]->alive = false;
  EXPECT_EQ(get("/api/tabs").json["placements"]["B"], "strip");
  std::string sid = make_session();
  auto session = get("/api/sessions/" + sid).json;
  // The session was made after the tabs and still shows both, because the list belongs to the
  // application and not to a session.
  EXPECT_EQ(session["tabs"].size(), 2u);
  EXPECT_EQ(session["active_tab"], "A");
}

TEST_F(AppTabsApi, UndockAndDock) {
  seed({"A", "B", "web-1"}, "A");
  // Without a desktop: the desktop-only text, and the shown tab cleared all the same.
  auto r = call("POST", "/api/tabs/A/undock");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json["error"],
            "Standalone windows are only available in the desktop app (start tolvane normally, not in web mode).");
  EXPECT_EQ(app_->app_tabs_snapshot().active, std::nullopt);
  // The cleared tab must also reach the saved file, or a restart would bring it back.
  EXPECT_EQ(browser::load_app_tabs(dir()).active, std::nullopt);
  // A failed undock publishes nothing, although it has changed the active tab.
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(call("POST", "/api/tabs/web-1/undock").json["error"], "Live browser tabs stay in the sidebar");
  EXPECT_EQ(call("POST", "/api/tabs/zz/undock").status, 404);

  with_desktop();
  // The failed undock above cleared the active tab, so B is set again to show that a successful
  // one clears it as well.
  app_->app_tabs.with([](auto& l) { l.active = "B"; });
  EXPECT_EQ(call("POST", "/api/tabs/B/undock").status, 200);
  ASSERT_EQ(desktop_->built.count("apptab-B"), 1u);
  EXPECT_EQ(desktop_->addresses.back(), "tolvane://localhost/window/B");
  EXPECT_EQ(get("/api/tabs").json["placements"]["B"], "window");
  EXPECT_EQ(app_->app_tabs_snapshot().active, std::nullopt);
  // Again: the same window is shown, not a second one.
  EXPECT_EQ(call("POST", "/api/tabs/B/undock").status, 200);
  EXPECT_EQ(desktop_->addresses.size(), 1u);
  EXPECT_EQ(desktop_->built["apptab-B"]->shown, 1);
  EXPECT_EQ(call("POST", "/api/tabs/B/dock").status, 200);
  EXPECT_FALSE(desktop_->built["apptab-B"]->alive);
  EXPECT_EQ(get("/api/tabs").json["placements"]["B"], "strip");
  // Docking brings the tab back into the strip and also makes it the shown one.
  EXPECT_EQ(app_->app_tabs_snapshot().active, "B");
  // Unlike undock, which answers 404 for this id, dock accepts an unknown tab and publishes its
  // event.
  EXPECT_EQ(call("POST", "/api/tabs/zz/dock").status, 200);
  // Holds everything since the last drain. The second undock only showed the window again but is
  // still announced.
  EXPECT_EQ(drain(), (std::vector<std::string>{"apptab.undocked B", "apptab.undocked B", "apptab.docked B",
                                               "apptab.docked zz"}));
}

// A new tab takes the focus when the body asks for it, when it is a browser tab, or when no docked
// tab is being shown. The last covers an undocked active tab, no active tab, and an id that is no
// longer in the list. Otherwise the user keeps the tab they are looking at.
TEST_F(AppTabsApi, OpeningDecidesFocusByWhereTheShownTabIs) {
  with_desktop();
  testing_support::write_file(dir() / "n.md", "# n");
  const Json doc_body{{"app", "document"}, {"path", (dir() / "n.md").string()}};
  struct Case {
    const char* name;
    std::optional<std::string> active;
    bool undock_active;
    Json body;
    bool focus;
  };
  const Case cases[] = {
      {"docked shown tab", "A", false, doc_body, false},
      {"docked shown tab, focus asked", "A", false, Json{{"app", "document"}, {"path", (dir() / "n.md").string()}, {"focus", true}}, true},
      {"undocked shown tab", "A", true, doc_body, true},
      {"nothing shown", std::nullopt, false, doc_body, true},
      {"stale shown id", "gone", false, doc_body, true},
      {"browser app", "A", false, Json{{"app", "browser"}, {"kind", "text"}, {"url", "u"}}, true},
  };
  for (const auto& c : cases) {
    // Seeding again drops the tab the previous row opened, so the same document counts as new each
    // time.
    seed({"A"}, c.active);
    if (c.undock_active) ASSERT_TRUE(app_->app_windows->open_window("A", "TA").ok());
    drain();
    auto r = call("POST", "/api/tabs", c.body);
    ASSERT_EQ(r.status, 200) << c.name << " " << r.body;
    EXPECT_EQ(r.json["is_new"], true) << c.name;
    const std::string id = r.json["tab"]["id"];
    // Taking the focus publishes no apptab.activated; the opened event is the only one.
    EXPECT_EQ(drain(), std::vector<std::string>{"apptab.opened " + id}) << c.name;
    EXPECT_EQ(app_->app_tabs_snapshot().active == id, c.focus) << c.name;
    // The file must hold the seeded A and the new tab.
    EXPECT_EQ(browser::load_app_tabs(dir()).tabs.size(), 2u) << c.name;
    // Without this, A would still count as undocked in the rows after the one that gave it a
    // window.
    app_->app_windows->close_window("A");
  }
  // Refusals of the framework and of the document reader.
  EXPECT_EQ(call("POST", "/api/tabs", Json{{"app", "document"}}).json["error"], "Document not found: ");
  // A value of the wrong type is refused before any tab is opened, and a null url counts as one.
  EXPECT_EQ(call("POST", "/api/tabs", Json{{"focus", "yes"}}).status, 422);
  EXPECT_EQ(call("POST", "/api/tabs", Json{{"url", nullptr}}).status, 422);
  // The content type is refused on its own account, with no body sent at all.
  EXPECT_EQ(call("POST", "/api/tabs", std::nullopt, "text/plain").status, 415);
}

}  // namespace
