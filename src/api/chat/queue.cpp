// Queued messages: after a turn ends, the first queued send of the session starts as a new
// turn (after a short pause, so a user can still cancel or reorder it), one at a time.
#include "api/chat/chat.hpp"
#include "app_state/app_state.hpp"

namespace api::sessions {

namespace {

using Store = stores::sessions::SessionStore;

// Runs inside a background job. It either hands the session over to a new turn or, with nothing
// left to send, settles it as idle.
void start_next_queued(ApiState st, const std::string& sid) {
  app_state::AppState& app = *st.app;
  // The pause has to come before the pop: once popped, a message is out of the queue and can no
  // longer be cancelled or reordered there.
  st.turn_clock->sleep_for(kQueuePause);
  auto next = app.sessions.with([&](Store& s) { return s.pop_queued(sid); });
  // The queue may have emptied during the pause. The finished turn saw a queued message and so did
  // not mark the session idle, which leaves the state and the event to this branch.
  if (!next) {
    app.sessions.with([&](Store& s) { s.update_session(sid, {{"state", Json("idle")}}); });
    Json props = Json::object();
    props["id"] = sid;
    app.bus().emit(sid, "session.idle", props);
    return;
  }
  const models::QueuedSend& q = *next;
  // The flag is cleared before the turn starts because run_agent_task takes the newest user
  // message that is not queued as its own task; left set, an older message would be taken.
  auto user = app.sessions.with([&](Store& s) {
    s.update_message(sid, q.message_id, {{"queued", Json(false)}});
    return s.get_message(sid, q.message_id);
  });
  if (user) {
    Json props = Json::object();
    props["message_id"] = q.message_id;
    props["message"] = user->to_json();
    app.bus().emit(sid, "message.updated", props);
  }
  // The reply is read back after the mode is stored, so that "message.created" shows it; if the
  // read finds nothing, the message as first added is used.
  models::Message reply = app.sessions.with([&](Store& s) {
    models::Message added = s.add_message(sid, "assistant", "", {});
    s.update_message(sid, added.id, {{"mode", Json(q.mode)}});
    return s.get_message(sid, added.id).value_or(added);
  });
  app.bus().emit(sid, "message.created", reply.to_json());

  TurnInput in;
  in.session_id = sid;
  in.message_id = reply.id;
  in.text = q.text;
  in.model_id = q.model_id;
  in.provider = q.provider;
  in.provider_id = q.provider_id;
  in.working_dir = q.directory;
  in.attachments = q.attachments;
  in.mode = q.mode;
  in.guard = q.guard;
  in.agent = q.agent;
  in.api_key = q.api_key;
  in.api_base = q.api_base;
  in.reasoning_effort = q.reasoning_effort;
  // Registering makes this turn the session's current one, so an older turn still waiting for the
  // lock gives up.
  in.generation = register_turn(st, sid);
  in.thinking = q.thinking;
  in.thinking_unknown = false;
  in.image_input = providers::model_supports_image(app, q.provider_id, q.model_id);
  in.enabled_memory = q.memory;
  in.surface = app_state::surface::parse(q.surface);
  // Moved last, because register_turn above still needs st.
  in.state = std::move(st);
  spawn_agent_task(std::move(in));
}

}  // namespace

// The job holds copies of both arguments, since the caller's references may be gone before the
// pause is over.
void spawn_next_queued(const ApiState& st, const std::string& session_id) {
  spawn_background([st, session_id] { start_next_queued(st, session_id); });
}

}  // namespace api::sessions
