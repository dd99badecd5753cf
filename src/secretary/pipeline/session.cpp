/*
 * Passes what the learning steps show to one process-wide sink, and provides a sink that records
 * those calls instead. The Live functions and the two free functions fetch the current sink for
 * each call, so a replacement takes effect from the next call on, even in the middle of a run. Two
 * separate locks are used: one for the choice of sink, one inside each recording sink for its list
 * and counters.
 */
#include "secretary/pipeline/session.hpp"

#include "secretary/pipeline/chat.hpp"

namespace secretary::pipeline::session {

namespace {
std::mutex g_sink_mu;
// The default sink is created on first use. Call this only with g_sink_mu held, as it returns a
// reference to the shared slot.
std::shared_ptr<Sink>& sink_slot() {
  static std::shared_ptr<Sink> s = chat_sink();
  return s;
}
}  // namespace

// Returns a shared handle, so a sink replaced during a call stays alive until that call is over.
std::shared_ptr<Sink> sink() {
  std::lock_guard lock(g_sink_mu);
  return sink_slot();
}
void set_sink(std::shared_ptr<Sink> s) {
  std::lock_guard lock(g_sink_mu);
  // A null argument brings back a chat sink, so the slot is not left empty by a reset.
  sink_slot() = s ? std::move(s) : chat_sink();
}

// Takes mu_ itself, and the mutex is not recursive: callers must have released it first, which is
// why the counters below are raised in blocks of their own.
void RecordingSink::add(ShownCall c) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(c));
}
std::optional<LiveMessage> RecordingSink::open(app_state::AppState&, const std::optional<ChatSession>& session) {
  if (!session) return std::nullopt;
  LiveMessage live;
  {
    std::lock_guard lock(mu_);
    // Numbers start at 1, so the first message is "msg-1".
    live = {session->id, "msg-" + std::to_string(++next_message_)};
  }
  add({"open", session->id, live.message_id, nullptr, nullptr, 0});
  return live;
}
void RecordingSink::reasoning(const LiveMessage& live, const std::string& text) {
  add({"reasoning", live.session_id, text, nullptr, nullptr, 0});
}
size_t RecordingSink::tool_running(const LiveMessage& live, const std::string& tool, const Json& input) {
  size_t part;
  {
    std::lock_guard lock(mu_);
    // The first part is number 1; 0 stays for calls that belong to no tool part.
    part = ++next_part_;
  }
  add({"tool_running", live.session_id, tool, input, nullptr, part});
  return part;
}
void RecordingSink::tool_done(const LiveMessage& live, size_t part, const std::string& tool, const Json& input,
                              const std::optional<Json>& output) {
  add({"tool_done", live.session_id, tool, input, output ? *output : Json(), part});
}
void RecordingSink::tool_error(const LiveMessage& live, size_t part, const std::string&, const Json& input,
                               const std::string& error) {
  // The text holds the error, not the tool name; match the part number with its "tool_running"
  // call to find the tool.
  add({"tool_error", live.session_id, error, input, nullptr, part});
}
void RecordingSink::finish(const LiveMessage& live, const std::string& text) {
  add({"finish", live.session_id, text, nullptr, nullptr, 0});
}
void RecordingSink::post_message(app_state::AppState&, const ChatSession& session, const std::string& text) {
  add({"post", session.id, text, nullptr, nullptr, 0});
}
void RecordingSink::publish_todos(app_state::AppState&, const ChatSession& session, const Todos& todos) {
  Json list = Json::array();
  for (const auto& t : todos) list.push_back(t.to_json());
  add({"todos", session.id, "", list, nullptr, 0});
}
// A copy taken under the lock, so the caller can walk it while steps go on recording.
std::vector<ShownCall> RecordingSink::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
std::vector<std::string> RecordingSink::texts() const {
  std::vector<std::string> out;
  for (const auto& c : calls())
    if (c.kind == "post" || c.kind == "finish") out.push_back(c.text);
  return out;
}
// The counters are not reset, so message and part numbers go on from where they were.
void RecordingSink::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

std::optional<LiveMessage> Live::open(app_state::AppState& state, const std::optional<ChatSession>& session) {
  return sink()->open(state, session);
}
void Live::reasoning(const LiveMessage& live, const std::string& text) { sink()->reasoning(live, text); }
size_t Live::tool_running(const LiveMessage& live, const std::string& tool, const Json& input) {
  return sink()->tool_running(live, tool, input);
}
void Live::tool_done(const LiveMessage& live, size_t part, const std::string& tool, const Json& input,
                     const std::optional<Json>& output) {
  sink()->tool_done(live, part, tool, input, output);
}
void Live::tool_error(const LiveMessage& live, size_t part, const std::string& tool, const Json& input,
                      const std::string& error) {
  sink()->tool_error(live, part, tool, input, error);
}
void Live::finish(const LiveMessage& live, const std::string& text) { sink()->finish(live, text); }

void post_message(app_state::AppState& state, const ChatSession& session, const std::string& text) {
  sink()->post_message(state, session, text);
}
void publish_todos(app_state::AppState& state, const ChatSession& session, const Todos& todos) {
  sink()->publish_todos(state, session, todos);
}
// Also overwrites states such as "pending" and "in_progress"; the caller has to publish the list
// afterwards.
void cancel_open_todos(Todos& todos) {
  for (auto& t : todos)
    if (t.status != "completed") t.status = "cancelled";
}
void set_todo(Todos& todos, size_t index, std::string_view status) {
  // An index past the end is ignored: with 3 items, index 3 changes nothing.
  if (index < todos.size()) todos[index].status = std::string(status);
}

}  // namespace secretary::pipeline::session
