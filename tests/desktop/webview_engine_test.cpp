// The webview browser engine on a real WebKitGTK under a private Xvfb display, driven from
// the embedded UI runtime's thread as in the headless manager, against loopback pages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <thread>

#include "browser_agent/adapter/placement.hpp"
#include "browser_agent/adapter/webview_backend.hpp"
#include "core/tempfile.hpp"
#include "desktop/commands.hpp"
#include "desktop_session.hpp"
#include "desktop/engine_host.hpp"
#include "desktop/main_thread.hpp"
#include "page_server.hpp"
#include "webview_runtime.hpp"

namespace {

namespace fs = std::filesystem;
using browser_agent::adapter::TauriWebviewBackend;
using core::json::Json;

// The page most tests act on. Each part serves a check: the button changes the title when clicked,
// #cover lies on top of #under, the tall block gives room to scroll, and the script makes 25 list
// items. The two document listeners record the keys and menu events that get as far as the
// document, so a test can tell what was swallowed earlier.
const char* kFixture = R"(<!doctype html><html><head><title>Fixture</title></head><body>
<button id="go" onclick="document.title='clicked'">Go</button>
<input id="name" value="old">
<select id="sel"><option>a</option></select>
<div style="position:relative;height:60px"><button id="under">Under</button>
<div id="cover" style="position:absolute;left:0;top:0;width:400px;height:60px;background:#fff"></div></div>
<ul id="list"></ul>
<div style="height:4000px">tall</div>
<script>
for (let i = 1; i <= 25; i++) { const li = document.createElement('li'); li.className = 'item'; li.textContent = 'item ' + i; list.appendChild(li); }
window.seenKeys = []; window.menus = 0;
document.addEventListener('keydown', e => seenKeys.push(e.key));
document.addEventListener('contextmenu', () => menus++);
</script></body></html>)";

// Keeps one display session, data folder and page server for the whole suite in static members,
// because starting them for each test would be slow and the UI runtime is shared by the process.
// Engines made by one test can therefore be met by the next one.
class WebviewEngine : public ::testing::Test {
 protected:
  // A missing desktop is not a failure here: the reason is kept in skip_ and SetUp skips each test
  // with it. The early return leaves data_ and server_ null, which the deletes in
  // TearDownTestSuite accept.
  static void SetUpTestSuite() {
    if (auto why = webview_runtime::start(session_)) {
      skip_ = *why;
      return;
    }
    data_ = new core::TempDir(*core::TempDir::create("tolvane-engine"));
    server_ = new PageServer({{"/fixture", kFixture},
                              {"/small", "<title>Small</title><body><h1>Hi</h1><a href=\"/x\">Link</a></body>"},
                              {"/blank", "<title></title><body><div style=\"display:none\">gone</div></body>"},
                              {"/setcookie", "Set-Cookie: login=yes; Max-Age=3600\n<title>c</title><body>ok</body>"},
                              {"/cookie", "<title>c</title><body>echo</body>"},
                              {"/clicks", "<title>Clicks</title><body style=\"margin:0;height:100vh\"><script>"
                                          "window.clicks = 0; addEventListener('mousedown', () => clicks++);"
                                          "</script></body>"}});
  }
  // The order matters: the UI runtime stops while its data folder and display still exist, then
  // the folder is removed, and the session goes last because the runtime draws on its display.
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
  // Returns null after recording a non-fatal failure, since a helper with a return value cannot
  // use ASSERT. Callers must check the pointer before using it.
  static std::shared_ptr<TauriWebviewBackend> engine(bool persistent = true) {
    auto e = TauriWebviewBackend::get_or_create(persistent, data_->path());
    EXPECT_TRUE(e) << (e ? "" : e.error().message);
    return e ? *e : nullptr;
  }
  // The engine in its own shown window, so the page has a real viewport.
  static std::shared_ptr<TauriWebviewBackend> shown_engine_at(const std::string& path) {
    return webview_runtime::shown_engine_at(data_->path(), server_->url(path));
  }
  // Folds success and failure into one string, so a table row can expect either: an error with the
  // message "x" reads "ERROR: x".
  static std::string text(const browser_agent::adapter::TextResult& r) { return r ? *r : "ERROR: " + r.error().message; }

  static inline std::optional<testing_support::DesktopSession> session_;
  static inline std::string skip_;
  static inline core::TempDir* data_ = nullptr;
  static inline PageServer* server_ = nullptr;
};

TEST_F(WebviewEngine, PageOperationsAnswerTheirTexts) {
  auto e = shown_engine_at("/fixture");
  ASSERT_TRUE(e);
  std::string snap = text(e->snapshot());
  ASSERT_NE(snap.find("[1]<button role=\"button\"> \"Go\""), std::string::npos) << snap;

  struct Case {
    std::function<browser_agent::adapter::TextResult()> op;
    std::string want;
  };
  // The rows run in order and build on each other. The click on [1] sets the title that a later
  // row reads as "clicked", and typing "xy" replaces the filled value instead of adding to it. The
  // scroll rows form a chain: the default step goes down to 400, "top" with 100 goes back to 300,
  // "up" with 0 ends at 0, and "down" with 0 moves one viewport height.
  const Case cases[] = {
      {[&] { return e->click("[@1]"); }, "Clicked [1]"},
      {[&] { return e->click("css:#go"); }, "Clicked element at selector \"#go\""},
      {[&] { return e->click("css:  "); }, "ERROR: Invalid target css:  "},
      {[&] { return e->click("CSS:#go"); }, "ERROR: Invalid target CSS:#go"},
      {[&] { return e->click("css:#missing"); }, "ERROR: element not found: #missing"},
      {[&] { return e->fill("css:#name", "a\"b\nc"); }, "Filled element at selector \"#name\" with \"a\\\"b\\nc\""},
      // A single-line field drops the line feed from its value.
      {[&] { return e->eval_js("document.getElementById('name').value"); }, "JS result: \"a\\\"bc\""},
      {[&] { return e->type_text("[2]", "xy"); }, "Typed \"xy\" into [2]"},
      {[&] { return e->eval_js("document.getElementById('name').value"); }, "JS result: \"xy\""},
      {[&] { return e->eval_js("document.title"); }, "JS result: \"clicked\""},
      {[&] { return e->scroll(std::nullopt, std::nullopt, std::nullopt); }, "Scrolled down"},
      {[&] { return e->eval_js("window.scrollY"); }, "JS result: 400"},
      {[&] { return e->scroll("not a target", "top", 100); }, "Scrolled top"},
      {[&] { return e->eval_js("window.scrollY"); }, "JS result: 300"},
      {[&] { return e->scroll(std::nullopt, "up", 0); }, "Scrolled up"},
      {[&] { return e->eval_js("window.scrollY"); }, "JS result: 0"},
      {[&] { return e->scroll(std::nullopt, "down", 0); }, "Scrolled down"},
      {[&] { return e->eval_js("window.scrollY === window.innerHeight"); }, "JS result: true"},
      {[&] { return e->eval_js("1+1"); }, "JS result: 2"},
      {[&] { return e->eval_js("undefined"); }, "JS result: undefined"},
      {[&] { return e->eval_js("(() => { throw new Error('boom'); })()"); }, "ERROR: Error: boom"},
      {[&] { return e->press(""); }, "Pressed "},
      {[&] { return e->screenshot(std::nullopt); },
       "ERROR: Screenshots are not supported by the native WebView engine yet — use browser(operation='read') or "
       "browser(operation='snapshot') for DOM text."},
      {[&] { return e->dropdown_options(1); }, "ERROR: dropdown_options not yet implemented for the native WebView engine"},
      {[&] { return e->select_dropdown(1, "a"); },
       "ERROR: select_dropdown not yet implemented for the native WebView engine"},
      {[&] { return e->tab_switch("nope"); }, "Single tab engine — already active"},
  };
  // Each operation runs only here, when its row is reached. EXPECT lets the later rows run after a
  // mismatch, and the printed index counts from 0.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(text(cases[i].op()), cases[i].want) << "case " << i;

  // fill on a <select>: the page's own error, not the fixed fallback.
  std::string select = text(e->fill("css:#sel", "a"));
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message comes from the page and is left open, apart from ruling out the fallback text.
  EXPECT_EQ(select.rfind("ERROR: ", 0), 0u) << select;
  EXPECT_NE(select, "ERROR: fill failed");

  // A covered element is clicked through the element itself; a free one gets pointer events.
  auto covered = e->call_bridge("click", Json{{"selector", "#under"}});
  auto free = e->call_bridge("click", Json{{"selector", "#go"}});
  ASSERT_TRUE(covered && free);
  // The default "" makes a reply without a "method" key fail the comparison instead of throwing.
  EXPECT_EQ(covered->value("method", ""), "js-click");
  EXPECT_EQ(free->value("method", ""), "pointer-events");

  // find_elements lists the first 20 of 25 matches.
  std::string found = text(e->find_elements(".item"));
  // The prefix is 11 characters long, so substr(11) leaves just the JSON value. That value is a
  // string holding the whole list, and it has to be parsed once to turn its escaped line feeds
  // into real ones.
  ASSERT_EQ(found.rfind("JS result: ", 0), 0u) << found;
  auto lines = core::json::parse(found.substr(11));
  ASSERT_TRUE(lines && lines->is_string());
  std::string list = lines->get<std::string>();
  // Twenty lines joined by line feeds hold 19 of them, with none after the last line.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 19);
  EXPECT_EQ(list.substr(0, 15), "1. <li> item 1\n");
  EXPECT_EQ(text(e->find_text("tall")), "JS result: \"Scrolled to text: tall\"");

  // The tab view of the single page.
  std::string url = server_->url("/fixture");
  // The list repeats the URL where a title would stand, although the document has a title of its
  // own, while active_page_info gives the fixed title checked below.
  EXPECT_EQ(text(e->list_tabs()), "Open tabs (1):\n> " + url + " — " + url + " [active]");
  EXPECT_EQ(e->tab_context(), "[TolVane browser (window)] " + url + " (1 tab)");
  auto tab = e->active_page_info();
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->id, "abrw");
  EXPECT_EQ(tab->title, "TolVane Browser");
}

TEST_F(WebviewEngine, PageWithoutTheBridgeAnswersAFailureObject) {
  auto e = shown_engine_at("/fixture");
  ASSERT_TRUE(e);
  // Removes the object the bridge calls depend on. The delete expression yields true, which also
  // shows that the property can be deleted.
  EXPECT_EQ(text(e->eval_js("delete window.__zelm_ab2")), "JS result: true");
  auto r = e->call_bridge("tree_snapshot", Json::object());
  ASSERT_TRUE(r) << r.error().message;
  // The call itself succeeds and the failure is inside the returned object. The default of true is
  // chosen so that an object without a "success" key fails the check.
  EXPECT_EQ(r->value("success", true), false);
  EXPECT_FALSE(r->value("error", "").empty());
}

TEST_F(WebviewEngine, SlowActionTimesOutAfterFiveSeconds) {
  auto e = shown_engine_at("/fixture");
  ASSERT_TRUE(e);
  auto clock = std::make_shared<core::ManualClock>();
  // A second engine object over the same webview, differing in its clock, so the 5 s limit can be
  // reached without waiting for it in real time.
  TauriWebviewBackend slow(browser_agent::adapter::app_handle(), e->webview(), clock);
  std::jthread pump([clock](std::stop_token stop) {
    while (!stop.stop_requested() && clock->waiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clock->advance(std::chrono::seconds(5));
  });
  // The page that did not answer is reset, so the next action does not queue behind it.
  EXPECT_EQ(text(slow.eval_js("new Promise(r => setTimeout(() => r(1), 6000))")),
            "ERROR: JS eval timed out — the page did not answer within 5 s; it was stopped and the browser now shows a "
            "blank page");
  // The reset is visible in the engine's own record of the address as well as in the message.
  EXPECT_EQ(slow.current_url(), "about:blank");
}

TEST_F(WebviewEngine, NavigateToANeverCompletingPageSnapshotsAfterTwentyPolls) {
  auto e = engine();
  ASSERT_TRUE(e);
  auto clock = std::make_shared<core::ManualClock>();
  TauriWebviewBackend slow(browser_agent::adapter::app_handle(), e->webview(), clock);
  // Taken before the navigation, so that the difference at the end is exactly the time the polls
  // used up.
  auto start = clock->now();
  // Moves only the 200 ms poll sleeps, never a bridge call's 5 s wait, and only once the
  // page has been asked for and had a moment to replace the blank one.
  std::jthread pump([clock](std::stop_token stop) {
    // The server answers "<no request>" until the path has been asked for. Until then the clock
    // stands still, so no poll is used up on the page that was there before.
    while (!stop.stop_requested() && server_->cookie_sent_to("/hang") == "<no request>") {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    while (!stop.stop_requested()) {
      // A deadline of max() means that nobody is waiting. Otherwise the distance to the deadline
      // tells the waits apart: a poll is at most 200 ms away and is skipped over, while a bridge
      // call starts 5 s away and is left to be answered in real time.
      auto next = clock->next_deadline();
      if (next != core::Clock::time_point::max() && next - clock->now() <= std::chrono::milliseconds(200)) {
        clock->advance_to_next_deadline();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string snap = text(slow.navigate(server_->url("/hang"), true));
  // Ends the loop in the pump thread; the jthread's destructor then joins it.
  pump.request_stop();
  // 20 polls of 200 ms each make 4000 ms. One poll more or less, or a skipped bridge wait, would
  // change the sum.
  EXPECT_EQ(clock->now() - start, std::chrono::milliseconds(4000));
  EXPECT_EQ(snap.rfind("URL: " + server_->url("/hang") + "\nTitle: Hang\n", 0), 0u) << snap;
  EXPECT_EQ(slow.current_url(), server_->url("/hang"));
}

TEST_F(WebviewEngine, SnapshotTextOfRealPages) {
  auto e = shown_engine_at("/small");
  ASSERT_TRUE(e);
  std::string url = server_->url("/small");
  // The body text comes first and the element tree after it. Only the link gets a number, since it
  // can be acted on; the heading is listed without one.
  EXPECT_EQ(text(e->snapshot()), "URL: " + url + "\nTitle: Small\nbody: Hi\n\nLink\n\th1: Hi\n\t[1]<a role=\"link\"> \"Link\"\n");
  EXPECT_EQ(text(e->read()), text(e->snapshot()));
  auto blank = e->navigate(server_->url("/blank"), false);
  // The page has neither a title nor visible text, so the title line stays empty and the note
  // takes the place of the body and the tree.
  EXPECT_EQ(text(blank), "URL: " + server_->url("/blank") + "\nTitle: \n(empty — page may still be loading; try snapshot again)");
  // A second engine wraps the same webview with an empty current URL.
  auto again = engine(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->webview(), e->webview());
  EXPECT_EQ(again->current_url(), "");
}

TEST_F(WebviewEngine, GuardScriptSwallowsMenuAndDeveloperKeysOnly) {
  auto e = shown_engine_at("/fixture");
  ASSERT_TRUE(e);
  EXPECT_EQ(text(e->eval_js(
                "(() => { const send = (key, o) => document.body.dispatchEvent(new KeyboardEvent('keydown', "
                "Object.assign({key, bubbles: true, cancelable: true}, o || {}))); send('F12'); send('I', {ctrlKey: "
                "true, shiftKey: true}); send('j', {metaKey: true, shiftKey: true}); send('Escape'); send('a'); "
                "const m = new MouseEvent('contextmenu', {bubbles: true, cancelable: true}); "
                "document.body.dispatchEvent(m); return [seenKeys, menus, m.defaultPrevented]; })()")),
            "JS result: [[\"Escape\",\"a\"],0,true]");
}

TEST_F(WebviewEngine, ProfileFolderIsOwnerOnlyAndKeepsLogins) {
  fs::path dir = data_->path() / "browser-data";
  fs::create_directories(dir);
  // The folder exists beforehand with wider rights, so the test covers tightening an existing
  // folder and not only creating one with the right mode.
  fs::permissions(dir, fs::perms(0755));
  auto e = engine(true);
  ASSERT_TRUE(e);
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(e->navigate(server_->url("/setcookie"), false));
  (void)e->close();
  // The first engine has been closed, so the login can reach this one only through the stored
  // profile. The cookie has a Max-Age; without one it would be a session cookie, which is not
  // meant to outlive its session.
  auto second = engine(true);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->navigate(server_->url("/cookie"), false));
  EXPECT_EQ(server_->cookie_sent_to("/cookie"), "login=yes");
}

TEST_F(WebviewEngine, AnonymousEnginesLeaveNoFolderAndShareNoCookies) {
  auto e = engine(false);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->navigate(server_->url("/setcookie"), false));
  ASSERT_TRUE(e->navigate(server_->url("/cookie"), false));
  // Within one anonymous engine cookies do work. Without this check, the empty cookie of the
  // second engine would prove nothing.
  EXPECT_EQ(server_->cookie_sent_to("/cookie"), "login=yes");
  (void)e->close();
  auto second = engine(false);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->navigate(server_->url("/cookie"), false));
  // An empty string means that the request came without a cookie, unlike "<no request>", which
  // would mean that the page was never fetched.
  EXPECT_EQ(server_->cookie_sent_to("/cookie"), "");
  EXPECT_FALSE(fs::exists(data_->path() / "browser-data"));
}

}  // namespace

namespace {

// The view commands as the desktop registers them, on the engine's real windows.
TEST_F(WebviewEngine, ViewCommandsMoveTheWebviewBetweenPlacements) {
  namespace ad = browser_agent::adapter;
  // Only the five view commands get real functions; the other services stay as
  // unavailable_services() supplies them.
  desktop::CommandServices svc = desktop::unavailable_services();
  svc.sync_browser_view = &ad::sync_browser_view;
  svc.hide_browser_view = &ad::hide_browser_view;
  svc.reload_browser_view = &ad::reload_browser_view;
  svc.set_browser_display = &ad::set_browser_display;
  svc.browser_display = &ad::browser_display;
  auto call = [&](const std::string& name, Json args = Json::object()) {
    // The result starts as a failure, so a command that never answers is not mistaken for a
    // success. The callback writes to this local by reference, so the answer must come before
    // dispatch_command returns.
    core::Result<Json> out = core::fail("no answer");
    EXPECT_TRUE(desktop::dispatch_command(name, args, [&](core::Result<Json> r) { out = std::move(r); }, svc));
    return out;
  };
  auto display = [&] { return call("browser_display_get")->get<std::string>(); };

  EXPECT_EQ(display(), "hidden");
  // Before any webview only the mode is recorded; reload has nothing to reload.
  ASSERT_TRUE(call("browser_display_set", {{"mode", "window"}}));
  EXPECT_EQ(display(), "window");
  EXPECT_EQ(call("browser_view_reload").error().message, "Browser is not running");
  ASSERT_TRUE(call("browser_display_set", {{"mode", "hidden"}}));

  auto e = engine();
  ASSERT_TRUE(e);
  // With no window "main" in this test, a new webview is still recorded as being in the host.
  EXPECT_EQ(ad::current_placement(), ad::Placement::Host);
  // Width 0 stores nothing and shows nothing, but a visible sync in the host docks.
  ASSERT_TRUE(call("browser_view_sync", {{"x", 5}, {"y", 5}, {"width", 0}, {"height", 100}, {"visible", true}}));
  EXPECT_EQ(display(), "docked");
  // The width sent was 0 but reads back as 1, so the rectangle was not stored although the mode
  // changed.
  EXPECT_EQ(ad::dock_bounds().width, 1);
  // Negative positions clamp to 0.
  ASSERT_TRUE(call("browser_view_sync", {{"x", -20}, {"y", -5}, {"width", 300}, {"height", 200}, {"visible", true}}));
  auto b = ad::dock_bounds();
  EXPECT_EQ(std::vector<double>({b.x, b.y, b.width, b.height}), std::vector<double>({0, 0, 300, 200}));
  // A hiding sync stores its rectangle too. These values, 1, 1, 10 and 10, are the ones expected
  // again at the end of the test.
  ASSERT_TRUE(call("browser_view_sync", {{"x", 1}, {"y", 1}, {"width", 10}, {"height", 10}, {"visible", false}}));
  EXPECT_EQ(display(), "hidden");

  // 'floating' is refused and changes nothing.
  auto refused = call("browser_display_set", {{"mode", "floating"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Unknown browser display mode \"floating\" — use docked | hidden | window");
  EXPECT_EQ(display(), "hidden");

  // "undocked" is another accepted word for this mode, which reads back as "window".
  ASSERT_TRUE(call("browser_display_set", {{"mode", "undocked"}}));
  EXPECT_EQ(display(), "window");
  EXPECT_EQ(ad::current_placement(), ad::Placement::OwnWindow);
  // Hidden while in its own window keeps the placement; the same window comes back.
  ASSERT_TRUE(call("browser_display_set", {{"mode", "hidden"}}));
  EXPECT_EQ(display(), "hidden");
  EXPECT_EQ(ad::current_placement(), ad::Placement::OwnWindow);
  ASSERT_TRUE(call("browser_view_hide"));
  EXPECT_EQ(display(), "hidden");
  // Docked without a window "main" opens the own window and records docked.
  ASSERT_TRUE(call("browser_display_set", {{"mode", "Sidebar"}}));
  // Mode and placement are separate records: the mode keeps what was asked for, the placement
  // where the webview really is. Here they differ because there is no "main" to dock into.
  EXPECT_EQ(display(), "docked");
  EXPECT_EQ(ad::current_placement(), ad::Placement::OwnWindow);
  // The last valid sync's rectangle (a hiding one included) is untouched by the moves.
  b = ad::dock_bounds();
  EXPECT_EQ(std::vector<double>({b.x, b.y, b.width, b.height}), std::vector<double>({1, 1, 10, 10}));
  // The page keeps working in its own window.
  ASSERT_TRUE(e->navigate(server_->url("/small"), false));
  EXPECT_TRUE(call("browser_view_reload"));
}

}  // namespace

namespace {

namespace ad = browser_agent::adapter;

// The first webview inside `w`, searched depth first.
GtkWidget* find_webview(GtkWidget* w) {
  if (WEBKIT_IS_WEB_VIEW(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  // The list is ours to free, but the widgets in it still belong to the container. The loop below
  // stops at the first hit.
  GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  for (GList* k = kids; k && !found; k = k->next) found = find_webview(GTK_WIDGET(k->data));
  g_list_free(kids);
  return found;
}

// Where the engine's webview is, read on the event loop.
struct ViewState {
  // Stays null when no window holds a webview. Off the event loop it serves only for comparison
  // with main_, as GTK calls belong on that loop.
  GtkWidget* toplevel = nullptr;
  std::string title;
  bool visible = false;
  GtkAllocation at{};
};

// A window "main" as the desktop builds it: an interface widget filling it, with the
// engine's layer above. The widget counts the presses that reach it.
class DockedMain : public WebviewEngine {
 protected:
  void SetUp() override {
    WebviewEngine::SetUp();
    // GTEST_SKIP in the base class only returns from the base SetUp, so without this check the
    // code below would go on with no runtime.
    if (IsSkipped()) return;
    auto app = ad::app_handle();
    // Start with no engine webview and the values a new process has.
    if (auto wv = app->webview("agent-browser")) ASSERT_TRUE(app->webview_op(*wv, ad::WebviewOp::Close));
    if (app->has_window("agent-browser-win")) ASSERT_TRUE(app->window_op("agent-browser-win", ad::WindowOp::Close));
    ad::set_placement(ad::Placement::Host);
    ad::set_display_mode(app_state::BrowserDisplay::Hidden);
    // GTK may be used only on its own thread, while the tests run on another. run_on_main waits
    // for the function to finish, which is why the lambdas here can capture by reference.
    ASSERT_TRUE(desktop::run_on_main([&] {
      main_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(main_), "Docking host");
      gtk_window_set_default_size(GTK_WINDOW(main_), 800, 600);
      // A label has no input window of its own, so an event box is needed to receive the presses.
      // It must ask for button events explicitly.
      GtkWidget* content = gtk_event_box_new();
      gtk_widget_add_events(content, GDK_BUTTON_PRESS_MASK);
      g_signal_connect(content, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         ++static_cast<DockedMain*>(self)->content_presses_;
                         // TRUE marks the press as handled, so it does not travel on to the parent
                         // widgets.
                         return TRUE;
                       }),
                       this);
      gtk_container_add(GTK_CONTAINER(content), gtk_label_new("interface"));
      desktop::attach_main_window(main_, content);
      gtk_widget_show_all(main_);
    }));
    // Showing a window is a request that the display completes later. The xdotool search below
    // sees only visible windows and would find nothing if it ran too early.
    ASSERT_TRUE(eventually([&] {
      bool mapped = false;
      desktop::run_on_main([&] { mapped = gtk_widget_get_mapped(main_); });
      return mapped;
    }));
    auto found = session_->run({"xdotool", "search", "--onlyvisible", "--name", "^Docking host$"});
    ASSERT_EQ(found.status.code, 0) << found.err;
    // The anchored pattern matches the exact title, and stoul reads the number up to the line end.
    xid_ = std::stoul(found.out);
  }
  // Runs after a skipped or failed SetUp too, hence the null check. Placement and mode belong to
  // the process, not to the fixture, so they are put back for the next test.
  void TearDown() override {
    if (main_) desktop::run_on_main([&] { gtk_widget_destroy(main_); });
    ad::set_placement(ad::Placement::Host);
    ad::set_display_mode(app_state::BrowserDisplay::Hidden);
  }

  template <class F>
  static bool eventually(F&& f) {
    // At most 500 tries with 20 ms between them, so about 10 s plus the time spent in f.
    for (int i = 0; i < 500; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Copies everything on the event loop, the title included, so the caller can read it on the test
  // thread. The walk does not stop at a hit: if two windows held a webview, the last one would
  // win.
  ViewState view() {
    ViewState v;
    desktop::run_on_main([&] {
      GList* tops = gtk_window_list_toplevels();
      for (GList* t = tops; t; t = t->next) {
        GtkWidget* w = find_webview(GTK_WIDGET(t->data));
        if (!w) continue;
        v.toplevel = GTK_WIDGET(t->data);
        const char* title = gtk_window_get_title(GTK_WINDOW(t->data));
        v.title = title ? title : "";
        v.visible = gtk_widget_get_visible(w);
        gtk_widget_get_allocation(w, &v.at);
      }
      g_list_free(tops);
    });
    return v;
  }
  ::testing::AssertionResult docked_at(int x, int y, int w, int h) {
    ViewState v;
    // Layout follows a command with some delay, so the state is polled. The last one seen stays in
    // v for the failure message.
    bool ok = eventually([&] {
      v = view();
      return v.toplevel == main_ && v.visible && v.at.x == x && v.at.y == y && v.at.width == w && v.at.height == h;
    });
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "in \"" << v.title << "\" visible " << v.visible << " at " << v.at.x << ","
                                         << v.at.y << " " << v.at.width << "x" << v.at.height;
  }
  // A press of the left button at (x, y) inside "main", through the X server.
  void click_main(int x, int y) {
    // --sync waits until the pointer has moved before the click is sent. The press goes through
    // the X server, so the real stacking of the windows decides who gets it.
    auto r = session_->run({"xdotool", "mousemove", "--sync", "--window", std::to_string(xid_), std::to_string(x),
                            std::to_string(y), "click", "1"});
    EXPECT_EQ(r.status.code, 0) << r.err;
  }
  Json call(const std::string& name, Json args = Json::object()) {
    desktop::CommandServices svc = desktop::unavailable_services();
    svc.sync_browser_view = &ad::sync_browser_view;
    svc.set_browser_display = &ad::set_browser_display;
    svc.browser_display = &ad::browser_display;
    core::Result<Json> out = core::fail("no answer");
    EXPECT_TRUE(desktop::dispatch_command(name, args, [&](core::Result<Json> r) { out = std::move(r); }, svc));
    // Unlike a plain dispatch, this helper expects success and returns the bare value, or a JSON
    // null after a failure.
    EXPECT_TRUE(out) << name << ": " << (out ? "" : out.error().message);
    return out ? *out : Json();
  }

  GtkWidget* main_ = nullptr;
  unsigned long xid_ = 0;
  // Atomic because the event loop's thread counts and the test's thread reads.
  std::atomic<int> content_presses_{0};
};

TEST_F(DockedMain, TheViewDocksIntoMainAtTheSyncedRectangleAndComesBackFromItsWindow) {
  auto e = engine();
  ASSERT_TRUE(e);
  // A new webview goes into "main", 1 x 1 at the top left and hidden.
  ViewState fresh = view();
  EXPECT_EQ(fresh.toplevel, main_);
  EXPECT_FALSE(fresh.visible);
  ASSERT_TRUE(e->navigate(server_->url("/clicks"), false));

  call("browser_view_sync", {{"x", 100}, {"y", 50}, {"width", 300}, {"height", 200}, {"visible", true}});
  EXPECT_EQ(call("browser_display_get"), "docked");
  EXPECT_EQ(ad::current_placement(), ad::Placement::Host);
  ASSERT_TRUE(docked_at(100, 50, 300, 200));

  // Presses inside the rectangle reach the page; around it, the interface below.
  click_main(150, 100);
  EXPECT_TRUE(eventually([&] { return text(e->eval_js("window.clicks")) == "JS result: 1"; }))
      << text(e->eval_js("window.clicks"));
  EXPECT_EQ(content_presses_, 0);
  click_main(20, 20);
  click_main(500, 400);
  EXPECT_TRUE(eventually([&] { return content_presses_ == 2; })) << content_presses_;
  EXPECT_EQ(text(e->eval_js("window.clicks")), "JS result: 1");

  // Its own window: the webview fills it; a sync meanwhile only stores the rectangle.
  call("browser_display_set", {{"mode", "window"}});
  EXPECT_EQ(call("browser_display_get"), "window");
  EXPECT_EQ(ad::current_placement(), ad::Placement::OwnWindow);
  ASSERT_TRUE(eventually([&] {
    ViewState v = view();
    return v.title == "TolVane Browser" && v.visible && v.at.width == 1100 && v.at.height == 780;
  })) << view().title << " " << view().at.width << "x" << view().at.height;
  call("browser_view_sync", {{"x", 10}, {"y", 20}, {"width", 200}, {"height", 150}, {"visible", true}});
  EXPECT_EQ(call("browser_display_get"), "window");
  EXPECT_EQ(view().title, "TolVane Browser");

  // Back to docked: in "main" at the stored rectangle, "main" shown again, own window closed.
  desktop::run_on_main([&] { gtk_widget_hide(main_); });
  call("browser_display_set", {{"mode", "sidebar-docked"}});
  EXPECT_EQ(call("browser_display_get"), "docked");
  EXPECT_EQ(ad::current_placement(), ad::Placement::Host);
  EXPECT_TRUE(docked_at(10, 20, 200, 150));
  bool main_visible = false;
  desktop::run_on_main([&] { main_visible = gtk_widget_get_visible(main_); });
  EXPECT_TRUE(main_visible);
  EXPECT_TRUE(eventually([] { return !ad::app_handle()->has_window("agent-browser-win"); }));

  // Hidden from the sidebar keeps it in "main"; the page survived every move.
  call("browser_view_sync", {{"x", 10}, {"y", 20}, {"width", 200}, {"height", 150}, {"visible", false}});
  EXPECT_EQ(call("browser_display_get"), "hidden");
  EXPECT_FALSE(view().visible);
  EXPECT_EQ(view().toplevel, main_);
  EXPECT_EQ(text(e->eval_js("document.title")), "JS result: \"Clicks\"");

  // A visible sync with a rectangle it cannot use records docked but shows nothing and
  // stores nothing.
  for (Json bad : {Json{{"x", 0}, {"y", 0}, {"width", 300}, {"height", 0.5}, {"visible", true}},
                   Json{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 300}, {"visible", true}}}) {
    // The view was hidden just before, so it must stay invisible even though the mode turns to
    // docked. The height of 0.5 shows that a size above zero can still be too small to use.
    call("browser_view_sync", bad);
    EXPECT_EQ(call("browser_display_get"), "docked") << bad;
    EXPECT_FALSE(view().visible) << bad;
    auto b = ad::dock_bounds();
    EXPECT_EQ(std::vector<double>({b.x, b.y, b.width, b.height}), std::vector<double>({10, 20, 200, 150})) << bad;
  }
}

}  // namespace
