// The side panel's tabs as the agent's tools and agent code reach them: mirroring of a
// scripted multi-tab engine, the "[view]" line, list/get/activate/close/undock/dock/open
// texts, and the `browser` and `sidebar_tab` host functions against native calls.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/dispatch/builtin_tools.hpp"
#include "agent/host/host_functions.hpp"
#include "app_state/app_state.hpp"
#include "browser/app_tabs.hpp"
#include "executor/value.hpp"
#include "scripted_engine.hpp"
#include "test_support.hpp"
#include "tools/tools.hpp"

namespace {

using core::json::Json;
using executor::value::Value;
using testing_support::ScriptedEngine;
namespace fs = std::filesystem;

// One app-tab event as drain keeps it, with its payload for checks that go beyond type and id.
struct Seen {
  std::string type;
  Json props;
};

// Each test gets fresh app state, tools and an event subscription. No engine is installed by
// SetUp, so a test that skips install_engine sees the answers of a process without a browser.
class TabTools : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    app = app_state::AppState::new_in_dir(dir());
    engine = std::make_shared<ScriptedEngine>();
    // Subscribing here, before a test can touch any tab, means no event of the test is missed.
    events.emplace(app->bus().subscribe_global());
    t = std::make_shared<tools::Tools>(tools::ToolContext{dir()}, nullptr, app, "s1", "m1");
  }
  // The adapter shares the fixture's engine pointer, so a test can go on changing the engine's
  // pages and reading its recorded calls after this.
  void install_engine() {
    app->browser_engine.set(std::make_shared<browser_agent::adapter::TauriBrowserAdapter>(
        browser_agent::adapter::TauriBrowserAdapter{engine, true}));
  }
  // The app-tab events published so far: waits until none has come for 150 ms.
  std::vector<Seen> drain() {
    std::vector<Seen> out;
    auto clock = core::system_clock();
    for (;;) {
      // The deadline is set anew on every pass, so each event, even one that is then filtered out,
      // restarts the quiet period. A call that finds nothing therefore costs the full 150 ms of
      // real time.
      auto r = events->recv_until(*clock, clock->now() + std::chrono::milliseconds(150));
      if (r.kind != core::BroadcastRecv<events::Event>::Kind::Value) break;
      if (r.value->type.starts_with("apptab.")) out.push_back({r.value->type, r.value->properties});
    }
    return out;
  }
  // Gives "type id" strings such as "apptab.opened web-1". Some events name their tab by tab_id
  // and others carry the whole tab, so the id is taken from whichever is there.
  static std::vector<std::string> kinds(const std::vector<Seen>& s) {
    std::vector<std::string> out;
    for (const auto& e : s) out.push_back(e.type + (e.props.contains("tab_id") ? " " + e.props["tab_id"].get<std::string>()
                                                                               : " " + e.props["tab"]["id"].get<std::string>()));
    return out;
  }
  // Replaces the whole tab state directly in the store. This publishes nothing, so a later drain
  // shows only what the tool calls announced.
  void seed(std::vector<browser::Tab> tabs, std::optional<std::string> active) {
    browser::AppTabs l;
    l.tabs = std::move(tabs);
    l.active = std::move(active);
    app->app_tabs.set(l);
  }
  // The url and text are derived from the id: "d1" gives "/d/d1.md" and "body of d1", which lets
  // the expected texts below be written out by hand.
  static browser::Tab doc(const std::string& id, const std::string& title = "Doc") {
    browser::Tab x;
    x.id = id;
    x.title = title;
    x.app = "document";
    x.kind = "markdown";
    x.url = "/d/" + id + ".md";
    x.text = "body of " + id;
    x.status = "ready";
    return x;
  }
  // Keeps the list's own order, so comparisons also check where new tabs are put.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& x : app->app_tabs_snapshot().tabs) out.push_back(x.id);
    return out;
  }

  std::shared_ptr<app_state::AppState> app;
  std::shared_ptr<ScriptedEngine> engine;
  std::optional<core::BroadcastReceiver<events::Event>> events;
  std::shared_ptr<tools::Tools> t;
};

// Walks one state through five syncs, each building on the tabs the one before left. Engine page 1
// becomes tab "web-1", placed after the documents, which a sync never removes.
TEST_F(TabTools, MirroringFollowsTheEnginesPages) {
  install_engine();
  seed({doc("d1")}, std::nullopt);
  // Page 1 has a title of blanks only, and page 2 is the engine's active one. As no tab is shown
  // yet, web-2 becomes the shown tab.
  engine->tabs = {{"1", "  ", "https://one.test/", false}, {"2", "Two", "https://two.test/", true}};
  t->sync_browser_tabs();
  EXPECT_EQ(ids(), (std::vector<std::string>{"d1", "web-1", "web-2"}));
  EXPECT_EQ(app->app_tabs_snapshot().tabs[1].title, "https://one.test/");  // blank title: the URL
  EXPECT_EQ(app->app_tabs_snapshot().active, "web-2");
  auto first = drain();
  EXPECT_EQ(kinds(first), (std::vector<std::string>{"apptab.opened web-1", "apptab.opened web-2", "apptab.activated web-2"}));
  // A page that is merely mirrored does not ask the panel for focus, even though web-2 is
  // activated by an event of its own.
  EXPECT_EQ(first[0].props["focus"], false);
  EXPECT_EQ(first[0].props["tab"]["kind"], "url");

  // No change: nothing announced, the file written all the same.
  fs::remove(dir() / "config" / "app-tabs.json");
  t->sync_browser_tabs();
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(fs::exists(dir() / "config" / "app-tabs.json"));

  // Renamed and vanished pages; the engine's active page moves the shown tab.
  engine->tabs = {{"1", "One", "https://one.test/", true}};
  t->sync_browser_tabs();
  // The title of web-1 goes from its URL to "One", page 2 is gone, and page 1 is now active: one
  // event for each, in this order.
  EXPECT_EQ(kinds(drain()), (std::vector<std::string>{"apptab.updated web-1", "apptab.closed web-2", "apptab.activated web-1"}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"d1", "web-1"}));

  // A shown document stays shown whatever page the engine shows.
  app->app_tabs.with([](auto& l) { l.active = "d1"; });
  engine->tabs = {{"1", "One", "https://one.test/", false}, {"3", "Three", "https://three.test/", true}};
  t->sync_browser_tabs();
  EXPECT_EQ(app->app_tabs_snapshot().active, "d1");
  EXPECT_EQ(kinds(drain()), std::vector<std::string>{"apptab.opened web-3"});

  // No pages at all: every page tab goes; a shown page gives way to the last tab, silently.
  app->app_tabs.with([](auto& l) { l.active = "web-3"; });
  engine->tabs = {};
  t->sync_browser_tabs();
  EXPECT_EQ(ids(), std::vector<std::string>{"d1"});
  EXPECT_EQ(app->app_tabs_snapshot().active, "d1");
  EXPECT_EQ(kinds(drain()), (std::vector<std::string>{"apptab.closed web-1", "apptab.closed web-3"}));
}

TEST_F(TabTools, TabNewSwitchesToAPageWithTheSameKey) {
  install_engine();
  engine->tabs = {{"7", "Docs", "https://Docs.Test/a/?x=1#top", true}};
  struct Case {
    const char* url;
    bool switches;
  } cases[] = {{"https://docs.test/a", true},  {"https://docs.test:443/a///", true}, {"https://docs.test:8443/a", false},
               {"http://docs.test/a", false},  {"https://docs.test/a/b", false}};
  for (const auto& c : cases) {
    // Cleared for each case, so that the first recorded call below belongs to this tab_new.
    engine->calls.clear();
    std::string answer = t->browser_tab_new(c.url);
    EXPECT_EQ(answer.find("was already open") != std::string::npos, c.switches) << c.url << "\n" << answer;
    // The engine's current pages are read before anything else, because the choice between
    // switching and opening depends on them.
    EXPECT_EQ(engine->seen().front(), "list_tabs_structured") << c.url;
  }
  // The answer ends with the view line of the mirrored, shown page.
  EXPECT_TRUE(t->browser_tab_switch("web-7").ends_with(
      "[view] side panel shows \"Docs\" (https://Docs.Test/a/?x=1#top) — the user sees your pages live; no extra show "
      "step exists"));
}

// Runs without an engine throughout, so the texts come from the stored tabs alone. The second tab
// has an empty title: the list shows its URL instead, while get and activate print empty
// parentheses.
TEST_F(TabTools, ListGetActivateAndTheViewLine) {
  EXPECT_EQ(t->list_tabs(), "No tabs open.");  // no engine in this process: still answers
  browser::Tab untitled = doc("d2", "");
  untitled.app = "notes";
  untitled.kind = "text";
  untitled.message = "note";
  untitled.results = {{"Hit", "https://h.test/", "snip"}};
  seed({doc("d1"), untitled}, "d1");
  EXPECT_EQ(t->list_tabs(),
            "Open tabs (2):\n- d1 — Doc [document] (shown in the side panel)\n    /d/d1.md\n- d2 — /d/d2.md [text]\n    "
            "/d/d2.md\n\n[view] side panel shows \"Doc\" (/d/d1.md) — the user sees your pages live; no extra show step "
            "exists");
  EXPECT_EQ(t->get_tab("d2"),
            "Tab d2 ()\nApp: notes\nKind: text\nURL: /d/d2.md\nStatus: ready\nMessage: note\n\nContent:\nbody of "
            "d2\n\nResults:\n1. Hit\n   URL: https://h.test/\n   snip");
  // An unknown id also gets the note about the missing runtime, whereas the empty id passed to
  // activate_tab below gets just the bare message.
  EXPECT_TRUE(t->get_tab("zz").starts_with("Tab not found: zz (No embedded UI runtime in this process"));
  EXPECT_EQ(t->activate_tab(""), "Tab not found: ");
  EXPECT_EQ(t->activate_tab("d2"),
            "Brought tab d2 () to the foreground — it is now shown in the side panel.");
  EXPECT_EQ(kinds(drain()), std::vector<std::string>{"apptab.activated d2"});
  // An active id that matches no tab is treated like nothing shown, so the view line does not name
  // a tab that is gone.
  app->app_tabs.with([](auto& l) { l.active = "gone"; });
  EXPECT_EQ(t->view_line(), "[view] side panel has no tab shown right now");
}

TEST_F(TabTools, CloseUndockDockFromTheTools) {
  install_engine();
  seed({doc("a"), doc("b"), doc("c")}, "b");
  // Closing the shown tab hands the panel to its neighbour: with a, b, c open and b shown, c takes
  // over, and the close is announced before the activation.
  EXPECT_EQ(t->close_tab("b"), "Closed tab b");
  EXPECT_EQ(kinds(drain()), (std::vector<std::string>{"apptab.closed b", "apptab.activated c"}));
  // No such tab is stored, yet the engine is still told to close page 7, the id without its "web-"
  // prefix.
  EXPECT_EQ(t->close_tab("web-7"), "Tab not found: web-7");
  // The engine call can come after close_tab has returned, so it is polled for, at most 100 times
  // 10 ms, about one second.
  for (int i = 0; i < 100 && engine->seen().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Exactly one call: closing document b did not involve the engine.
  EXPECT_EQ(engine->seen(), std::vector<std::string>{"tab_close 7"});
  EXPECT_TRUE(drain().empty());

  const std::string desktop_only =
      "Standalone windows are only available in the desktop app (start tolvane normally, not in web mode).";
  // The failed undock still leaves c in the tab list, which is why it can be docked again below.
  EXPECT_EQ(t->undock_tab("c"), "Could not undock tab c: " + desktop_only);
  EXPECT_EQ(app->app_tabs_snapshot().active, std::nullopt);  // cleared and not restored
  // This tab has a document's app and kind; the "web-" at the start of its id is enough to make it
  // a live page that cannot be undocked.
  app->app_tabs.with([](auto& l) { l.tabs.push_back(doc("web-9")); });
  EXPECT_EQ(t->undock_tab("web-9"), "Live browser tabs stay in the sidebar so the user and agent share the same page.");
  EXPECT_EQ(t->undock_tab("zz"), "Tab not found: zz");
  // Docking does not check that the tab exists: an unknown id gets the same answer and the same
  // event as a real one.
  EXPECT_EQ(t->dock_tab("zz"), "Docked tab zz back to the sidebar tabs.");
  EXPECT_EQ(t->dock_tab("c"), "Docked tab c back to the sidebar tabs.");
  EXPECT_EQ(app->app_tabs_snapshot().active, "c");
  // Covers everything since the last drain, so it also shows that the refused undocks announced
  // nothing.
  EXPECT_EQ(kinds(drain()), (std::vector<std::string>{"apptab.docked zz", "apptab.docked c"}));
}

// The two files sit on either side of the preview limit: 4001 characters are cut to 4000 with an
// ellipsis added, while exactly 4000 are kept whole and unmarked.
TEST_F(TabTools, OpenBuildsPreviewsAndDecidesFocus) {
  testing_support::write_file(dir() / "long.txt", std::string(4001, 'y'));
  testing_support::write_file(dir() / "exact.txt", std::string(4000, 'y'));
  // Nothing shown: the document comes to the front.
  std::string a = t->open_app("document", "", std::nullopt, std::nullopt, std::nullopt, "long.txt", false);
  auto snap = app->app_tabs_snapshot();
  ASSERT_EQ(snap.tabs.size(), 1u);
  // The id is generated, so it is read from the snapshot to build the expected answer.
  const std::string id = snap.tabs[0].id;
  // The relative path is resolved against the tools' directory for the URL, and the kind is
  // markdown even for a .txt file.
  EXPECT_EQ(a, "Opened document tab " + id + " (long.txt) (kind: markdown, URL: " + (dir() / "long.txt").string() +
                   ").\n\nContent snapshot:\n" + std::string(4000, 'y') + "…");
  EXPECT_EQ(snap.active, id);
  auto first = drain();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].type, "apptab.opened");
  EXPECT_EQ(first[0].props["focus"], true);

  // A docked tab is shown: the next document opens in the background.
  std::string b = t->open_app("document", "", std::nullopt, std::nullopt, std::nullopt, "exact.txt", false);
  EXPECT_TRUE(b.ends_with("Content snapshot:\n" + std::string(4000, 'y'))) << b.substr(0, 200);
  EXPECT_EQ(app->app_tabs_snapshot().active, id);
  EXPECT_EQ(drain()[0].props["focus"], false);

  // A generated HTML preview is a browser tab and always comes to the front.
  std::string c = t->open_app(" browser ", "https://x.test/", "Gen", "html", "<p>hi</p>", std::nullopt, false);
  EXPECT_TRUE(c.starts_with("Opened  browser  tab ")) << c;
  EXPECT_TRUE(c.ends_with("(Gen) (kind: html, URL: https://x.test/).\n\nContent snapshot:\n<p>hi</p>")) << c;
  EXPECT_EQ(drain()[0].props["focus"], true);

  // A page address in the browser app is the browser tool's open, with the legacy note.
  EXPECT_EQ(t->open_app("browser", "https://x.test/", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false),
            "(sidebar_tab 'open' with a URL is a legacy alias — pages always open in the one browser; prefer "
            "browser(operation='open'))\nNo embedded UI runtime in this process — the browser engine needs the TolVane "
            "desktop app (or a manager started with an embedded runtime). Headless Chromium/CDP was removed.");
  // Here the document's name comes in the url argument, with no path given, and is still looked up
  // as a file.
  EXPECT_EQ(t->open_app("document", "missing.md", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false),
            "Document not found: missing.md");
  // Only the first 11 characters are compared, since a generated id follows later in the text.
  EXPECT_EQ(t->open_app("notes", "", std::nullopt, "text", std::nullopt, std::nullopt, true).substr(0, 11), "Opened note");

  // A document the run's guard refuses to read opens no tab; the refusal is the answer.
  testing_support::write_file(dir() / "secret.md", "s");
  // Installed last, because the guard stays on the tools object for every call after it.
  t->guard = std::make_shared<const guard::Guard>(
      guard::Guard::compile_from_json(R"({"paths": [{"pattern": "secret"}]})", "/home/u", dir().string()));
  t->policy = guard::Policy::Confirm;
  // Taken just before the refused call, so the comparison isolates that call from the tabs opened
  // earlier.
  const size_t before = app->app_tabs_snapshot().tabs.size();
  std::string refused = t->open_app("document", "", std::nullopt, std::nullopt, std::nullopt, "secret.md", false);
  EXPECT_TRUE(refused.starts_with("⛔ the guard refused reading")) << refused;
  EXPECT_EQ(app->app_tabs_snapshot().tabs.size(), before);
}

// Host calls and native calls of the same operation give the same text.
TEST_F(TabTools, HostFunctionsReadPositionsAndKeywordsAsTheTablesSay) {
  // Runs every operation through the host function that agent code calls, in two parts: browser
  // operations are judged by the call that reaches the engine, sidebar operations by the text that
  // comes back.
  install_engine();
  seed({doc("d1"), doc("d2")}, "d1");
  agent::host::HostContext hc;
  hc.tools = t;
  hc.app = app;
  auto host = agent::host::make_host_function(hc);
  auto S = [](const char* s) { return Value::str(s); };
  using Kw = executor::exec::KwArgs;
  // Folds success and failure into one string. The prefix keeps an error from passing for an
  // answer with the same words.
  auto run = [&](const std::string& fn, std::vector<Value> pos, Kw kw) -> std::string {
    auto r = host(fn, std::move(pos), std::move(kw));
    return r.ok() ? "ok:" + r.value().as_str() : "error:" + r.error().message;
  };
  // Both error messages quote this list in full, so its content and order are part of what is
  // checked.
  const std::string browser_ops =
      "open,snapshot,read,click,fill,type,press,scroll,eval,back,forward,reload,close,extract,screenshot,"
      "dropdown_options,select_dropdown,find_text,find_elements,tab_new,tab_switch,tab_list,tab_close";
  struct Case {
    const char* name;
    std::string fn;
    std::vector<Value> pos;
    Kw kw;
    std::string expect;  // "error:..." or the engine call it makes
  };
  // Position 0 belongs to the operation even when that comes as a keyword, so a URL there is not
  // read and the engine gets an empty address. Values of the wrong type count as absent: integer 5
  // as a URL, or 2.0 as a scroll amount, while integer -2 is kept. Position 1 of scroll is its
  // target, so "down" gives "scroll down - -" with direction and amount unset. Operation names
  // ignore capitals but not blanks.
  const std::vector<Case> cases = {
      {"no arguments", "browser", {}, {}, "error:browser requires 'operation' — one of " + browser_ops},
      {"integer operation", "browser", {}, {{"operation", Value::integer(3)}},
       "error:browser requires 'operation' — one of " + browser_ops},
      {"leading blank", "browser", {S(" click")}, {}, "error:unknown browser operation ' click' — use " + browser_ops},
      {"handoff is not here", "browser", {S("handoff")}, {}, "error:unknown browser operation 'handoff' — use " + browser_ops},
      {"capitals", "browser", {S("CLICK"), S("4")}, {}, "click 4"},
      {"url second", "browser", {S("open"), S("https://a.test")}, {}, "navigate https://a.test"},
      {"url keyword", "browser", {S("open")}, {{"url", S("https://a.test")}}, "navigate https://a.test"},
      {"url at slot 0 with operation keyword", "browser", {S("https://a.test")}, {{"operation", S("open")}}, "navigate "},
      {"integer url", "browser", {S("open"), Value::integer(5)}, {}, "navigate "},
      {"fill positional", "browser", {S("fill"), S("3"), S("hi")}, {}, "fill 3"},
      {"fill integer target keyword", "browser", {S("fill")}, {{"target", Value::integer(3)}}, "fill "},
      {"scroll target positional", "browser", {S("scroll"), S("down")}, {}, "scroll down - -"},
      {"scroll float amount", "browser", {S("scroll")}, {{"direction", S("up")}, {"amount", Value::floating(2)}}, "scroll - up -"},
      {"scroll integer amount", "browser", {S("scroll")}, {{"direction", S("up")}, {"amount", Value::integer(-2)}}, "scroll - up -2"},
      {"dropdown positional index", "browser", {S("select_dropdown"), Value::integer(2), S("x")}, {}, "select_dropdown 2 x"},
      {"dropdown keywords", "browser", {S("select_dropdown")}, {{"index", Value::integer(2)}, {"text", S("x")}}, "select_dropdown 2 x"},
      {"screenshot positional name", "browser", {S("screenshot"), S("a.png")}, {}, "screenshot a.png"},
      {"screenshot keyword name", "browser", {S("screenshot")}, {{"file_name", S("a.png")}}, "screenshot a.png"},
      {"sidebar missing", "sidebar_tab", {}, {}, "error:sidebar_tab requires 'operation' — one of list,get,activate,close,undock,dock,open"},
      {"sidebar blank", "sidebar_tab", {S(" get")}, {}, "error:unknown sidebar_tab operation ' get' — use list,get,activate,close,undock,dock,open"},
  };
  for (const auto& c : cases) {
    // Without this, a call recorded for an earlier case could satisfy this one.
    engine->calls.clear();
    std::string got = run(c.fn, c.pos, c.kw);
    if (c.expect.starts_with("error:")) {
      EXPECT_EQ(got, c.expect) << c.name;
      continue;
    }
    auto calls = engine->seen();
    bool found = false;
    // The expected call may stand anywhere in the record, since one operation can make several
    // engine calls. Some entries end in " ok", and both forms are accepted.
    for (const auto& call : calls) found = found || call == c.expect || call == c.expect + " ok";
    EXPECT_TRUE(found) << c.name << ": wanted " << c.expect << ", engine saw " << testing::PrintToString(calls);
  }

  // The side panel: keyword and position 1 read the same tab; position 0 is the operation's.
  const std::string native_get = agent::dispatch::run_builtin(*t, "sidebar_tab", {{"operation", "get"}, {"tab_id", "d2"}}).text;
  // Checked first, so that the comparisons below cannot pass on two equal error texts.
  EXPECT_TRUE(native_get.starts_with("Tab d2 (Doc)"));
  EXPECT_EQ(run("sidebar_tab", {S("GET"), S("d2")}, {}), "ok:" + native_get);
  EXPECT_EQ(run("sidebar_tab", {S("get")}, {{"tab_id", S("d2")}}), "ok:" + native_get);
  // As with the browser, "d2" in position 0 is not taken as the tab, so the id is empty and the
  // message ends after the colon.
  EXPECT_EQ(run("sidebar_tab", {S("d2")}, {{"operation", S("activate")}}), "ok:Tab not found: ");
  // `open` takes its path first, as a keyword or in position 1, and defaults to a document;
  // focus follows truthiness.
  EXPECT_EQ(run("sidebar_tab", {S("open"), S("notes.md")}, {}), "ok:Document not found: " + (dir() / "notes.md").string());
  testing_support::write_file(dir() / "n.md", "# N");
  // Tab d1 is still shown, so without focus this document would open in the background; the
  // non-empty string counts as true and brings it to the front.
  std::string opened = run("sidebar_tab", {S("open")}, {{"path", S("n.md")}, {"focus", S("yes")}});
  EXPECT_TRUE(opened.starts_with("ok:Opened document tab ")) << opened;
  EXPECT_EQ(app->app_tabs_snapshot().active, app->app_tabs_snapshot().tabs.back().id);
  // Integer 0 counts as false. A tab is shown by now, so the new one, last in the list, stays
  // behind it.
  run("sidebar_tab", {S("open")}, {{"path", S("n.md")}, {"focus", Value::integer(0)}});
  EXPECT_NE(app->app_tabs_snapshot().active, app->app_tabs_snapshot().tabs.back().id);
  EXPECT_EQ(run("sidebar_tab", {S("close"), S("d1")}, {}), "ok:Closed tab d1");
}

}  // namespace
