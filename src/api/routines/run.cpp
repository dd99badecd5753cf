/*
 * Turns a stored routine, or a user's planning request, into an agent turn in a chat session. Both
 * paths resolve a session, add the user message and call start_turn, which claims the session,
 * picks the model, adds an empty reply and runs the turn in the background. A routine run passes a
 * callback that records the result when the turn ends; a planner turn passes none. The session
 * state "working" is the shared guard against two turns at once. Runs cut off by the end of the
 * process are found again at start through the heading of their user message.
 */
#include <algorithm>
#include <filesystem>

#include "api/chat/chat.hpp"
#include "api/http/json_body.hpp"
#include "api/routines/routines.hpp"
#include "api/settings/settings.hpp"
#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "routines/tasks.hpp"
#include "stores/json_files.hpp"

namespace api::routines {

namespace rt = ::routines;
using Store = stores::sessions::SessionStore;

namespace {

// settle_cut_short_runs recognizes a run by these prefixes in stored messages, so after a change
// of the text a run stored under the old heading is no longer recognized.
const char* const kScheduledHeading = "⏰ اجرای زمانبندیشده";
const char* const kInitialHeading = "🛠️ راهاندازی اولیه";
const char* const kRoutineTitlePrefix = "روزمره: ";
const char* const kPlannerTitle = "روزمره — تنظیم وظیفه";
// spawn_routine_run compares the error text with this value to tell a skipped run from a failed
// one.
const char* const kBusy = "session is busy";

// The placeholder "New Session" counts as no title, so such a session gets a routine or planner
// title while other titles are kept.
bool untitled(const std::string& title) { return title.empty() || title == "New Session"; }

// These defaults stand for a model that no provider lists: thinking on but marked unknown, images
// off.
struct Flags {
  bool thinking = true, thinking_unknown = true, image = false;
};

// Looks under the chosen provider first, then through the full list, where the first model with
// the id wins. found can point into all, a local of the lambda, so the flags are worked out before
// the lambda returns.
Flags model_flags(app_state::AppState& app, const rt::ModelChoice& choice) {
  return app.providers.with([&](const stores::providers::ProviderStore& store) {
    const models::Model* found = nullptr;
    auto own = store.get_provider(choice.provider_id);
    std::vector<models::Provider> all;
    if (own)
      for (const auto& m : own->models)
        if (m.id == choice.model_id) { found = &m; break; }
    if (!found) {
      all = store.list();
      for (const auto& p : all) {
        for (const auto& m : p.models)
          if (m.id == choice.model_id) { found = &m; break; }
        if (found) break;
      }
    }
    Flags f;
    if (found) {
      // An unset supports_thinking gives thinking and thinking_unknown both true; a stored false
      // gives both false. Image support is stricter, as unset counts as no.
      f.thinking = found->supports_thinking.value_or(true);
      f.thinking_unknown = !found->supports_thinking.has_value();
      f.image = found->supports_image == std::optional<bool>(true);
    }
    return f;
  });
}

// The result a routine records for a turn's outcome; nullopt for a turn that never ran.
std::optional<std::pair<std::string, std::string>> apply_run_outcome(const TurnOutcome& out) {
  if (!out.ran) return std::nullopt;
  if (out.ok) {
    // An ok turn is a success unless it names one of three statuses itself: "warning" with the
    // text "disk low" gives {"warning", "disk low"}, while a missing status or one such as "done"
    // gives {"success", ""}.
    const std::string status = out.final_status.value_or("");
    // A blank final answer gives an empty note (the notice shown in the chat is not a note).
    if (status == "warning" || status == "error" || status == "panic")
      return std::pair{status, out.blank_answer ? std::string() : rt::clamp_note(out.text)};
    return std::pair<std::string, std::string>{"success", ""};
  }
  return std::pair{rt::classify_infra_error(out.error_code, out.http_status, out.error), out.error};
}

// Starts an agent turn in the session: the busy test and the switch to "working" are one
// step under the session store's lock, so two starts of one idle session never both pass.
// `on_outcome` runs on the turn's thread when the turn has ended.
core::Status start_turn(const ApiState& st, const std::string& sid, const std::string& input,
                        const std::function<core::Result<rt::ModelChoice>()>& choose, const std::string& working_dir,
                        std::function<void(const TurnOutcome&)> on_outcome) {
  app_state::AppState& app = *st.app;
  // Stays empty when the session does not exist, so there is then no state to put back.
  std::optional<std::string> previous_state;
  const bool busy = app.sessions.with([&](Store& s) {
    auto session = s.get_session(sid);
    if (!session) return false;
    if (session->state == "working") return true;
    previous_state = session->state;
    s.update_session(sid, {{"state", Json("working")}});
    return false;
  });
  if (busy) return core::Error(kBusy);

  // The model is resolved after the session is claimed and outside the store's lock. A failure has
  // to undo the claim, or the session would stay "working" and refuse later turns as busy.
  auto choice = choose();
  if (!choice) {
    if (previous_state)
      app.sessions.with([&](Store& s) { s.update_session(sid, {{"state", Json(*previous_state)}}); });
    return core::Error(choice.error().message);
  }
  const Flags flags = model_flags(app, *choice);

  // The empty reply is stored before the turn starts because the turn is given its id. It is read
  // back after the update so that the event below carries mode and agent.
  models::Message reply = app.sessions.with([&](Store& s) {
    models::Message added = s.add_message(sid, "assistant", "", {});
    s.update_message(sid, added.id, {{"mode", Json("build")}, {"agent", Json("build")}});
    return s.get_message(sid, added.id).value_or(added);
  });
  app.bus().emit(sid, "message.created", reply.to_json());

  app.sessions.with([&](Store& s) { s.update_session(sid, {{"state", Json("working")}, {"agent", Json("build")}}); });
  Json working = Json::object();
  working["id"] = sid;
  app.bus().emit(sid, "session.working", working);

  TurnInput in;
  in.session_id = sid;
  in.message_id = reply.id;
  in.text = input;
  in.model_id = choice->model_id;
  in.provider = choice->provider_name;
  in.provider_id = choice->provider_id;
  in.working_dir = working_dir;
  in.mode = "build";
  in.guard = "allow";
  in.agent = "build";
  in.api_key = choice->api_key;
  in.api_base = choice->base_url;
  // Registered here, before the background task exists, so the task begins with its generation
  // set.
  in.generation = register_turn(st, sid);
  in.thinking = flags.thinking;
  in.thinking_unknown = flags.thinking_unknown;
  in.image_input = flags.image;
  in.enabled_memory = true;
  in.surface = app.surface.get();
  in.state = st;
  // Input and callback are moved into the task because this function returns before the turn ends.
  // The success returned below means started, not finished.
  spawn_background([in = std::move(in), on_outcome = std::move(on_outcome)]() mutable {
    TurnOutcome out = run_agent_task(std::move(in));
    // The planner passes nullptr, which becomes an empty std::function, and calling that would
    // throw.
    if (on_outcome) on_outcome(out);
  });
  return {};
}

}  // namespace

core::Result<std::string> spawn_routine_run(const ApiState& st, const rt::Routine& routine, bool initial) {
  app_state::AppState& app = *st.app;
  rt::Routine r = routine;
  const std::string workdir = r.working_dir(app.data_dir(), rt::routine_workspace_path(app, r));

  std::optional<std::string> key;
  if (!r.session_id.empty()) key = r.session_id;
  auto [session, created] =
      app.sessions.with([&](Store& s) { return s.get_or_create_session(key, r.workspace_id, workdir); });
  const std::string sid = session.id;
  if (created || untitled(session.title))
    app.sessions.with([&](Store& s) { s.update_session(sid, {{"title", Json(kRoutineTitlePrefix + r.title)}}); });

  // The session id (when it changed) and the start time are saved in one cycle.
  r.session_id = sid;
  // The entry is looked up again by id and just these two fields are set, so edits made since the
  // caller read its copy are kept. A routine deleted in the meantime is not put back.
  rt::update_list(app.data_dir(), [&](std::vector<rt::Routine>& list) {
    rt::Routine* stored = rt::find(list, r.id);
    if (!stored) return false;
    stored->session_id = sid;
    stored->last_run = stores::now_iso();
    return true;
  });

  const std::string task = initial ? rt::initial_task(r) : rt::scheduled_task(r);
  // The heading goes into the chat message alone; the turn's input is the bare task.
  const std::string heading = initial ? kInitialHeading : kScheduledHeading;
  models::Message user =
      app.sessions.with([&](Store& s) { return s.add_message(sid, "user", heading + "\n\n" + task, {}); });
  app.bus().emit(sid, "message.created", user.to_json());

  Json fired = Json::object();
  fired["routine_id"] = r.id;
  fired["session_id"] = sid;
  fired["initial"] = initial;
  app.bus().emit_global("routine.fired", fired);

  // The outcome callback holds st and the id by value, as it runs after this function has
  // returned. The model lambda can use references because start_turn calls it before returning.
  auto started = start_turn(
      st, sid, task, [&] { return rt::resolve_model_for_routine(app, r); },
      r.working_dir(app.data_dir(), rt::routine_workspace_path(app, r)),
      [st, id = r.id](const TurnOutcome& out) {
        if (auto result = apply_run_outcome(out))
          if (rt::record_routine_result(*st.app, id, result->first, result->second)) settings::sync_system_workflows(st);
      });
  if (started.ok()) return sid;
  const std::string message = started.error().message;
  // A busy session leaves the routine's last result untouched. For other reasons the outcome
  // callback never runs, so the panic is recorded here.
  if (message == kBusy) {
    std::fprintf(stderr, "[routines] run of '%s' skipped: %s\n", r.title.c_str(), message.c_str());
  } else {
    std::fprintf(stderr, "[routines] run of '%s' failed to start: %s\n", r.title.c_str(), message.c_str());
    if (rt::record_routine_result(app, r.id, "panic", message)) settings::sync_system_workflows(st);
  }
  return core::Error(message);
}

void settle_cut_short_runs(const ApiState& st) {
  app_state::AppState& app = *st.app;
  std::vector<std::string> run_sessions;
  app.sessions.with([&](Store& s) {
    for (const auto& cut : s.cut_short_at_load()) {
      auto messages = s.get_messages(cut.session_id);
      // Finds the cut reply from the end, then the nearest older user message. In [run heading,
      // reply A, question, reply B] a cut B leads to the question and is passed over, while a cut
      // A leads to the heading and counts. A reply that is not found leaves both iterators at
      // rend, and the entry is skipped.
      auto reply = std::find_if(messages.rbegin(), messages.rend(),
                                [&](const models::Message& m) { return m.id == cut.message_id; });
      auto asked = std::find_if(reply, messages.rend(), [](const models::Message& m) { return m.role == "user"; });
      if (asked == messages.rend()) continue;
      if (asked->content.starts_with(kScheduledHeading) || asked->content.starts_with(kInitialHeading))
        run_sessions.push_back(cut.session_id);
    }
  });
  if (run_sessions.empty()) return;
  for (const auto& r : rt::load(app.data_dir()))
    if (!r.session_id.empty() && std::find(run_sessions.begin(), run_sessions.end(), r.session_id) != run_sessions.end())
      if (rt::record_routine_result(app, r.id, "error", stores::sessions::kCutShortMessage))
        settings::sync_system_workflows(st);
}

core::Result<std::string> run_by_id(const ApiState& st, const std::string& id, bool initial) {
  auto list = rt::load(st.app->data_dir());
  // r points into list, so list has to outlive the call below.
  rt::Routine* r = rt::find(list, id);
  if (!r) return core::Error("routine '" + id + "' not found");
  return spawn_routine_run(st, *r, initial);
}

// The planner: puts the user's words into a session of its own and starts a turn whose
// input is the planner instruction followed by those words.
namespace planner {

// The shape of the reply is only requested here in words; plan_routine does not check what the
// model answers.
const char* const kInstruction =
    "You are the ROUTINE PLANNER (روزمره) of this application. The user describes a recurring task in plain "
    "language. Analyze it, then propose a concrete recurring-task plan. Reply in the SAME LANGUAGE the user wrote in "
    "(Persian stays Persian).\n"
    "\n"
    "Structure your reply as:\n"
    "1. A short analysis: what the recurring task will do on each run.\n"
    "2. An environment/setup guide: any script(s), tracking file(s) (CSV/markdown sheets), folders or credentials the "
    "task needs — kept minimal and concrete. If nothing extra is needed, say so.\n"
    "3. The schedule you recommend (with a one-line justification).\n"
    "4. EXACTLY ONE fenced code block tagged `routine-plan` as the LAST thing in your reply, containing ONLY this "
    "JSON object:\n"
    "\n"
    "```routine-plan\n"
    "{\n"
    "  \"title\": \"short routine name (same language as the user)\",\n"
    "  \"prompt\": \"the full standing instruction executed on EVERY scheduled run — self-contained, imperative, "
    "includes where outputs/reports go\",\n"
    "  \"cron\": \"5-field cron expression, e.g. '0 9 * * *' (wall-clock local time)\",\n"
    "  \"script\": \"optional bash setup script that prepares the environment (may be empty)\",\n"
    "  \"notes\": \"setup guide for the initial run: what to create/verify before the first scheduled run\",\n"
    "  \"files\": [{\"path\": \"relative/path.ext\", \"content\": \"initial content\"}]\n"
    "}\n"
    "```\n"
    "\n"
    "Rules for the plan block:\n"
    "- `prompt` must NOT mention being a plan; it IS the recurring task description.\n"
    "- Prefer simple crons (daily at a fixed time, every N hours); never use seconds.\n"
    "- List one entry per tracking file in `files` (an empty CSV sheet with a header row is ideal for change "
    "tracking); omit `files` entirely when not needed.\n"
    "- After the block write NOTHING else.";

}  // namespace planner

Response plan_routine(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  std::optional<std::string> session_id, routine_id;
  std::string message;
  core::json::RecordReader reader("PlanRequest");
  reader.field("session_id", session_id).field("message", message, core::json::Need::Required).field("routine_id", routine_id);
  if (auto read = reader.read(body); !read.ok()) return unfit_body(read.error().message);

  // Trimming comes first, so a message of blanks is refused as well, before a session is created
  // for it.
  message = std::string(core::text::trim(message));
  if (message.empty()) return err(400, "message is required");
  app_state::AppState& app = *st.app;

  std::optional<rt::Routine> editing;
  if (routine_id) {
    auto list = rt::load(app.data_dir());
    // Copied because list ends with this block. An unknown id is not an error: editing stays empty
    // and the request is handled as a new plan.
    if (rt::Routine* r = rt::find(list, *routine_id)) editing = *r;
  }

  auto [session, created] = app.sessions.with([&](Store& s) { return s.get_or_create_session(session_id, "", ""); });
  const std::string sid = session.id;
  if (created || untitled(session.title)) {
    app.sessions.with([&](Store& s) { s.update_session(sid, {{"title", Json(kPlannerTitle)}}); });
    app.bus().emit(sid, "session.created", session.to_json());
  }
  // The chat keeps the user's own words; the instruction and the routine's JSON go into the turn's
  // input only.
  models::Message user = app.sessions.with([&](Store& s) { return s.add_message(sid, "user", message, {}); });
  app.bus().emit(sid, "message.created", user.to_json());

  std::string input = std::string(planner::kInstruction) + "\n\n---\n\n" + message;
  if (editing)
    input += "\n\n---\n\nThe user is EDITING the existing routine below. Fold their change request into it and return "
             "the FULL updated plan:\n```routine-json\n" +
             core::json::dump_pretty(editing->to_json()) + "\n```";

  std::string workdir = current_dir_text();
  if (workdir.empty()) workdir = ".";
  auto started = start_turn(st, sid, input, [&] { return rt::resolve_default_model(app); }, workdir, nullptr);

  Json out = Json::object();
  out["session_id"] = sid;
  out["message_id"] = user.id;
  // A turn that did not start is still answered with 200, since the session and the user message
  // exist by then and their ids are part of the answer.
  out["started"] = started.ok();
  out["error"] = started.ok() ? Json(nullptr) : Json(started.error().message);
  return Response::json(200, out);
}

}  // namespace api::routines
