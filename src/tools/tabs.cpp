// The side panel's application tabs as the agent's tools reach them: list, read, show,
// close, undock, dock and open, plus the shared steps the browser tool uses (storing a tab,
// the "[view]" line, the announcements). The list lives in the application state behind
// its lock; every change is saved while the lock is held, and announced after it is released.
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include "app_state/app_state.hpp"
#include "browser/open_tab.hpp"
#include "browser/text.hpp"
#include "browser_agent/adapter.hpp"
#include "browser_agent/adapter/backend.hpp"
#include "core/blocking_pool.hpp"
#include "core/unicode.hpp"
#include "stores/json_files.hpp"
#include "tools/tools.hpp"

namespace tools {

namespace {

// Tools answer the agent in text, so a failure's message takes the place of the result.
std::string text_of(const core::Result<std::string>& a) { return a.ok() ? a.value() : a.error().message; }

// Returns a copy because the pointer from find refers into the list, which other threads may
// change once the lock is released.
std::optional<::browser::Tab> copy_tab(app_state::AppState& app, const std::string& id) {
  return app.app_tabs.with([&](::browser::AppTabs& tabs) -> std::optional<::browser::Tab> {
    if (const ::browser::Tab* t = tabs.find(id)) return *t;
    return std::nullopt;
  });
}

// Sets the shown tab and saves; false when no tab has the id.
bool set_shown(app_state::AppState& app, const std::string& id) {
  return app.app_tabs.with([&](::browser::AppTabs& tabs) {
    // An unknown id returns before the save, so nothing is written when nothing changed.
    if (!tabs.set_active(id)) return false;
    ::browser::save_app_tabs(app.data_dir(), tabs);
    return true;
  });
}

}  // namespace

void Tools::emit_apptab(const std::string& name, const Json& properties) const {
  emit_apptabs({{name, properties}});
}

void Tools::emit_apptabs(std::vector<std::pair<std::string, Json>> events) const {
  // Each batch carries its own shared pointer to the state, so the state stays alive until its
  // events are sent, even if this object is gone by then.
  if (!state || events.empty()) return;
  // Announced off the caller's thread, in the order the changes were made: the batches wait
  // in one queue that a single pool job empties, so a close is never announced after the
  // activation or the next call's change that follows it.
  using Batch = std::pair<std::shared_ptr<app_state::AppState>, std::vector<std::pair<std::string, Json>>>;
  struct Publisher {
    std::mutex mu;
    std::deque<Batch> queue;
    bool draining = false;
  };
  static Publisher* publisher = new Publisher();  // never destroyed: a job may still run at exit
  {
    // Queueing and testing the flag happen under one lock, and the job clears the flag under the
    // same lock when it finds the queue empty. A batch is therefore either picked up by the
    // running job or starts a new one; splitting the two steps could leave it waiting.
    std::lock_guard g(publisher->mu);
    publisher->queue.emplace_back(state, std::move(events));
    if (publisher->draining) return;
    publisher->draining = true;
  }
  core::blocking::spawn([] {
    for (;;) {
      Batch batch;
      {
        // The lock covers only taking a batch out. Sending happens after it is released, so
        // callers can queue more while listeners run.
        std::lock_guard g(publisher->mu);
        if (publisher->queue.empty()) {
          publisher->draining = false;
          return;
        }
        batch = std::move(publisher->queue.front());
        publisher->queue.pop_front();
      }
      // One failed announcement must not stop the queue for good.
      for (const auto& [name, props] : batch.second) {
        try {
          batch.first->bus().emit_global(name, props);
        } catch (...) {
        }
      }
    }
  });
}

// The result tells whether the tab was added or replaced an existing one, and open_app picks the
// event name by it. Without application state nothing is stored and the answer is false.
bool Tools::upsert_app_tab(const ::browser::Tab& tab, bool focus) const {
  if (!state) return false;
  return state->app_tabs.with([&](::browser::AppTabs& tabs) {
    bool added = tabs.upsert(tab, focus);
    ::browser::save_app_tabs(state->data_dir(), tabs);
    return added;
  });
}

std::string Tools::view_line() const {
  if (!state) return "[view] side panel has no tab shown right now";
  // Title and URL are copied out under the lock and the line is built afterwards. An active id
  // whose tab is no longer in the list counts as nothing shown.
  auto shown = state->app_tabs.with([](::browser::AppTabs& tabs) -> std::optional<std::pair<std::string, std::string>> {
    if (!tabs.active) return std::nullopt;
    const ::browser::Tab* t = tabs.find(*tabs.active);
    if (!t) return std::nullopt;
    return std::make_pair(t->title, t->url);
  });
  if (!shown) return "[view] side panel has no tab shown right now";
  return "[view] side panel shows \"" + shown->first + "\" (" + shown->second +
         ") — the user sees your pages live; no extra show step exists";
}

// Removes the tab from the list and saves first, then leaves closing the page and the window to
// pool jobs, so the answer does not wait for either.
std::string Tools::close_tab(const std::string& tab_id) const {
  if (!state) return "Tab not found: " + tab_id;
  auto app = state;
  std::optional<::browser::Tab> removed;
  std::optional<std::string> announce;
  app->app_tabs.with([&](::browser::AppTabs& tabs) {
    // Must be read before remove, because after it tabs.active may already name another tab.
    const bool was_active = tabs.active && *tabs.active == tab_id;
    removed = tabs.remove(tab_id);
    if (removed) ::browser::save_app_tabs(app->data_dir(), tabs);
    // A successor is announced only when the closed tab was the shown one and the new active tab
    // has no window of its own.
    if (removed && was_active && tabs.active && !app->app_windows->has_window(*tabs.active)) announce = tabs.active;
  });
  if (tab_id.starts_with("web-")) {
    // The backend knows the page without the list's prefix: "web-7" is closed as "7". This comes
    // before the check on removed, so a page the list does not hold is still closed in the
    // browser.
    if (auto engine = app->browser_engine.get(); engine && engine->backend)
      core::blocking::spawn([engine, id = tab_id.substr(4)] { (void)engine->backend->tab_close(id); });
  }
  if (!removed) return "Tab not found: " + tab_id;
  core::blocking::spawn([app, tab_id] { app->app_windows->close_window(tab_id); });
  std::vector<std::pair<std::string, Json>> events;
  events.push_back({"apptab.closed", Json{{"tab_id", tab_id}, {"tab", removed->to_json()}}});
  // Queued after the close, so listeners see the old tab go before the next one is shown.
  if (announce) events.push_back({"apptab.activated", Json{{"tab_id", *announce}}});
  emit_apptabs(std::move(events));
  return "Closed tab " + tab_id;
}

// Pages may have opened or closed in the browser since the last call, so the list is synced before
// the snapshot is taken. view_line then takes the lock again and reads the current state, not this
// snapshot.
std::string Tools::list_tabs() const {
  sync_browser_tabs();
  auto tabs = state ? state->app_tabs_snapshot() : ::browser::AppTabs{};
  if (tabs.tabs.empty()) return "No tabs open.";
  std::string out = "Open tabs (" + std::to_string(tabs.tabs.size()) + "):";
  for (const auto& t : tabs.tabs) {
    std::string title = t.title.empty() ? t.url : t.title;
    // The id prefix is tested first, so a live page reads "page" whatever its other fields hold;
    // tabs that are neither page nor document show their kind.
    std::string label = t.id.starts_with("web-") ? "page" : t.app == "document" ? "document" : t.kind;
    out += "\n- " + t.id + " — " + title + " [" + label + "]";
    if (tabs.active && *tabs.active == t.id) out += " (shown in the side panel)";
    if (!t.url.empty() && t.url != t.title) out += "\n    " + t.url;
  }
  return out + "\n\n" + view_line();
}

// The application's own list is asked first, and what it stored is returned without contacting the
// browser. An id it does not hold goes to the browser backend unchanged.
std::string Tools::get_tab(const std::string& tab_id) const {
  std::optional<::browser::Tab> tab = state ? copy_tab(*state, tab_id) : std::nullopt;
  if (!tab) {
    auto adapter = browser_adapter();
    // The adapter's message is added so the agent can tell a missing tab from a browser that could
    // not be reached.
    if (!adapter.ok()) return "Tab not found: " + tab_id + " (" + adapter.error().message + ")";
    return text_of(adapter.value()->backend->tab_read(tab_id));
  }
  std::string out = "Tab " + tab->id + " (" + tab->title + ")\nApp: " + tab->app + "\nKind: " + tab->kind +
                    "\nURL: " + tab->url + "\nStatus: " + tab->status;
  if (!tab->message.empty()) out += "\nMessage: " + tab->message;
  if (!tab->text.empty()) out += "\n\nContent:\n" + tab->text;
  if (!tab->results.empty()) {
    out += "\n\nResults:";
    size_t n = 0;
    for (const auto& r : tab->results)
      out += "\n" + std::to_string(++n) + ". " + r.title + "\n   URL: " + r.url + "\n   " + r.snippet;
  }
  return out;
}

// Three cases: a live page is switched to in the browser and shown, a tab with its own window has
// that window raised and the panel left as it is, and any other tab becomes the one shown in the
// panel.
std::string Tools::activate_tab(const std::string& tab_id) const {
  std::optional<::browser::Tab> tab = state ? copy_tab(*state, tab_id) : std::nullopt;
  // Without application state the copy is empty too, so past this line state is set and can be
  // used without another check.
  if (!tab) return "Tab not found: " + tab_id;
  if (tab_id.starts_with("web-")) {
    if (auto engine = state->browser_engine.get(); engine && engine->backend) {
      (void)engine->backend->tab_switch(tab_id.substr(4));
      sync_browser_tabs();
    }
    // The sync above leaves the panel alone while a tab of another app is shown there, so the
    // requested page has to be made active explicitly.
    state->app_tabs.with([&](::browser::AppTabs& tabs) {
      if (tabs.set_active(tab_id)) ::browser::save_app_tabs(state->data_dir(), tabs);
    });
    emit_apptab("apptab.activated", Json{{"tab_id", tab_id}});
    return "Switched the browser to " + tab->url + " and showed it in the side panel.";
  }
  if (state->app_windows->has_window(tab_id)) {
    auto raised = state->app_windows->open_window(tab_id, tab->title);
    if (!raised.ok()) return "Could not raise the tab window: " + raised.error().message;
    return "Raised the " + tab->title + " tab's window to the foreground (tab " + tab_id + ").";
  }
  set_shown(*state, tab_id);
  emit_apptab("apptab.activated", Json{{"tab_id", tab_id}});
  return "Brought tab " + tab_id + " (" + tab->title + ") to the foreground — it is now shown in the side panel.";
}

std::string Tools::undock_tab(const std::string& tab_id) const {
  std::optional<::browser::Tab> tab = state ? copy_tab(*state, tab_id) : std::nullopt;
  if (!tab) return "Tab not found: " + tab_id;
  // A "web-" tab mirrors a page of the shared browser, so it is refused before the list or any
  // window is touched.
  if (tab_id.starts_with("web-")) return "Live browser tabs stay in the sidebar so the user and agent share the same page.";
  state->app_tabs.with([&](::browser::AppTabs& tabs) {
    // The panel is emptied only if it shows this very tab; undocking a tab in the background
    // leaves the shown one in place.
    if (tabs.active && *tabs.active == tab_id) {
      tabs.active.reset();
      ::browser::save_app_tabs(state->data_dir(), tabs);
    }
  });
  auto opened = state->app_windows->open_window(tab_id, tab->title);
  if (!opened.ok()) return "Could not undock tab " + tab_id + ": " + opened.error().message;
  emit_apptab("apptab.undocked", Json{{"tab_id", tab_id}});
  return "Undocked tab " + tab_id + " (" + tab->title + ") — Opened the standalone window.";
}

std::string Tools::dock_tab(const std::string& tab_id) const {
  if (state) {
    // The window is closed only for an id the list knows. The copy is used just as that test, and
    // its lock is released before the window call.
    if (copy_tab(*state, tab_id)) state->app_windows->close_window(tab_id);
    state->app_tabs.with([&](::browser::AppTabs& tabs) {
      if (tabs.find(tab_id)) tabs.active = tab_id;
      ::browser::save_app_tabs(state->data_dir(), tabs);
    });
    emit_apptab("apptab.docked", Json{{"tab_id", tab_id}});
  }
  return "Docked tab " + tab_id + " back to the sidebar tabs.";
}

std::string Tools::open_app(const std::string& app, const std::string& url, const std::optional<std::string>& title,
                            const std::optional<std::string>& kind, const std::optional<std::string>& content,
                            const std::optional<std::string>& path, bool focus) const {
  const std::string app_name(core::text::trim(app));
  // A URL for the browser app goes to browser_open and no tab is built here. Kinds "html" and
  // "text" are the exception and continue below, as does a blank URL.
  if (app_name == "browser" && !core::text::is_blank(url) && (!kind || (*kind != "html" && *kind != "text")))
    return "(sidebar_tab 'open' with a URL is a legacy alias — pages always open in the one browser; prefer "
           "browser(operation='open'))\n" +
           browser_open(url, false);
  std::optional<std::string> doc_path = path;
  if (app_name == "document") {
    // A blank path leaves the url as the document, as the tab builder reads it.
    if (path && !core::text::is_blank(*path)) doc_path = core::text::repair_utf8(resolve_path(*path).string());
    // The file that will be read passes the guard like every other read.
    std::string read = doc_path && !core::text::is_blank(*doc_path) ? *doc_path : url;
    // The guard sees the same resolved path the tab builder receives, or the url when the path is
    // blank. It has to run before open_tab_for, so that a refused document never reaches the
    // builder.
    if (auto refused = guard_gate(guard::Act::read(read))) return *refused;
  }
  auto built = ::browser::open_tab_for({app, url, title, kind, content, doc_path});
  if (!built) return built.error().message;
  ::browser::Tab tab = std::move(*built);
  bool shown = true;
  if (state) {
    // A new tab takes the panel by itself only if that hides nothing: no tab is active, the active
    // id is no longer in the list, or the active tab lives in its own window. Otherwise the shown
    // tab stays.
    shown = state->app_tabs.with([&](::browser::AppTabs& tabs) {
      if (!tabs.active) return true;
      if (!tabs.find(*tabs.active)) return true;
      return state->app_windows->has_window(*tabs.active);
    });
  }
  // Browser tabs and an explicit focus override that and take the panel in any case.
  if (tab.app == "browser" || focus) shown = true;
  bool added = upsert_app_tab(tab, shown);
  emit_apptab(added ? "apptab.opened" : "apptab.updated", Json{{"tab", tab.to_json()}, {"focus", shown}});
  // Only the answer is shortened; the stored tab keeps its full text, which get_tab returns.
  std::string preview = ::browser::truncate(tab.text, 4000);
  if (tab.text.empty())
    preview = tab.app != "browser" ? "(document preview is ready)"
                                   : "(no readable content — the page loads in the browser tab)";
  return "Opened " + app + " tab " + tab.id + " (" + tab.title + ") (kind: " + tab.kind +
         ", URL: " + (tab.url.empty() ? "—" : tab.url) + ").\n\nContent snapshot:\n" + preview;
}

// Makes the list's "web-" tabs match the pages the browser reports: known ones are updated, new
// ones added, vanished ones dropped, and then the shown tab is settled. Other tabs keep their
// content and order. Events are gathered under the lock and sent after it.
void Tools::sync_browser_tabs() const {
  if (!state) return;
  auto adapter = browser_adapter();
  if (!adapter.ok()) return;
  auto rows = adapter.value()->backend->list_tabs_structured();
  // A failed listing must not pass for an empty one, or every page tab would be dropped as closed.
  if (!rows.ok()) return;
  std::vector<std::pair<std::string, Json>> events;
  state->app_tabs.with([&](::browser::AppTabs& tabs) {
    const std::string now = stores::now_iso();
    std::set<std::string> live;
    for (const auto& row : rows.value()) {
      std::string id = "web-" + row.id;
      live.insert(id);
      // The stored title is compared with this value and not with row.title; otherwise a page with
      // a blank title would count as changed at each sync.
      std::string shown = core::text::is_blank(row.title) ? row.url : row.title;
      if (::browser::Tab* t = tabs.find(id)) {
        // Only a real difference moves updated_at and produces an event, so a sync that finds the
        // same pages announces no updates.
        if (t->url != row.url || t->title != shown) {
          t->url = row.url;
          t->title = shown;
          t->updated_at = now;
          events.push_back({"apptab.updated", Json{{"tab", t->to_json()}, {"focus", false}}});
        }
        continue;
      }
      ::browser::Tab t;
      t.id = id;
      t.title = shown;
      t.app = "browser";
      t.kind = "url";
      t.url = row.url;
      t.status = "ready";
      t.created_at = now;
      t.updated_at = now;
      tabs.tabs.push_back(t);
      events.push_back({"apptab.opened", Json{{"tab", t.to_json()}, {"focus", false}}});
    }
    std::vector<::browser::Tab> kept;
    kept.reserve(tabs.tabs.size());
    for (auto& t : tabs.tabs) {
      // Only "web-" tabs can be dropped here, because live holds browser pages alone and a
      // document would never be found in it.
      if (t.id.starts_with("web-") && !live.count(t.id)) events.push_back({"apptab.closed", Json{{"tab_id", t.id}}});
      else kept.push_back(std::move(t));
    }
    tabs.tabs = std::move(kept);
    // Points into rows, which outlives this block, so replacing the tab list does not affect it.
    const browser_agent::adapter::BackendTab* engine_active = nullptr;
    for (const auto& row : rows.value())
      if (row.active) {
        engine_active = &row;
        break;
      }
    if (engine_active) {
      std::string c = "web-" + engine_active->id;
      // Looked up after the list was replaced: if the active page has just vanished, this is null
      // and the browser's own active page takes over.
      const ::browser::Tab* a = tabs.active ? tabs.find(*tabs.active) : nullptr;
      bool document_shown = a && a->app != "browser";
      // A shown tab of another app is never pushed aside by a page change in the browser. An empty
      // tabs.active also differs from c, so an empty panel gets the page.
      if (!document_shown && tabs.active != c) {
        tabs.active = c;
        events.push_back({"apptab.activated", Json{{"tab_id", c}}});
      }
    } else if (tabs.active && tabs.active->starts_with("web-")) {
      if (tabs.tabs.empty()) tabs.active.reset();
      else tabs.active = tabs.tabs.back().id;
    }
    ::browser::save_app_tabs(state->data_dir(), tabs);
  });
  // Sent once the lock is free; with no changes the vector is empty and emit_apptabs returns at
  // once.
  emit_apptabs(std::move(events));
}

}  // namespace tools
