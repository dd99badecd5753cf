// Rolling a session back: the chosen message and every later one are removed, the running
// turn is told to stop, pending questions are dismissed and the session is idle again.
#include "api/http/json_body.hpp"
#include "api/sessions/sessions.hpp"
#include "questions/pending_questions.hpp"

namespace api::sessions {

Response rollback_session(const ApiState& st, Request& req) {
  const std::string sid = req.param("sid");
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  std::string message_id;
  core::json::RecordReader r("RollbackRequest");
  r.field("message_id", message_id, core::json::Need::Required);
  if (auto read = r.read(body); !read.ok()) return unfit_body(read.error().message);

  std::vector<models::Message> removed;
  models::Session updated;
  {
    auto store = st.app->sessions.lock();
    auto session = store->get_session(sid);
    if (!session) return Response::error(404, "Session not found");
    {
      std::lock_guard g(st.aborts->mu);
      if (auto it = st.aborts->flags.find(sid); it != st.aborts->flags.end() && it->second) it->second->store(true);
      st.aborts->flags.erase(sid);
    }
    removed = store->truncate_messages(sid, message_id);
    // A removed message that still waits in the send queue would otherwise be started by
    // the turn runner after the stopped turn ends, bringing it back.
    for (const auto& m : removed) (void)store->cancel_queued_message(sid, m.id);
    const auto remaining = store->message_count(sid);
    store->update_session(sid, {{"state", Json("idle")}, {"message_count", Json(remaining)}});
    updated = store->get_session(sid).value_or(*session);
  }
  if (st.questions) st.questions->reject_all_for_session(*st.app, sid);

  Json rolled = Json::object();
  rolled["id"] = sid;
  rolled["message_id"] = message_id;
  st.app->bus().emit(sid, "session.rolledback", rolled);
  st.app->bus().emit(sid, "session.updated", updated.to_json());

  Json out = Json::object();
  out["ok"] = true;
  Json list = Json::array();
  for (const auto& m : removed) list.push_back(m.to_json());
  out["removed"] = std::move(list);
  return Response::json(200, out);
}

}  // namespace api::sessions
