// Turn control: stopping a running turn and acting on the session's queued messages. The
// endpoints raise the turn's abort flag and answer at once; the turn runner ends the turn
// and starts the next queued message itself.
#include "api/sessions/sessions.hpp"

#include "api/subagents/subagents.hpp"
#include "questions/pending_questions.hpp"

namespace api::sessions {

namespace {

Json ok_with(std::string_view key, Json value) {
  Json out = Json::object();
  out["ok"] = true;
  out[std::string(key)] = std::move(value);
  return out;
}

void emit_removed(const ApiState& st, const std::string& sid, const std::string& message_id) {
  Json props = Json::object();
  props["message_id"] = message_id;
  st.app->bus().emit(sid, "message.removed", props);
}

// Emits message.updated with the whole message when the session holds it.
void emit_updated(const ApiState& st, const std::string& sid, const std::string& message_id) {
  auto message = st.app->sessions.with(
      [&](stores::sessions::SessionStore& s) { return s.get_message(sid, message_id); });
  if (!message) return;
  Json props = Json::object();
  props["message_id"] = message_id;
  props["message"] = message->to_json();
  st.app->bus().emit(sid, "message.updated", props);
}

}  // namespace

bool raise_abort_flag(const ApiState& st, const std::string& session_id) {
  std::lock_guard g(st.aborts->mu);
  auto it = st.aborts->flags.find(session_id);
  if (it == st.aborts->flags.end() || !it->second) return false;
  it->second->store(true);
  return true;
}

void interrupt_session(const ApiState& st, const std::string& session_id) {
  raise_abort_flag(st, session_id);
  if (st.questions) st.questions->reject_all_for_session(*st.app, session_id);
}

Response abort_session(const ApiState& st, Request& req) {
  const std::string sid = req.param("sid");
  interrupt_session(st, sid);
  // Running subagents of the session stop too. Sessions of the web-application learning
  // pipeline are not tracked yet; every other session is set idle by the turn runner when
  // the stopped turn ends.
  const size_t cancelled = subagents::cancel_running_for_session(st, sid);
  return Response::json(200, ok_with("cancelled_subagents", cancelled));
}

Response cancel_queued_message(const ApiState& st, Request& req) {
  const std::string sid = req.param("sid");
  const std::string mid = req.param("message_id");
  bool cancelled = st.app->sessions.with(
      [&](stores::sessions::SessionStore& s) { return s.cancel_queued_message(sid, mid); });
  if (cancelled) emit_removed(st, sid, mid);
  return Response::json(200, ok_with("cancelled", cancelled));
}

Response send_now_message(const ApiState& st, Request& req) {
  const std::string sid = req.param("sid");
  const std::string mid = req.param("message_id");
  bool promoted = st.app->sessions.with(
      [&](stores::sessions::SessionStore& s) { return s.promote_queued(sid, mid); });
  interrupt_session(st, sid);
  if (promoted) emit_updated(st, sid, mid);
  return Response::json(200, ok_with("promoted", promoted));
}

Response force_push_message(const ApiState& st, Request& req) {
  const std::string sid = req.param("sid");
  const std::string mid = req.param("message_id");
  std::vector<std::string> others = st.app->sessions.with(
      [&](stores::sessions::SessionStore& s) { return s.force_push_queued(sid, mid); });
  interrupt_session(st, sid);
  for (const auto& id : others) {
    st.app->sessions.with([&](stores::sessions::SessionStore& s) { (void)s.cancel_queued_message(sid, id); });
    emit_removed(st, sid, id);
  }
  emit_updated(st, sid, mid);
  return Response::json(200, ok_with("dropped", others.size()));
}

Response clear_session_todos(const ApiState& st, Request& req) {
  const std::string sid = req.param("sid");
  st.app->sessions.with([&](stores::sessions::SessionStore& s) { (void)s.update_todos(sid, {}); });
  Json props = Json::object();
  props["todos"] = Json::array();
  st.app->bus().emit(sid, "todo.updated", props);
  Json ok = Json::object();
  ok["ok"] = true;
  return Response::json(200, ok);
}

}  // namespace api::sessions
