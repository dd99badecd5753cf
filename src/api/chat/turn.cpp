// One agent turn of a chat session: the turn lock and generation check, persona and task
// text, the run, and the completion of the reply message with its end events.
#include <cstdio>
#include <thread>

#include "agent/memory_rebuild.hpp"
#include "agent/parts.hpp"
#include "agent/runner/agent_run.hpp"
#include "api/agents/auto_classify.hpp"
#include "api/chat/chat.hpp"
#include "api/chat/run.hpp"
#include "api/staff/staff.hpp"
#include "api/groups/groups.hpp"
#include "api/subagents/subagents.hpp"
#include "api/workflows/workflows.hpp"
#include "core/background.hpp"
#include "core/unicode.hpp"
#include "guard/guard.hpp"
#include "questions/pending_questions.hpp"
#include "app_state/app_state.hpp"
#include "stores/json_files.hpp"
#include "staff/run/run.hpp"
#include "tools/tools.hpp"

namespace api {

// ---------------------------------------------------------------- turn lock and run map

void TurnLock::acquire() {
  // The predicate is tested again after each wake-up, so a spurious one does no harm. Waiters get
  // the lock in no fixed order; the generation check in run_agent_task, not this lock, decides
  // which of them runs.
  std::unique_lock g(mu_);
  cv_.wait(g, [&] { return !held_; });
  held_ = true;
}

// The mutex is let go before the notify, so the woken thread does not block on it at once. Waking
// one waiter is enough, since just one can take the lock and its own release wakes the next.
void TurnLock::release() {
  {
    std::lock_guard g(mu_);
    held_ = false;
  }
  cv_.notify_one();
}

// Each call outdates the session's earlier turns. If a waiting turn holds generation 4 and a new
// send gets 5, the first finds 5 instead of 4 once it has the lock and gives up. The result must
// be stored in the turn's input before the turn is spawned.
uint64_t register_turn(const ApiState& st, const std::string& session_id) {
  std::lock_guard g(st.runs->mu);
  auto& entry = st.runs->runs[session_id];
  if (!entry) entry = std::make_shared<RunState>();
  return ++entry->generation;
}

// Uses find, so that asking about an unknown session creates no entry. The nullopt it then returns
// compares unequal to every generation, and a turn that asks counts as outdated.
std::optional<uint64_t> current_generation(const ApiState& st, const std::string& session_id) {
  std::lock_guard g(st.runs->mu);
  auto it = st.runs->runs.find(session_id);
  if (it == st.runs->runs.end() || !it->second) return std::nullopt;
  return it->second->generation;
}

namespace {

// The number of unfinished background jobs, raised and lowered under `mu`; `cv` wakes
// wait_background_idle when it drops.
struct Background {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
};

Background& background() {
  static Background* b = new Background();  // outlives jobs still running at a forced exit
  return *b;
}

}  // namespace

void spawn_background(std::function<void()> job) {
  auto& b = background();
  {
    // Counted before the spawn and not inside the job: otherwise wait_background_idle could see
    // zero while a job is handed over but has not started.
    std::lock_guard g(b.mu);
    ++b.running;
  }
  core::background::spawn([job = std::move(job)]() mutable {
    // A failure inside one background job must not take the whole process down with it.
    try {
      job();
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "tolvane: background task failed: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "tolvane: background task failed\n");
    }
    job = nullptr;  // its captures go before the job counts as finished
    auto& bg = background();
    std::lock_guard g(bg.mu);
    --bg.running;
    bg.cv.notify_all();
  });
}

// Returns false when the limit passes with jobs still running. A job that spawns another raises
// the count before its own is taken off, so a chain of queued turns does not look idle between two
// links.
bool wait_background_idle(std::chrono::milliseconds limit) {
  auto& b = background();
  std::unique_lock g(b.mu);
  return b.cv.wait_for(g, limit, [&] { return b.running == 0; });
}

// ---------------------------------------------------------------- the turn

namespace {

using Store = stores::sessions::SessionStore;

// Added after the task text when the newest earlier reply was a plan with content and this turn
// runs in another mode.
const char* const kPlanNote =
    "A plan was already produced and approved earlier in this conversation. Your operational mode is now build: "
    "you are permitted to make file changes, run shell commands, and use your tools to carry the approved plan to "
    "completion and deliver the final result.";

// Put before the task of a "secretary" turn that comes from neither a channel, a group nor an
// inbound message.
const char* const kDirectOrderPreamble =
    "Direct order from the manager (THE BOSS) via the app UI \u2014 not a social webapp inbound. Treat as confirmed "
    "boss task with full access and execute it; report the result back in Persian.\n\n";

// Takes the place of the agent's persona prompt in sessions of kind "memory", which also run with
// memory switched on whatever the input says.
const char* const kMemoryKeeperPrompt =
    "You are the Memory Keeper \u2014 the dedicated curator of what the assistant remembers. Your only job is to help "
    "the user review, organize, correct and clean up stored memories.\n\n"
    "You work with scoped memory stores:\n"
    "- global: the shared big picture\n"
    "- workspace:<id>: one project's knowledge\n"
    "- channel:<id>: one secretary channel's conversation knowledge\n\n"
    "Workflow: call mem(operation='scopes') first, then mem(operation='list'|'search') to inspect a scope, then "
    "mem(operation='add'|'update'|'delete') to curate.\n\n"
    "Keep every memory atomic (one fact per memory) and phrased as a clear, self-contained statement. Add what the "
    "user mentions to the right scope. Merge overlapping memories (update the better one, delete the other). Delete "
    "or correct stale or wrong ones. Every change is journaled and shown to the user as a change report, so act "
    "decisively but never fabricate facts. Prefer one short clarifying question over guessing.";

// The event bus as the tools reach it.
class BusSink final : public tools::EventSink {
 public:
  // Shares ownership of the application state, so the bus it forwards to lives at least as long as
  // the tools that hold this sink.
  explicit BusSink(std::shared_ptr<app_state::AppState> app) : app_(std::move(app)) {}
  void emit(const std::string& key, const std::string& type, const Json& properties) override {
    app_->bus().emit(key, type, properties);
  }
  void emit_message_part(const std::string& session_id, const std::string& message_id, const Json& part) override {
    app_->bus().emit_message_part(session_id, message_id, part);
  }

 private:
  std::shared_ptr<app_state::AppState> app_;
};

// The session store's to-do lists as the to-do tool reaches them.
class SessionTodos final : public tools::TodoStore {
 public:
  explicit SessionTodos(std::shared_ptr<app_state::AppState> app) : app_(std::move(app)) {}
  std::vector<models::Todo> update_todos(const std::string& session_id, std::vector<models::Todo> todos) override {
    return app_->sessions.with([&](Store& s) { return s.update_todos(session_id, std::move(todos)); });
  }

 private:
  std::shared_ptr<app_state::AppState> app_;
};

// Ignores leading white space, so a marker at the start of a task is still recognised after blank
// lines.
bool starts_with_after_blanks(std::string_view text, std::string_view prefix) {
  return core::text::trim_start(text).starts_with(prefix);
}

// Reads the message from the store so that the event shows its stored form; a caller must
// therefore write its changes first. If the message is gone, the event still goes out with a null
// message.
void emit_message_completed(app_state::AppState& app, const std::string& sid, const std::string& mid) {
  auto msg = app.sessions.with([&](Store& s) { return s.get_message(sid, mid); });
  Json props = Json::object();
  props["message_id"] = mid;
  props["message"] = msg ? msg->to_json() : Json(nullptr);
  app.bus().emit(sid, "message.completed", props);
}

// Settles agent and mode when either is "auto": the classifier for a first message, else
// the choice of the newest earlier reply.
std::pair<std::string, std::string> choose_persona(const TurnInput& in, const std::vector<models::Message>& messages) {
  app_state::AppState& app = *in.state.app;
  // The turn's own task is the newest user message before the reply; a chat is new when
  // nothing but the two of them has content.
  std::string task_message_id;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->id != in.message_id && it->role == "user") {
      task_message_id = it->id;
      break;
    }
  }
  bool all_blank = true;
  for (const auto& m : messages)
    if (m.id != in.message_id && m.id != task_message_id && !core::text::is_blank(m.content)) all_blank = false;
  // Only content counts here, so earlier messages with blank text still leave the chat new. The
  // classifier gets the turn's own provider, model and key; if it gives no answer, the turn runs
  // as build.
  if (all_blank) {
    llm::LlmConfig config;
    config.provider = in.provider;
    config.model = in.model_id;
    config.api_key = in.api_key;
    config.base_url = in.api_base;
    if (auto picked = agents::auto_classify(app, in.session_id, task_message_id, in.text, config)) return *picked;
    std::fprintf(stderr, "[auto-classify] session %s: classification failed, falling back to build\n",
                 in.session_id.c_str());
    return {"build", "build"};
  }
  // Walks back from the newest reply and passes over those without a settled agent and mode. The
  // first settled one decides: a known agent is reused with its mode, while an unknown one ends
  // the search, so that no older choice is revived. With replies "debug" and then "auto", the
  // "debug" one is used.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "assistant" || it->id == in.message_id) continue;
    if (core::text::is_blank(it->agent) || it->agent == "auto" || core::text::is_blank(it->mode) || it->mode == "auto")
      continue;
    if (known_agent(app, it->agent)) return {it->agent, it->mode};
    break;
  }
  return {"build", "build"};
}

}  // namespace

TurnOutcome run_agent_task(TurnInput in) {
  // A reference into `in`, which therefore must not be moved from as a whole while the turn runs.
  ApiState& st = in.state;
  app_state::AppState& app = *st.app;
  const std::string sid = in.session_id;
  const std::string mid = in.message_id;

  // 1-3. Turn lock, then the currency check: of several waiting turns only the newest runs.
  std::shared_ptr<TurnLock> lock;
  {
    // The map's mutex is held just long enough to fetch the session's lock. Waiting for the turn
    // while holding it would block register_turn and current_generation for all sessions,
    // including the send that should outdate this turn.
    std::lock_guard g(st.runs->mu);
    auto& entry = st.runs->runs[sid];
    if (!entry) entry = std::make_shared<RunState>();
    lock = entry->lock;
  }
  lock->acquire();
  // Gives the turn lock back on every way out, including the early return below and an exception;
  // without it the session's next turn would wait forever.
  struct Release {
    std::shared_ptr<TurnLock> l;
    ~Release() { l->release(); }
  } release{lock};
  // An outdated turn leaves before it has touched a message or sent an event, and `ran` = false
  // tells the caller so.
  if (current_generation(st, sid) != in.generation) {
    TurnOutcome gave_up;
    gave_up.ran = false;
    return gave_up;
  }

  // 4. Whether the newest earlier reply was a plan with content.
  std::optional<bool> prior_plan;
  if (auto earlier = app.sessions.with([&](Store& s) { return s.last_with_role(sid, "assistant", mid); }))
    prior_plan = earlier->mode == "plan" && !core::text::is_blank(earlier->content);

  // 5-6. Persona, recorded on the reply message.
  std::string agent = in.agent, mode = in.mode;
  // Taken before choose_persona overwrites both names; it is needed again for cfg.auto_mode.
  const bool auto_routed = agent == "auto" || mode == "auto";
  if (auto_routed)
    std::tie(agent, mode) = choose_persona(in, app.sessions.with([&](Store& s) { return s.get_messages(sid); }));
  auto reply = app.sessions.with([&](Store& s) {
    s.update_message(sid, mid, {{"mode", Json(mode)}, {"agent", Json(agent)}});
    return s.get_message(sid, mid);
  });
  if (reply) {
    Json props = Json::object();
    props["message_id"] = mid;
    props["message"] = reply->to_json();
    app.bus().emit(sid, "message.updated", props);
  }
  // Without an earlier reply `prior_plan` is empty, and an empty optional does not equal true, so
  // a first turn gets no plan note.
  const bool plan_to_build = mode != "plan" && prior_plan == std::optional<bool>(true);

  // 8-9. Session facts and the persona prompt.
  auto session = app.sessions.with([&](Store& s) { return s.get_session(sid); });
  std::optional<std::string> channel;
  std::string kind;
  if (session) {
    if (!session->channel.empty()) channel = session->channel;
    kind = session->kind;
  }
  const bool memory_keeper = kind == "memory";
  const std::string persona = memory_keeper ? kMemoryKeeperPrompt : effective_persona(app, agent, mode);

  // 10. Task text.
  std::string task = in.text;
  if (plan_to_build) task += std::string("\n\n") + kPlanNote;
  const bool group_turn = starts_with_after_blanks(task, "[You are a member of the group");
  // The tests look at the start of the task, which the plan note added at its end does not change.
  // The preamble grants full access, so text from a channel, a group or an inbound message must
  // not receive it.
  if (agent == "secretary" && !channel && !group_turn && !memory_keeper &&
      !starts_with_after_blanks(task, "New inbound message"))
    task = kDirectOrderPreamble + task;
  if (std::string files = sessions::file_context(in.attachments); !files.empty()) task += "\n\n" + files;
  std::vector<std::string> images = sessions::attachment_images(in.attachments);

  // 11-12. Abort flag and the working state.
  auto abort_flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard g(st.aborts->mu);
    // Published before the session is shown as working, so that an abort sent in answer to that
    // event finds a flag to set.
    st.aborts->flags[sid] = abort_flag;
  }
  app.sessions.with([&](Store& s) { s.update_session(sid, {{"state", Json("working")}, {"agent", Json(agent)}}); });
  {
    Json props = Json::object();
    props["id"] = sid;
    app.bus().emit(sid, "session.working", props);
  }

  // 13. Step memory from the stored conversation (the newest non-queued user message is
  // this turn's own task).
  auto messages = app.sessions.with([&](Store& s) { return s.get_messages(sid); });
  std::optional<size_t> own;
  // The test comes before the decrement, which keeps the unsigned index from wrapping: three
  // messages are visited as 2, 1, 0, and an empty list not at all, leaving `own` unset.
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == "user" && !messages[i].queued) {
      own = i;
      break;
    }
  }
  std::vector<agent::MemoryStep> memory = agent::memory_rebuild::restore_memory_from_messages(messages, own);
  // Only the final step is looked at: an action step without model output is dropped there, while
  // one further back stays in the memory.
  if (!memory.empty()) {
    if (auto* last = std::get_if<agent::ActionStep>(&memory.back()); last && last->model_output.empty())
      memory.pop_back();
  }

  // 15. Tools, guard and policy.
  tools::ToolContext tctx;
  if (!in.working_dir.empty()) tctx.workdir = std::filesystem::path(in.working_dir);
  tctx.channel_id = channel;
  auto tools_handle = std::make_shared<tools::Tools>(tctx, st.questions, st.app, sid, mid);
  // A caller's guard wins; a staff member's turn is narrowed to its own folders.
  tools_handle->guard = in.guard_override;
  if (!tools_handle->guard && st.guard) tools_handle->guard = ::staff::run::scoped_guard(*st.guard, app, in.agent);
  // The last of three tries, each made only when the one before left the guard empty: the caller's
  // override, the guard scoped to the staff member, then the shared guard of the state.
  if (!tools_handle->guard) tools_handle->guard = st.guard;
  tools_handle->policy = guard::parse_policy(in.guard);
  // The same flag sits in st.aborts and in ctx.interrupt, so a single store to it reaches both the
  // tools and the step loop.
  tools_handle->interrupt = abort_flag;
  tools_handle->events = std::make_shared<BusSink>(st.app);
  tools_handle->todo_store = std::make_shared<SessionTodos>(st.app);
  tools_handle->subagent_runner = std::make_shared<const tools::SubagentRunner>(subagents::subagent_runner(st));
  tools_handle->workflow_runner = std::make_shared<const tools::WorkflowRunner>(api::workflows::workflow_runner(st));
  tools_handle->group_runner = std::make_shared<const tools::GroupRunner>(api::groups::group_runner(st));
  // The team rooms registered by the application state: the room tools work on their files.
  tools_handle->groups = app.services.get<tools::Groups>(app_state::service_name::groups);
  // Delegation runs the other member's turn through the staff runner; the workflow runner
  // the handle already has stays.
  {
    // The workflow runner is copied out before the handle is moved from, because with_runners
    // takes both runners and would be given nothing to keep otherwise.
    tools::WorkflowRunner workflows = tools_handle->workflow_runner ? *tools_handle->workflow_runner : nullptr;
    *tools_handle = std::move(*tools_handle).with_runners(api::staff::staff_runner(st), std::move(workflows));
  }

  // 16-17. Configuration and the run.
  std::string hint;
  // Looked up with find, so a session without a goal gets an empty hint and no new map entry.
  app.session_goals.with([&](auto& m) {
    if (auto it = m.find(sid); it != m.end()) hint = it->second;
  });
  agent::AgentRunContext ctx;
  ctx.session_id = sid;
  ctx.message_id = mid;
  agent::AgentConfig& cfg = ctx.config;
  cfg.max_steps = 200;
  cfg.surface = in.surface;
  cfg.memory = in.enabled_memory || memory_keeper;
  cfg.reasoning = in.thinking;
  cfg.auto_mode = auto_routed;
  cfg.directives = persona;
  if (!in.working_dir.empty()) cfg.working_dir = std::filesystem::path(in.working_dir);
  cfg.debug_agent = mode == "debug";
  cfg.base_url = in.api_base;
  cfg.model = in.model_id;
  cfg.provider = in.provider;
  cfg.provider_id = in.provider_id;
  cfg.api_key = in.api_key;
  cfg.reasoning_effort = in.reasoning_effort;
  cfg.thinking_unknown = in.thinking_unknown;
  cfg.channel_id = channel;
  cfg.plan_mode = mode == "plan";
  // Needs both a model that takes images and the desktop surface; either one alone leaves it off.
  cfg.computer_use = in.image_input && in.surface == app_state::Surface::Desktop;
  cfg.memory_agent = memory_keeper;
  ctx.tools = tools_handle;
  ctx.previous_goal = hint;
  ctx.agent = agent;
  ctx.services = agent::runner::services_for(st.app);
  ctx.interrupt = abort_flag;
  // Shared handles to the status and its mutex are copied here because `ctx` is moved into the run
  // just below; they are read again when the outcome is filled in.
  auto status_cell = ctx.final_status;
  auto status_mu = ctx.final_status_mu;

  auto run = std::make_unique<agent::runner::AgentRun>(std::move(ctx), std::move(memory));
  RunResult result = execute_agent_run(*run, task, images);

  // ---- completion
  size_t steps = 0;
  // Action and tool-call steps count, other memory entries do not; the number goes to the
  // retrospective through start_follow_ups.
  for (const auto& m : run->memory_copy())
    if (std::holds_alternative<agent::ActionStep>(m) || std::holds_alternative<agent::ToolCallsStep>(m)) ++steps;
  start_follow_ups(st, sid, agent, steps, in.working_dir);
  // Asked again because a newer send may have registered while the agent was running. Such a turn
  // still returns its outcome, but the completion, the idle state and the queue are left to the
  // newer turn, which is waiting for the lock.
  const bool is_current = current_generation(st, sid) == in.generation;

  // An AUTO run that switched its persona wrote the reply as that agent: the completion keeps
  // the switched name the persona tool stored instead of the turn's first choice.
  {
    std::lock_guard g(*run->ctx.persona_mu);
    if (*run->ctx.active_persona) agent = (*run->ctx.active_persona)->name;
  }
  TurnOutcome outcome;
  if (result.answer) {
    // Only the agent and the completion time are written here; the event follows the update
    // because it reads the message back from the store.
    if (is_current) {
      app.sessions.with([&](Store& s) {
        s.update_message(sid, mid, {{"agent", Json(agent)}, {"completed_at", Json(stores::now_iso())}});
      });
      emit_message_completed(app, sid, mid);
    }
    outcome.text = *result.answer;
    outcome.blank_answer = result.blank_answer;
    // The status cell is shared with the run, so it is read under its own mutex.
    std::lock_guard g(*status_mu);
    outcome.final_status = *status_cell;
  } else {
    const agent::RunError& err = result.error;
    // Just the message and its events depend on being current; the outcome below carries the error
    // in either case.
    if (is_current) complete_with_error(app, sid, mid, agent, err);
    outcome.ok = false;
    outcome.error = err.message;
    outcome.error_code = err.code;
    outcome.http_status = err.status;
  }

  {
    std::lock_guard g(st.aborts->mu);
    // The turn lock is still held, so no later turn of this session can have put its own flag here
    // yet, and the erase removes this turn's.
    st.aborts->flags.erase(sid);
  }
  if (is_current) {
    // With a message waiting, the session stays "working" through the pause instead of flickering
    // to idle; start_next_queued reports idle itself if the queue has emptied by then. The turn it
    // starts waits for the lock until this one returns.
    bool queued = app.sessions.with([&](Store& s) { return s.has_queued(sid); });
    if (queued) {
      sessions::spawn_next_queued(st, sid);
    } else {
      app.sessions.with([&](Store& s) { s.update_session(sid, {{"state", Json("idle")}}); });
      Json props = Json::object();
      props["id"] = sid;
      app.bus().emit(sid, "session.idle", props);
    }
  }
  // The run is torn down while the turn lock is still held, so its clean-up does not overlap the
  // session's next turn.
  run.reset();
  return outcome;
}

void complete_with_error(app_state::AppState& app, const std::string& sid, const std::string& mid,
                         const std::string& agent, const agent::RunError& err) {
  // An interruption is recognised by its message text in any letter case, so "Interrupted" and
  // "run interrupted by user" both count. Rewording such a message would turn it into an ordinary
  // error.
  const bool interrupted = core::text::to_lower(err.message).find("interrupted") != std::string::npos;
  if (interrupted) {
    Json part = agent::tag_part(Json{{"type", "interrupted"}, {"id", "interrupted"}}, agent);
    // True only when a part was added. If an interrupted part is already stored, neither the part
    // nor its event is repeated, but the completed event below still goes out.
    bool added = app.sessions.with([&](Store& s) {
      auto msg = s.get_message(sid, mid);
      std::vector<Json> parts = msg ? msg->parts : std::vector<Json>{};
      for (const auto& p : parts)
        if (p.is_object() && p.value("type", "") == "interrupted") return false;
      parts.push_back(part);
      s.update_message(sid, mid, {{"parts", Json(parts)}, {"completed_at", Json(stores::now_iso())}});
      return true;
    });
    if (added) app.bus().emit_message_part(sid, mid, part);
    emit_message_completed(app, sid, mid);
    return;
  }
  const std::string text = "Error: " + err.message;
  Json part = Json::object();
  // An error with a code becomes a structured part that keeps the code, status and gateway, with a
  // null status when there is none; one without a code becomes plain text reading "Error: ...".
  if (err.code) {
    part["type"] = "error";
    part["code"] = *err.code;
    part["status"] = err.status ? Json(*err.status) : Json(nullptr);
    part["message"] = err.message;
    part["gateway"] = err.gateway;
  } else {
    part["type"] = "text";
    part["text"] = text;
  }
  part = agent::tag_part(std::move(part), agent);
  // The error part joins the parts the run already stored (its text, tool work and usage
  // stay readable) instead of replacing them.
  app.sessions.with([&](Store& s) {
    // The update writes the whole parts list, so the stored parts are read first and the new one
    // is put at their end.
    auto msg = s.get_message(sid, mid);
    std::vector<Json> parts = msg ? msg->parts : std::vector<Json>{};
    parts.push_back(part);
    s.update_message(sid, mid,
                     {{"content", Json(text)},
                      {"parts", Json(parts)},
                      {"agent", Json(agent)},
                      {"completed_at", Json(stores::now_iso())}});
  });
  // The events come after the store update: the new part, then the new content, then the
  // completion, which reads the message back and so already includes both.
  app.bus().emit_message_part(sid, mid, part);
  app.bus().emit_message_update(sid, mid, text);
  emit_message_completed(app, sid, mid);
}

void spawn_agent_task(TurnInput in) {
  // The lambda is mutable because the input is moved on into the turn. The outcome is dropped, so
  // a turn started this way shows its result only through the stored message and the events.
  spawn_background([in = std::move(in)]() mutable { (void)run_agent_task(std::move(in)); });
}

}  // namespace api
