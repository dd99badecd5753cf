// The terminal front end's way into the turn runner: a new session per task, the prompt
// and an empty reply message stored, the turn started in the background.
#include "api/chat/chat.hpp"
#include "core/unicode.hpp"
#include "app_state/app_state.hpp"

namespace api {

// Turns a terminal prompt into a stored exchange and hands it to the turn runner without waiting
// for the run. Stored changes go through app.sessions, and the bus then announces the session, the
// user message, the working state and the reply in that order. The reply has to exist before the
// TurnInput is filled, because the turn writes into the message whose id it carries.
core::Result<std::pair<std::string, std::string>> start_cli_task(const ApiState& st, const CliTask& task) {
  using Store = stores::sessions::SessionStore;
  app_state::AppState& app = *st.app;
  const std::string directory = task.directory.value_or("");
  auto [session, created] = app.sessions.with(
      [&](Store& s) { return s.get_or_create_session(std::nullopt, task.workspace_id, directory); });
  const std::string sid = session.id;
  if (created) app.bus().emit(sid, "session.created", session.to_json());

  models::Message user = app.sessions.with([&](Store& s) { return s.add_message(sid, "user", task.prompt, {}); });
  app.bus().emit(sid, "message.created", user.to_json());

  // Without a directory the turn works in the process's current one, while the session keeps "" as
  // its directory.
  const std::string workdir = task.directory ? *task.directory : current_dir_text();

  app.sessions.with([&](Store& s) { s.update_session(sid, {{"state", Json("working")}}); });
  Json working = Json::object();
  working["id"] = sid;
  app.bus().emit(sid, "session.working", working);

  const std::string title = core::text::truncate(task.prompt, 80);
  app.sessions.with([&](Store& s) { s.update_session(sid, {{"title", Json(title)}}); });

  // Reading the message back after the update lets the event carry the mode; the copy from
  // add_message serves only if that read finds nothing.
  models::Message reply = app.sessions.with([&](Store& s) {
    models::Message added = s.add_message(sid, "assistant", "", {});
    s.update_message(sid, added.id, {{"mode", Json(task.mode)}});
    return s.get_message(sid, added.id).value_or(added);
  });
  app.bus().emit(sid, "message.created", reply.to_json());

  TurnInput in;
  in.session_id = sid;
  in.message_id = reply.id;
  in.text = task.prompt;
  in.model_id = task.model_id;
  in.provider = task.provider;
  in.working_dir = workdir;
  in.mode = task.mode;
  in.guard = task.guard;
  in.agent = task.agent;
  in.api_key = task.api_key;
  in.api_base = task.api_base;
  // The turn needs its generation before it starts, since a newer one makes it give up.
  in.generation = register_turn(st, sid);
  in.image_input = providers::model_supports_image(app, "", task.model_id);
  in.enabled_memory = true;
  in.surface = app_state::Surface::Cli;
  in.state = st;
  spawn_agent_task(std::move(in));
  return std::make_pair(sid, reply.id);
}

}  // namespace api
