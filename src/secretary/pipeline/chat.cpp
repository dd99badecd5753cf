/*
 * Gives a learning run its visible chat: it creates the session, turns progress calls into stored
 * messages and bus events, and keeps the flag that stops the run. `open` stores an empty assistant
 * message and an entry in `open_`; the reasoning and tool calls then announce parts through that
 * entry, and `finish` removes it and writes the collected parts to the session store in one
 * update. Until then the parts live only in memory and on the event stream. The two guard classes
 * undo, when a run ends, the registrations made for it.
 */
#include "secretary/pipeline/chat.hpp"

#include <map>
#include <mutex>

#include "agent/parts.hpp"
#include "secretary/keys.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/pipeline/stage.hpp"
#include "stores/companies.hpp"
#include "stores/json_files.hpp"

namespace secretary::pipeline::session {

namespace {

constexpr std::string_view kAgent = "secretary";

Json tagged(Json part) { return agent::tag_part(std::move(part), kAgent); }

// Reads the message back from the store, so the completion event carries what was saved; a message
// that can't be found becomes a JSON null.
Json message_or_null(app_state::AppState& state, const std::string& sid, const std::string& mid) {
  auto msg = state.sessions.with([&](auto& s) { return s.get_message(sid, mid); });
  return msg ? msg->to_json() : Json(nullptr);
}

// Writes the finished message and announces its part, content and completion.
void complete_message(app_state::AppState& state, const std::string& sid, const std::string& mid,
                      const std::string& text, const Json& parts, const Json& last_part) {
  // The store is updated before anything is announced, so a listener that reacts to an event by
  // reading the session finds the finished text and parts.
  state.sessions.with([&](auto& s) {
    s.update_message(sid, mid,
                     {{"content", Json(text)}, {"parts", parts}, {"agent", Json(std::string(kAgent))},
                      {"completed_at", Json(stores::now_iso())}});
  });
  state.bus().emit_message_part(sid, mid, last_part);
  state.bus().emit_message_update(sid, mid, text);
  state.bus().emit(sid, "message.completed", Json{{"message_id", mid}, {"message", message_or_null(state, sid, mid)}});
}

// The live messages being written: their stored parts and part counter, by message id. Each
// is used by one step at a time; the map's lock is held for one look-up only.
class ChatSink : public Sink {
 public:
  std::optional<LiveMessage> open(app_state::AppState& state, const std::optional<ChatSession>& chat) override {
    if (!chat) return std::nullopt;
    auto msg = state.sessions.with([&](auto& s) { return s.add_message(chat->id, "assistant", "", {}); });
    {
      // The entry has to exist before the caller gets the id, because later calls look it up and
      // do nothing when it is absent. It holds a plain pointer to the state, which must therefore
      // outlive the open message.
      std::lock_guard g(mu_);
      open_[msg.id] = Entry{&state, chat->id, Json::array(), 0};
    }
    state.bus().emit(chat->id, "message.created", msg.to_json());
    return LiveMessage{chat->id, msg.id};
  }
  void reasoning(const LiveMessage& live, const std::string& text) override {
    with_entry(live, [&](Entry& e) {
      // One counter serves reasoning, tool and text parts, so a thought, a tool call and the
      // closing text become reasoning-1, tool-2 and text-3.
      Json part = tagged(Json{{"type", "reasoning"}, {"id", "reasoning-" + std::to_string(++e.counter)}, {"text", text}});
      e.parts.push_back(part);
      return part;
    });
  }
  size_t tool_running(const LiveMessage& live, const std::string& tool, const Json& input) override {
    size_t number = 0;
    // The running part is announced but not added to `parts`; the tool enters the list once, when
    // it completes or fails. The number is returned so that the later call can use the same part
    // id, and it stays 0 when the message isn't open.
    with_entry(live, [&](Entry& e) {
      number = ++e.counter;
      return tagged(Json{{"type", "tool"}, {"id", "tool-" + std::to_string(number)}, {"name", tool},
                         {"status", "running"}, {"input", input}});
    });
    return number;
  }
  void tool_done(const LiveMessage& live, size_t part, const std::string& tool, const Json& input,
                 const std::optional<Json>& output) override {
    // The id is built from the caller's number, not from the counter, so this part bears the same
    // id as the running one announced before.
    with_entry(live, [&](Entry& e) {
      Json p{{"type", "tool"}, {"id", "tool-" + std::to_string(part)}, {"name", tool}, {"status", "complete"},
             {"input", input}};
      // A tool without output gets no "output" key at all, rather than a null one.
      if (output) p["output"] = *output;
      p = tagged(std::move(p));
      e.parts.push_back(p);
      return p;
    });
  }
  void tool_error(const LiveMessage& live, size_t part, const std::string& tool, const Json& input,
                  const std::string& error) override {
    with_entry(live, [&](Entry& e) {
      Json p = tagged(Json{{"type", "tool"}, {"id", "tool-" + std::to_string(part)}, {"name", tool},
                           {"status", "error"}, {"input", input}, {"output", error}});
      e.parts.push_back(p);
      return p;
    });
  }
  void finish(const LiveMessage& live, const std::string& text) override {
    // The entry is moved out and erased under the lock and worked on outside it, so the store and
    // bus calls here don't run with `mu_` held. A second `finish` for the same message finds no
    // entry and returns, so it isn't completed twice.
    Entry e;
    {
      std::lock_guard g(mu_);
      auto it = open_.find(live.message_id);
      if (it == open_.end()) return;
      e = std::move(it->second);
      open_.erase(it);
    }
    Json part = tagged(Json{{"type", "text"}, {"id", "text-" + std::to_string(++e.counter)}, {"text", text}});
    e.parts.push_back(part);
    complete_message(*e.state, live.session_id, live.message_id, text, e.parts, part);
  }
  void post_message(app_state::AppState& state, const ChatSession& chat, const std::string& text) override {
    auto msg = state.sessions.with([&](auto& s) { return s.add_message(chat.id, "assistant", text, {}); });
    // A posted message has no entry and so no counter; its part id is made from a new id instead.
    Json part = tagged(Json{{"type", "text"}, {"id", "text-" + stores::new_id()}, {"text", text}});
    // The message as added (without its part) is announced first, then the finished one.
    state.bus().emit(chat.id, "message.created", msg.to_json());
    complete_message(state, chat.id, msg.id, text, Json::array({part}), part);
  }
  void publish_todos(app_state::AppState& state, const ChatSession& chat, const Todos& todos) override {
    state.sessions.with([&](auto& s) { s.update_todos(chat.id, todos); });
    Json list = Json::array();
    for (const auto& t : todos) list.push_back(t.to_json());
    state.bus().emit(chat.id, "todo.updated", Json{{"todos", list}});
  }

 private:
  struct Entry {
    app_state::AppState* state = nullptr;
    std::string session_id;
    Json parts;
    size_t counter = 0;
  };
  // Applies `make` to the message's entry and announces the part it returns.
  template <class F>
  void with_entry(const LiveMessage& live, F&& make) {
    // The part and the state pointer are copied out under the lock, since `finish` may erase the
    // entry as soon as it is released. `make` runs with the mutex held, and the mutex isn't
    // recursive, so `make` must not call back into the sink.
    app_state::AppState* state = nullptr;
    Json part;
    {
      std::lock_guard g(mu_);
      auto it = open_.find(live.message_id);
      if (it == open_.end()) return;
      part = make(it->second);
      state = it->second.state;
    }
    state->bus().emit_message_part(live.session_id, live.message_id, part);
  }

  std::mutex mu_;
  std::map<std::string, Entry> open_;
};

}  // namespace

std::shared_ptr<Sink> chat_sink() {
  // Built on the first call and shared afterwards, so a message opened through one handle can be
  // finished through another.
  static std::shared_ptr<Sink> sink = std::make_shared<ChatSink>();
  return sink;
}

std::string request_text(const webapp::WebApp& app, std::string_view lang) {
  const std::string name = app.title.empty() ? app.id : app.title;
  if (lang == "fa") return "برنامهٔ وب «" + name + "» را تحلیل کن و منشی را برای کار با آن آموزش بده.";
  if (lang == "zh") return "分析 " + name + " 网页应用，并训练秘书如何使用它。";
  return "Analyze the " + name + " web app and train the Zaderurud on how to use it.";
}

std::optional<ChatSession> create_pipeline_session(app_state::AppState& state, std::string_view company_id,
                                                   std::string_view app_id, std::string_view lang) {
  const std::string company = companies::normalize_company_id(company_id);
  auto m = manager_of(state);
  auto app = m ? m->webapp_for(company, app_id) : std::nullopt;
  if (!app) return std::nullopt;
  const auto folder = workspace::secretary_workspace_dir_for(state, company);
  auto ws = state.workspaces.with([&](auto& w) { return w.builtin_secretary_workspace_for(folder, company); });
  const std::string title = (app->title.empty() ? app->id : app->title) + " \u2014 skill";
  auto created = state.sessions.with([&](auto& s) { return s.create_session(title, ws.id, ws.path); });
  state.sessions.with([&](auto& s) {
    s.update_session(created.id, {{"state", Json("working")}, {"agent", Json(std::string(kAgent))}});
  });
  // `created` was copied before the update above, so this event shows the session as first made;
  // the working state is announced by "session.working" below.
  state.bus().emit(created.id, "session.created", created.to_json());
  state.secretary_job_sessions.with([&](auto& map) { map[created.id] = app_scope_key(company, app->id); });
  state.bus().emit_global("secretary.pipeline_started",
                          Json{{"app", std::string(app_id)}, {"session_id", created.id}, {"workspace_id", ws.id}});
  auto opening = state.sessions.with([&](auto& s) { return s.add_message(created.id, "user", request_text(*app, lang), {}); });
  state.bus().emit(created.id, "message.created", opening.to_json());
  state.bus().emit(created.id, "session.working", Json{{"id", created.id}});
  return ChatSession{created.id, ws.id};
}

void session_idle(app_state::AppState& state, const std::string& session_id) {
  state.sessions.with([&](auto& s) { s.update_session(session_id, {{"state", Json("idle")}}); });
  state.bus().emit(session_id, "session.idle", Json{{"id", session_id}});
}

models::Todo todo(std::string content, std::string status, std::string priority) {
  models::Todo t;
  t.content = std::move(content);
  t.status = std::move(status);
  t.priority = std::move(priority);
  return t;
}

// A usable flag comes back in each case, so the caller needs no null check. Without a session id
// or an abort table the caller simply holds the only reference.
AbortFlag register_session_abort(const api::ApiState& st, const std::optional<std::string>& session_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  if (!session_id || !st.aborts) return flag;
  std::lock_guard g(st.aborts->mu);
  st.aborts->flags[*session_id] = flag;
  return flag;
}

SessionAbortGuard::SessionAbortGuard(std::optional<std::string> session_id, api::ApiState st, AbortFlag flag)
    : session_id_(std::move(session_id)), st_(std::move(st)), flag_(std::move(flag)) {}
SessionAbortGuard::~SessionAbortGuard() {
  if (!session_id_ || !st_.aborts) return;
  std::lock_guard g(st_.aborts->mu);
  auto it = st_.aborts->flags.find(*session_id_);
  // The pointer comparison matters when a newer run has registered its own flag under the same
  // session id: erasing by id alone would remove that run's flag.
  if (it != st_.aborts->flags.end() && it->second == flag_) st_.aborts->flags.erase(it);
}

RegistryGuard::RegistryGuard(std::shared_ptr<app_state::AppState> state, std::string session_id)
    : state_(std::move(state)), session_id_(std::move(session_id)) {}
// The shared pointer held by the guard keeps the state alive until this erase has run.
RegistryGuard::~RegistryGuard() {
  if (state_) state_->secretary_job_sessions.with([&](auto& map) { map.erase(session_id_); });
}

void abort_pipeline(app_state::AppState& state, std::string_view company_id, std::string_view app_id,
                    std::string_view lang, std::string_view stage, const std::optional<ChatSession>& chat,
                    const std::optional<LiveMessage>& live) {
  // A live message is preferred over a new post because finishing it also closes its entry;
  // posting instead would leave it open and never completed.
  const std::string text = Msg::cancelled(lang);
  if (live)
    Live::finish(*live, text);
  else if (chat)
    post_message(state, *chat, text);
  run::set_pipeline(state, company_id, app_id, stage,
                    stage == "failed" ? std::optional<std::string>("cancelled by user") : std::nullopt);
  // The idle state comes last, so a client that sees it can already read the cancellation text and
  // the recorded stage.
  if (chat) session_idle(state, chat->id);
}

}  // namespace secretary::pipeline::session
