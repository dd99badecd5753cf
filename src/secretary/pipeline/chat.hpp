// The learning and improvement runs' chat session: its creation with the opening request,
// the writer that puts the live progress messages, posted messages and to-do lists into the
// session store and onto the session's event stream, the idle state at the end, and the stop
// machinery (the run's abort flag under the session id, its release, the cancellation).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/state.hpp"
#include "app_state/app_state.hpp"
#include "secretary/pipeline/session.hpp"
#include "secretary/webapp.hpp"

namespace secretary::pipeline::session {

using AbortFlag = std::shared_ptr<std::atomic<bool>>;

// The sink that writes into the chat session (one per process).
std::shared_ptr<Sink> chat_sink();

// The opening user message: the app's title (else its id) in the request of the language.
std::string request_text(const webapp::WebApp& app, std::string_view lang);
// A new session "{title} — skill" in the company's built-in Zaderurud workspace, working,
// agent "secretary", registered in the Zaderurud session registry, with the opening request.
// Nothing (and nothing created) when the company holds no such app.
std::optional<ChatSession> create_pipeline_session(app_state::AppState& state, std::string_view company_id,
                                                   std::string_view app_id, std::string_view lang);
// The session's state "idle", announced.
void session_idle(app_state::AppState& state, const std::string& session_id);
models::Todo todo(std::string content, std::string status, std::string priority);

// A new flag, registered under the session id (replacing an earlier one) when there is one.
AbortFlag register_session_abort(const api::ApiState& st, const std::optional<std::string>& session_id);
// Removes the registration when the run ends, while it is still this run's own flag.
class SessionAbortGuard {
 public:
  SessionAbortGuard(std::optional<std::string> session_id, api::ApiState st, AbortFlag flag);
  ~SessionAbortGuard();
  SessionAbortGuard(const SessionAbortGuard&) = delete;
  SessionAbortGuard& operator=(const SessionAbortGuard&) = delete;

 private:
  std::optional<std::string> session_id_;
  api::ApiState st_;
  AbortFlag flag_;
};
// Removes the session's entry from the Zaderurud session registry when the run ends.
class RegistryGuard {
 public:
  RegistryGuard(std::shared_ptr<app_state::AppState> state, std::string session_id);
  ~RegistryGuard();
  RegistryGuard(const RegistryGuard&) = delete;
  RegistryGuard& operator=(const RegistryGuard&) = delete;

 private:
  std::shared_ptr<app_state::AppState> state_;
  std::string session_id_;
};

// Ends a stopped run: the cancellation text (finishing `live` when given, else posted), the
// stage recorded ("failed" gets "cancelled by user"), the session idle.
void abort_pipeline(app_state::AppState& state, std::string_view company_id, std::string_view app_id,
                    std::string_view lang, std::string_view stage, const std::optional<ChatSession>& chat,
                    const std::optional<LiveMessage>& live);

}  // namespace secretary::pipeline::session
