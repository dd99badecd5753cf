// Session list, read, create and delete.
#include "api/sessions/sessions.hpp"

#include "api/http/json_body.hpp"
#include "questions/pending_questions.hpp"

namespace api::sessions {

namespace {

// Sessions of these kinds run in the background (workflow runs, memory upkeep) and stay
// out of the list beside the chat; they can still be opened by id.
bool hidden_kind(const std::string& kind) { return kind == "workflow" || kind == "memory"; }

}  // namespace

Response list_sessions(const ApiState& st, Request& req) {
  // A present workspace_id wins even when empty; project_id is its older name.
  std::string filter;
  if (auto w = req.query.find("workspace_id"); w != req.query.end()) {
    filter = w->second;
  } else if (auto p = req.query.find("project_id"); p != req.query.end()) {
    filter = p->second;
  }
  Json out = Json::array();
  {
    auto store = st.app->sessions.lock();
    for (const auto& s : store->list_sessions(filter)) {
      if (!hidden_kind(s.kind)) out.push_back(s.to_json());
    }
  }
  return Response::json(200, out);
}

Response get_session(const ApiState& st, Request& req) {
  // {"session","messages","todos","tabs","active_tab"} as one compact JSON text; the
  // messages come from the store's cached texts of them, not from a copy of the history.
  const std::string sid = req.param("sid");
  std::string body = "{\"session\":";
  {
    auto store = st.app->sessions.lock();
    auto session = store->get_session(sid);
    if (!session) return Response::error(404, "Session not found");
    body += core::json::dump_compact(session->to_json());
    body += ",\"messages\":";
    store->append_messages_compact(sid, body);
    Json todos = Json::array();
    for (const auto& t : store->get_todos(sid)) todos.push_back(t.to_json());
    body += ",\"todos\":";
    body += core::json::dump_compact(todos);
  }
  // The application's one tab list, the same under every session.
  auto tabs = st.app->app_tabs_snapshot();
  Json tab_list = Json::array();
  for (const auto& t : tabs.tabs) tab_list.push_back(t.to_json());
  body += ",\"tabs\":";
  body += core::json::dump_compact(tab_list);
  body += ",\"active_tab\":";
  body += core::json::dump_compact(tabs.active ? Json(*tabs.active) : Json(nullptr));
  body += '}';
  return Response::text(200, std::move(body), "application/json");
}

Response create_session(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  std::string title = "New Session", workspace_id, directory, kind;
  core::json::RecordReader r("CreateSessionRequest");
  r.field("title", title, core::json::Need::Optional)
      .field("workspace_id", workspace_id, core::json::Need::Optional)
      .field("directory", directory, core::json::Need::Optional)
      .field("kind", kind, core::json::Need::Optional);
  if (auto read = r.read(body); !read.ok()) return unfit_body(read.error().message);

  Json out;
  {
    auto store = st.app->sessions.lock();
    models::Session created = store->create_session(title, workspace_id, directory);
    if (!kind.empty()) store->update_session(created.id, {{"kind", Json(kind)}});
    out = store->get_session(created.id).value_or(created).to_json();
  }
  return Response::json(200, out);
}

Response delete_session(const ApiState& st, Request& req) {
  const std::string sid = req.param("sid");
  // A running turn is stopped before its session goes, so it does not keep working (and
  // writing) for a session that no longer exists.
  interrupt_session(st, sid);
  st.app->sessions.with([&](stores::sessions::SessionStore& s) { s.delete_session(sid); });
  {
    std::lock_guard g(st.aborts->mu);
    st.aborts->flags.erase(sid);
  }
  st.app->bus().unsubscribe(sid);
  Json removed = Json::object();
  removed["id"] = sid;
  st.app->bus().emit_global("session.removed", removed);
  Json ok = Json::object();
  ok["ok"] = true;
  return Response::json(200, ok);
}

}  // namespace api::sessions
