// App-tab windows on a real GTK display: the registry opens them from another thread,
// they load the tab page from the program's own interface scheme (the embedded server
// serves no interface files, so an http://127.0.0.1:8090/window/... page would be blank),
// and a window closed behind the registry's back is forgotten.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app_windows/app_windows.hpp"
#include "core/tempfile.hpp"
#include "desktop/commands.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/window.hpp"
#include "desktop_session.hpp"
#include "fake_maker.hpp"

namespace {

using testing_support::DesktopSession;

// Runs the event loop until `done` holds or the time is up.
template <class F>
bool pump_until(F&& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<GtkWindow*> tab_windows(const std::string& role) {
  std::vector<GtkWindow*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    const char* r = gtk_window_get_role(w);
    if (r && role == r) out.push_back(w);
  }
  g_list_free(all);
  return out;
}

// Runs the registry call on a worker thread while this thread runs the event loop.
template <class F>
auto off_loop(F&& f) {
  using R = decltype(f());
  std::optional<R> result;
  std::atomic<bool> done{false};
  std::thread t([&] {
    result.emplace(f());
    done = true;
  });
  EXPECT_TRUE(pump_until([&] { return done.load(); }));
  t.join();
  return std::move(*result);
}

struct JsAnswer {
  bool done = false;
  std::optional<std::string> json;  // the value as JSON, when the call succeeded
  std::string error;
};

// Runs `body` as an async function in the page and waits for its result.
JsAnswer call_js(WebKitWebView* view, const char* body) {
  JsAnswer a;
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* out = static_cast<JsAnswer*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v) {
          char* j = jsc_value_to_json(v, 0);
          out->json = j ? j : "null";
          g_free(j);
          g_object_unref(v);
        } else {
          out->error = err ? err->message : "";
          if (err) g_error_free(err);
        }
        out->done = true;
      },
      &a);
  EXPECT_TRUE(pump_until([&] { return a.done; }));
  return a;
}

TEST(TabWindows, OpenFromAnotherThreadShowsTheTabPageOfTheOwnInterface) {
  std::optional<DesktopSession> session;
  if (auto why = DesktopSession::start(session, true)) GTEST_SKIP() << "no test desktop: " << *why;
  for (auto& [k, v] : session->env()) ::setenv(k.c_str(), v.c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  desktop::mark_main_thread();
  auto dir = core::TempDir::create("tolvane-tabs");
  ASSERT_TRUE(dir);

  WebKitWebContext* ctx = desktop::make_web_context(dir->path().string(), false);
  desktop::CommandServices services = desktop::unavailable_services();
  app_windows::AppWindows reg;
  reg.register_app(std::make_shared<desktop::GtkTabWindows>(ctx, &services, ""));

  auto opened = off_loop([&] { return reg.open_window("tab-1", "Mail"); });
  ASSERT_TRUE(opened) << opened.error().message;
  auto wins = tab_windows("apptab-tab-1");
  ASSERT_EQ(wins.size(), 1u);
  EXPECT_STREQ(gtk_window_get_title(wins[0]), "Mail");
  int w = 0, h = 0;
  gtk_window_get_default_size(wins[0], &w, &h);
  EXPECT_EQ(w, 940);
  EXPECT_EQ(h, 720);

  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(wins[0])));
  EXPECT_STREQ(webkit_web_view_get_uri(view), "tolvane://localhost/window/tab-1");
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
  // The page has content: the interface (here the not-installed page) answered the path.
  std::optional<std::string> text;
  webkit_web_view_evaluate_javascript(
      view, "document.body ? document.body.innerText : ''", -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* out = static_cast<std::optional<std::string>*>(data);
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        char* s = v ? jsc_value_to_string(v) : nullptr;
        out->emplace(s ? s : "");
        g_free(s);
        if (v) g_object_unref(v);
      },
      &text);
  ASSERT_TRUE(pump_until([&] { return text.has_value(); }));
  EXPECT_NE(text->find("TolVane"), std::string::npos) << *text;

  // The interface reaches the commands through window.tolvane.invoke.
  auto got = call_js(view, "return await window.tolvane.invoke('browser_display_get', {});");
  EXPECT_EQ(got.json, "\"docked\"") << got.error;
  auto bad = call_js(view, "return await window.tolvane.invoke('browser_display_set', {mode: 'nowhere'});");
  EXPECT_FALSE(bad.json);
  EXPECT_NE(bad.error.find("Unknown browser display mode \"nowhere\""), std::string::npos) << bad.error;
  auto unknown = call_js(view, "return await window.tolvane.invoke('no_such_command', {});");
  EXPECT_NE(unknown.error.find("not found"), std::string::npos) << unknown.error;

  // The update check reaches the updater from the page, against a loopback feed.
  {
    testing_support::FakeMaker maker;
    maker.set_feed({200, R"({"update_available":true,"version":"1.21.0","notes":"fixes"})"});
    ::setenv("TOLVANE_MAKER_API_URL", maker.base_url().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir->path() / "xdg").c_str(), 1);
    desktop::add_updater_services(services, &desktop::emit_app_event, [] {});
    auto upd = call_js(view, "return await window.tolvane.invoke('check_for_update', {force: true});");
    ::unsetenv("TOLVANE_MAKER_API_URL");
    ::unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(upd.json) << upd.error;
    auto info = core::json::Json::parse(*upd.json);
    EXPECT_EQ(info["status"], "available");
    EXPECT_EQ(info["version"], "1.21.0");
    EXPECT_EQ(info["notes"], "fixes");
    EXPECT_TRUE(std::filesystem::exists(dir->path() / "xdg" / "app.tolvane.desktop" / "update_state.json"));
  }

  // Application events reach the interface's listeners, sent from any thread, until the
  // listener stops listening.
  auto listening = call_js(view,
                           "window.got = []; window.marks = 0;"
                           "window.stop = window.tolvane.listen('browser://element-picked', e => window.got.push(e));"
                           "window.tolvane.listen('mark', () => window.marks++); return true;");
  ASSERT_EQ(listening.json, "true") << listening.error;
  auto emit_from_thread = [](const std::string& event, const core::json::Json& payload) {
    std::thread([&] { desktop::emit_app_event(event, payload); }).join();
  };
  auto marks_reach = [&](const char* n) {
    return pump_until([&] { return call_js(view, "return window.marks;").json == std::optional<std::string>(n); });
  };
  emit_from_thread("browser://element-picked", core::json::Json{{"cancelled", true}});
  emit_from_thread("mark", nullptr);
  ASSERT_TRUE(marks_reach("1"));
  auto got_events = call_js(view, "return JSON.stringify(window.got);");
  EXPECT_EQ(got_events.json, R"("[{\"event\":\"browser://element-picked\",\"payload\":{\"cancelled\":true}}]")");
  ASSERT_TRUE(call_js(view, "window.stop(); return true;").json);
  emit_from_thread("browser://element-picked", core::json::Json{{"tag", "a"}});
  emit_from_thread("mark", nullptr);
  ASSERT_TRUE(marks_reach("2"));
  EXPECT_EQ(call_js(view, "return window.got.length;").json, "1");

  // A page that is not the program's own gets neither the bridge nor the commands.
  webkit_web_view_load_html(view, "<p>other</p>", "https://example.invalid/");
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
  auto other = call_js(view, "return typeof window.tolvane;");
  EXPECT_EQ(other.json, "\"undefined\"");
  auto direct = call_js(view, "return await window.webkit.messageHandlers.tolvane.postMessage({cmd: 'browser_display_get', args: {}});");
  EXPECT_FALSE(direct.json) << *direct.json;
  EXPECT_NE(direct.error.find("only available to the TolVane interface"), std::string::npos) << direct.error;

  // A second open shows the same window; nothing new is built.
  ASSERT_TRUE(off_loop([&] { return reg.open_window("tab-1", "Mail"); }));
  EXPECT_EQ(tab_windows("apptab-tab-1").size(), 1u);
  EXPECT_EQ(off_loop([&] { return reg.undocked_ids(); }), std::vector<std::string>{"tab-1"});

  // Destroyed behind the registry's back: forgotten, and the next open builds a new one.
  gtk_widget_destroy(GTK_WIDGET(wins[0]));
  EXPECT_FALSE(off_loop([&] { return reg.has_window("tab-1"); }));
  ASSERT_TRUE(off_loop([&] { return reg.open_window("tab-1", "Mail"); }));
  EXPECT_EQ(tab_windows("apptab-tab-1").size(), 1u);

  // Closing through the registry closes the window.
  reg.close_window("tab-1");
  EXPECT_TRUE(pump_until([] { return tab_windows("apptab-tab-1").empty(); }));
  EXPECT_TRUE(reg.undocked_ids().empty());
}

}  // namespace
