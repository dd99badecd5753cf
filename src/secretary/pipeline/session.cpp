#include "secretary/pipeline/session.hpp"

namespace secretary::pipeline::session {

namespace {
std::mutex g_sink_mu;
std::shared_ptr<Sink>& sink_slot() {
  static std::shared_ptr<Sink> s = std::make_shared<RecordingSink>();
  return s;
}
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}
}  // namespace

std::shared_ptr<Sink> sink() {
  std::lock_guard lock(g_sink_mu);
  return sink_slot();
}
void set_sink(std::shared_ptr<Sink> s) {
  std::lock_guard lock(g_sink_mu);
  sink_slot() = s ? std::move(s) : std::make_shared<RecordingSink>();
}

void RecordingSink::add(ShownCall c) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(c));
}
std::optional<LiveMessage> RecordingSink::open(app_state::AppState&, const std::optional<ChatSession>& session) {
  if (!session) return std::nullopt;
  LiveMessage live;
  {
    std::lock_guard lock(mu_);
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
void cancel_open_todos(Todos& todos) {
  for (auto& t : todos)
    if (t.status != "completed") t.status = "cancelled";
}
void set_todo(Todos& todos, size_t index, std::string_view status) {
  if (index < todos.size()) todos[index].status = std::string(status);
}

std::string Msg::learning_think(std::string_view, std::string_view label) {
  return cat({"**Learning: ", label, "**\n\nWalking the UI to record the exact recipe\u2026"});
}
std::string Msg::learned(std::string_view, std::string_view label) {
  return cat({"\u2713 Learned how to **", label, "**."});
}
std::string Msg::learn_failed(std::string_view, std::string_view label, std::string_view error) {
  return cat({"\u2717 Could not learn **", label, "** \u2014 ", error,
              "\n\nIt stays available, driven by its goal description instead of a saved recipe."});
}
std::string Msg::monitoring(std::string_view, std::string_view list) {
  return cat({"Monitoring is set up for: ", list, "."});
}
std::string Msg::training_skipped_browser(std::string_view, std::string_view error) {
  return cat({"Training skipped \u2014 browser unavailable: ", error});
}
std::string Msg::training_skipped_load(std::string_view, std::string_view error) {
  return cat({"Training skipped \u2014 could not load the app: ", error});
}
std::string Msg::manager_searching(std::string_view, std::string_view title, std::string_view number) {
  return cat({"Looking for you on **", title, "** \u2014 searching your number ", number, "\u2026"});
}
std::string Msg::manager_found(std::string_view, std::string_view title, std::string_view peer) {
  return cat({"Found your chat on **", title, "**: **", peer,
              "**. From now on, any message arriving from that chat is treated as a confirmed order from you."});
}
std::string Msg::manager_not_found(std::string_view, std::string_view title, std::string_view number) {
  return cat({"Could not find ", number, " on **", title,
              "** \u2014 you may not have an account there yet. Messages arriving with that number are still "
              "treated as your orders."});
}
std::string Msg::manager_adding(std::string_view, std::string_view title, std::string_view name) {
  return cat({"Number search found nothing on **", title, "** \u2014 saving you as contact \"", name,
              "\" so this channel can always reach you."});
}
std::string Msg::manager_pairing_needed(std::string_view, std::string_view title, std::string_view code) {
  return cat({"Your number cannot be searched at the network level on **", title,
              "**. To bind securely, send this one-time code from your own account on ", title,
              " to the secretary: **", code, "**"});
}
std::string Msg::manager_wired(std::string_view, std::string_view title) {
  return cat({"Manager wiring is live on **", title,
              "**: your chat is registered as the CONFIRMED input (`manager.chat`) and the message-manager + "
              "search-contact interactions are enabled."});
}
std::string Msg::store_local(std::string_view, std::string_view skill) {
  return cat({"The `", skill, "` skill is already installed locally \u2014 using it directly; no download, no training."});
}
std::string Msg::selfcheck_sending(std::string_view, std::string_view title) {
  return cat({"Sending you a test message on **", title, "** to prove the skill works\u2026"});
}
std::string Msg::selfcheck_ok(std::string_view, std::string_view title) {
  return cat({"I sent you a message on **", title, "** \u2014 please check it and confirm I did it correctly.\n\n",
              "If something is wrong, reply here and I'll retrain; if you need me to learn anything else on this "
              "app, just say so."});
}
std::string Msg::selfcheck_failed(std::string_view, std::string_view title, std::string_view error) {
  return cat({"Could not send the test message on **", title, "** \u2014 ", error,
              "\n\nReply here and I'll investigate and retrain the skill."});
}
std::string Msg::selfcheck_not_social(std::string_view, std::string_view title) {
  return cat({"**", title,
              "** is not a social app, so no test message was sent. If you need me to learn anything else here, "
              "just say so."});
}
std::string Msg::selfcheck_pending_pairing(std::string_view, std::string_view title, std::string_view error) {
  return cat({"**", title, "** is wired but waiting for your confirmation \u2014 ", error,
              ". Send the one-time code posted above from your own account on ", title,
              " to the secretary; from then on, messages in that chat are your confirmed orders."});
}

}  // namespace secretary::pipeline::session
