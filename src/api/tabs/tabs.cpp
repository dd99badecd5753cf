/*
 * Keeps the application's tab list in step with its saved file, the standalone windows and the
 * engine pages as tabs are opened, shown, undocked, docked and closed. The list is changed through
 * app_tabs.with, whose callback does the change and the save together; results needed later are
 * carried out of it in local variables. The session handlers reuse the same functions, so a tab
 * closed under a session path is closed for the whole application.
 */
#include "api/tabs/tabs.hpp"

#include <algorithm>
#include <set>

#include "api/http/json_body.hpp"
#include "browser/open_tab.hpp"
#include "browser_agent/adapter.hpp"
#include "browser_agent/adapter/backend.hpp"

namespace api::tabs {

namespace {

Response ok() { return Response::json(200, Json{{"ok", true}}); }

// Makes `tab_id` the shown tab and saves; false when no tab has that id.
bool activate(app_state::AppState& app, const std::string& tab_id) {
  return app.app_tabs.with([&](::browser::AppTabs& tabs) {
    // An unknown id leaves before the save, so the file is written only for a tab that exists.
    if (!tabs.set_active(tab_id)) return false;
    ::browser::save_app_tabs(app.data_dir(), tabs);
    return true;
  });
}

Response activate_response(app_state::AppState& app, const std::string& tab_id) {
  if (!activate(app, tab_id)) return Response::error(404, "Tab not found");
  app.bus().emit_global("apptab.activated", Json{{"tab_id", tab_id}});
  return ok();
}

}  // namespace

// An unknown id is no error: nothing is removed, so the save, the window close and "apptab.closed"
// are skipped, and both close endpoints still answer ok.
void remove_app_tab(app_state::AppState& app, const std::string& tab_id) {
  // The engine is given the part after the prefix: "web-7" closes page "7".
  if (tab_id.size() > 3 && tab_id.starts_with("web-")) {
    // The engine call runs outside every lock; its outcome does not change the close.
    if (auto engine = app.browser_engine.get(); engine && engine->backend)
      (void)engine->backend->tab_close(tab_id.substr(4));
  }
  std::optional<::browser::Tab> removed;
  std::optional<std::string> announce;
  app.app_tabs.with([&](::browser::AppTabs& tabs) {
    // Must be read before remove, which can make another tab the active one; comparing afterwards
    // would miss that the shown tab changed.
    const bool was_active = tabs.active && *tabs.active == tab_id;
    removed = tabs.remove(tab_id);
    if (removed) ::browser::save_app_tabs(app.data_dir(), tabs);
    if (was_active && tabs.active && !app.app_windows->has_window(*tabs.active)) announce = tabs.active;
  });
  if (removed) {
    app.app_windows->close_window(tab_id);
    app.bus().emit_global("apptab.closed", Json{{"tab_id", tab_id}, {"tab", removed->to_json()}});
  }
  if (announce) app.bus().emit_global("apptab.activated", Json{{"tab_id", *announce}});
}

Json app_tab_placements(app_state::AppState& app, const ::browser::AppTabs& tabs) {
  auto ids = app.app_windows->undocked_ids();
  std::set<std::string> undocked(ids.begin(), ids.end());
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  // Members are appended without a key lookup, so `seen` has to drop repeated ids. For tabs a, b,
  // a with b undocked the result is {"a": "strip", "b": "window"}.
  std::set<std::string> seen;
  for (const auto& t : tabs.tabs) {
    if (!seen.insert(t.id).second) continue;
    members.emplace_back(t.id, undocked.count(t.id) ? "window" : "strip");
  }
  return out;
}

Response list_app_tabs(const ApiState& st, Request&) {
  auto tabs = st.app->app_tabs_snapshot();
  Json placements = app_tab_placements(*st.app, tabs);
  // Written straight as text: a listing of a thousand tabs is a megabyte of JSON.
  Response r = Response::json(200, Json::object());
  // The response is made first, then its body is replaced piece by piece: append_tabs_json_open
  // leaves the object open for the placements, and the last '}' closes it.
  r.body.clear();
  ::browser::append_tabs_json_open(r.body, tabs);
  r.body += ",\"placements\":";
  r.body += core::json::dump_compact(placements);
  r.body += '}';
  return r;
}

Response open_app_tab(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  ::browser::OpenTabInput in;
  bool focus_asked = false;
  core::json::RecordReader r("OpenAppTabRequest");
  r.field("app", in.app).field("url", in.url).field("title", in.title).field("kind", in.kind)
      .field("content", in.content).field("path", in.path).field("focus", focus_asked);
  if (auto read = r.read(body); !read.ok()) return unfit_body(read.error().message);

  auto built = ::browser::open_tab_for(in);
  if (!built) return Response::error(400, built.error().message);
  ::browser::Tab tab = std::move(*built);
  auto& app = *st.app;

  // A tab takes the focus when it is a browser tab, when asked for, or when the strip shows
  // nothing: no valid active tab, or one that sits in its own window. With a docked tab active and
  // no `focus` in the request, it opens in the background.
  bool focus = tab.app == "browser" || focus_asked;
  if (!focus) {
    focus = app.app_tabs.with([&](::browser::AppTabs& tabs) {
      if (!tabs.active || !tabs.find(*tabs.active)) return true;
      return app.app_windows->has_window(*tabs.active);
    });
  }
  bool is_new = app.app_tabs.with([&](::browser::AppTabs& tabs) {
    bool added = tabs.upsert(tab, focus);
    ::browser::save_app_tabs(app.data_dir(), tabs);
    return added;
  });
  Json tab_json = tab.to_json();
  app.bus().emit_global(is_new ? "apptab.opened" : "apptab.updated", Json{{"tab", tab_json}, {"focus", focus}});
  return Response::json(200, Json{{"tab", std::move(tab_json)}, {"is_new", is_new}});
}

Response close_app_tab(const ApiState& st, Request& req) {
  remove_app_tab(*st.app, req.param("tab_id"));
  return ok();
}

Response activate_app_tab(const ApiState& st, Request& req) { return activate_response(*st.app, req.param("tab_id")); }

Response undock_app_tab(const ApiState& st, Request& req) {
  auto& app = *st.app;
  const std::string tab_id = req.param("tab_id");
  // Copies the tab out, since a pointer into the list must not be used after the lock is released;
  // its title is needed for the window below.
  auto tab = app.app_tabs.with([&](::browser::AppTabs& tabs) -> std::optional<::browser::Tab> {
    if (const ::browser::Tab* t = tabs.find(tab_id)) return *t;
    return std::nullopt;
  });
  if (!tab) return Response::error(404, "Tab not found");
  if (tab->id.starts_with("web-")) return Response::error(400, "Live browser tabs stay in the sidebar");
  app.app_tabs.with([&](::browser::AppTabs& tabs) {
    // The strip no longer shows an undocked tab, so a matching active id is cleared; if another
    // tab is active, nothing changes and nothing is saved.
    if (tabs.active && *tabs.active == tab_id) {
      tabs.active.reset();
      ::browser::save_app_tabs(app.data_dir(), tabs);
    }
  });
  if (auto opened = app.app_windows->open_window(tab_id, tab->title); !opened.ok())
    return Response::error(500, opened.error().message);
  app.bus().emit_global("apptab.undocked", Json{{"tab_id", tab_id}});
  return ok();
}

Response dock_app_tab(const ApiState& st, Request& req) {
  auto& app = *st.app;
  const std::string tab_id = req.param("tab_id");
  bool known = app.app_tabs.with([&](::browser::AppTabs& tabs) { return tabs.find(tab_id) != nullptr; });
  if (known) app.app_windows->close_window(tab_id);
  // Looked up again because the tab may have been closed since the first lock was released; only a
  // tab still listed becomes active.
  app.app_tabs.with([&](::browser::AppTabs& tabs) {
    if (tabs.find(tab_id)) tabs.active = tab_id;
    ::browser::save_app_tabs(app.data_dir(), tabs);
  });
  app.bus().emit_global("apptab.docked", Json{{"tab_id", tab_id}});
  return ok();
}

}  // namespace api::tabs

namespace api::sessions {

Response list_session_tabs(const ApiState& st, Request&) {
  Response r = Response::json(200, Json::object());
  r.body.clear();
  ::browser::append_tabs_json_open(r.body, st.app->app_tabs_snapshot());
  r.body += '}';
  return r;
}

Response close_session_tab(const ApiState& st, Request& req) {
  api::tabs::remove_app_tab(*st.app, req.param("tab_id"));
  return Response::json(200, Json{{"ok", true}});
}

// The request is passed on as it is, so this route must name its parameter `tab_id` too.
Response activate_session_tab(const ApiState& st, Request& req) {
  return api::tabs::activate_app_tab(st, req);
}

}  // namespace api::sessions
