// What the learning steps show in the learning run's chat session: the live assistant message
// with its reasoning and tool parts, posted messages, the run's to-do list, and the texts of
// those messages. The process's sink writes into the chat session (chat.hpp); tests may put
// a sink that only records what the steps would show.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "models/session.hpp"

namespace app_state { struct AppState; }

namespace secretary::pipeline::session {

using core::json::Json;
using Todos = std::vector<models::Todo>;

// The learning run's chat session.
struct ChatSession {
  std::string id;
  std::string workspace_id;
};
// One assistant message of that session that the steps fill while they work.
struct LiveMessage {
  std::string session_id;
  std::string message_id;
};

// One thing a step showed, as the recording sink keeps it.
struct ShownCall {
  std::string kind;  // open, reasoning, tool_running, tool_done, tool_error, finish, post, todos
  std::string session_id;
  std::string text;  // reasoning/final/posted text, tool name, or the error of a failed tool
  Json input;        // tool input; the to-do list for "todos"
  Json output;       // tool output (null when none)
  size_t part = 0;   // tool part number
};

// Where the steps' session output goes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual std::optional<LiveMessage> open(app_state::AppState& state, const std::optional<ChatSession>& session) = 0;
  virtual void reasoning(const LiveMessage& live, const std::string& text) = 0;
  virtual size_t tool_running(const LiveMessage& live, const std::string& tool, const Json& input) = 0;
  virtual void tool_done(const LiveMessage& live, size_t part, const std::string& tool, const Json& input,
                         const std::optional<Json>& output) = 0;
  virtual void tool_error(const LiveMessage& live, size_t part, const std::string& tool, const Json& input,
                          const std::string& error) = 0;
  virtual void finish(const LiveMessage& live, const std::string& text) = 0;
  virtual void post_message(app_state::AppState& state, const ChatSession& session, const std::string& text) = 0;
  virtual void publish_todos(app_state::AppState& state, const ChatSession& session, const Todos& todos) = 0;
};

// Shows nothing and keeps every call in order.
class RecordingSink : public Sink {
 public:
  std::optional<LiveMessage> open(app_state::AppState& state, const std::optional<ChatSession>& session) override;
  void reasoning(const LiveMessage& live, const std::string& text) override;
  size_t tool_running(const LiveMessage& live, const std::string& tool, const Json& input) override;
  void tool_done(const LiveMessage& live, size_t part, const std::string& tool, const Json& input,
                 const std::optional<Json>& output) override;
  void tool_error(const LiveMessage& live, size_t part, const std::string& tool, const Json& input,
                  const std::string& error) override;
  void finish(const LiveMessage& live, const std::string& text) override;
  void post_message(app_state::AppState& state, const ChatSession& session, const std::string& text) override;
  void publish_todos(app_state::AppState& state, const ChatSession& session, const Todos& todos) override;

  std::vector<ShownCall> calls() const;
  // The texts of the posted messages and finished live messages, in order.
  std::vector<std::string> texts() const;
  void clear();

 private:
  void add(ShownCall c);
  mutable std::mutex mu_;
  std::vector<ShownCall> calls_;
  size_t next_message_ = 0;
  size_t next_part_ = 0;
};

// The process's sink (the chat session writer unless another is set).
std::shared_ptr<Sink> sink();
void set_sink(std::shared_ptr<Sink> s);

// The live message operations the steps call, over the process's sink.
struct Live {
  static std::optional<LiveMessage> open(app_state::AppState& state, const std::optional<ChatSession>& session);
  static void reasoning(const LiveMessage& live, const std::string& text);
  static size_t tool_running(const LiveMessage& live, const std::string& tool, const Json& input);
  static void tool_done(const LiveMessage& live, size_t part, const std::string& tool, const Json& input,
                        const std::optional<Json>& output = std::nullopt);
  static void tool_error(const LiveMessage& live, size_t part, const std::string& tool, const Json& input,
                         const std::string& error);
  static void finish(const LiveMessage& live, const std::string& text);
};

void post_message(app_state::AppState& state, const ChatSession& session, const std::string& text);
void publish_todos(app_state::AppState& state, const ChatSession& session, const Todos& todos);
// Every item not "completed" becomes "cancelled"; nothing is stored or announced.
void cancel_open_todos(Todos& todos);
// Sets item `index`'s status when the list reaches that far.
void set_todo(Todos& todos, size_t index, std::string_view status);

// The texts of the learning and improvement runs, by the run's language code: exactly "fa"
// gives Persian, exactly "zh" Chinese, every other code English.
struct Msg {
  static std::string distilling(std::string_view lang, std::string_view app_id);
  static std::string distilling_think(std::string_view lang, std::string_view app_id);
  static std::string skill_failed(std::string_view lang, std::string_view error);
  static std::string monitoring(std::string_view lang, std::string_view list);
  static std::string store_miss(std::string_view lang, std::string_view title);
  static std::string store_found(std::string_view lang, std::string_view skill);
  static std::string store_local(std::string_view lang, std::string_view skill);
  static std::string store_fallback(std::string_view lang, std::string_view error);
  static std::string analyzing_think(std::string_view lang, std::string_view title);
  static std::string analysis_failed(std::string_view lang, std::string_view error);
  // Blank kind: "unknown" (or its word); a blank summary adds nothing after the first sentence.
  static std::string analyzed(std::string_view lang, std::string_view kind, std::string_view summary, size_t actions,
                              size_t inputs);
  static std::string learning_think(std::string_view lang, std::string_view label);
  static std::string learned(std::string_view lang, std::string_view label);
  static std::string learn_failed(std::string_view lang, std::string_view label, std::string_view error);
  static std::string training_skipped_load(std::string_view lang, std::string_view error);
  static std::string training_skipped_browser(std::string_view lang, std::string_view error);
  static std::string manager_searching(std::string_view lang, std::string_view title, std::string_view number);
  static std::string manager_found(std::string_view lang, std::string_view title, std::string_view peer);
  static std::string manager_not_found(std::string_view lang, std::string_view title, std::string_view number);
  // Every "{boss}" of the formatted text becomes `boss`.
  static std::string manager_adding(std::string_view lang, std::string_view title, std::string_view name,
                                    std::string_view boss = {});
  static std::string manager_pairing_needed(std::string_view lang, std::string_view title, std::string_view code);
  static std::string manager_wired(std::string_view lang, std::string_view title);
  static std::string selfcheck_sending(std::string_view lang, std::string_view title);
  static std::string selfcheck_ok(std::string_view lang, std::string_view title);
  static std::string selfcheck_failed(std::string_view lang, std::string_view title, std::string_view error);
  static std::string selfcheck_not_social(std::string_view lang, std::string_view title);
  static std::string selfcheck_pending_pairing(std::string_view lang, std::string_view title,
                                               std::string_view detail);
  static std::string improve_investigating(std::string_view lang, std::string_view title, std::string_view feature);
  static std::string improve_authored(std::string_view lang, std::string_view name, std::string_view title);
  // "Updated"/"Added" (更新/新增) in front in English and Chinese; the Persian text has no verb.
  static std::string improve_done(std::string_view lang, std::string_view title, std::string_view name, bool updated);
  static std::string improve_failed(std::string_view lang, std::string_view error);
  static std::string cancelled(std::string_view lang);
};

}  // namespace secretary::pipeline::session
