// The login agent: started from the HTTP layer for one app, it opens a login chat session,
// answers at once and signs the app in on a task of its own (browser, page preparation, the
// login driver, the connection), telling the user in that session how it went.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/cdp_backend.hpp"
#include "secretary/login/flow/app_texts.hpp"
#include "secretary/ops/verify.hpp"
#include "secretary/login/flow/notes.hpp"
#include "secretary/login/login_msg.hpp"
#include "secretary/webapp.hpp"

namespace secretary::login {

inline constexpr std::chrono::seconds kAgentBrowserLimit{75};

struct LoginSession {
  std::string session_id;
  std::string workspace_id;
  std::string message_id;  // the empty assistant message the driver asks its questions in
};

// The session "{display name} — login" in the company's Zaderurud workspace, state "working",
// agent "secretary", filed in the login-session table, with the request message and an empty
// assistant message.
LoginSession create_login_session(app_state::AppState& state, std::string_view company_id, const webapp::WebApp& app,
                                  const LoginMsg& msg);

// {"status": "logging_in", "via": "agent", "session_id", "workspace_id"}, or the unknown-app,
// already-running or model pre-flight failure (nothing stored before the pre-flight passed).
// The login itself runs on a detached task.
core::Result<core::json::Json> start_login_agent(const LoginEnv& env, std::string_view company_id,
                                                 std::string_view app_id, const std::optional<std::string>& language);

// The detached task: runs the login, frees the app's scope and the session's table entry,
// posts the success or failure text, records a failure on the app and idles the session.
void run_login_agent(const LoginEnv& env, std::string company_id, std::string app_id, std::string session_id,
                     std::string message_id, VerifyGuard guard, std::string language);

// The login body: the browser (75 s), the app's address, the page preparation, the notes and
// the progress event, the driver, then finish_connect.
core::Status run_login_agent_inner(const LoginEnv& env, std::string_view company_id, std::string_view app_id,
                                   const std::string& session_id, const std::string& message_id, const LoginMsg& msg);

// A one-line summary of the entry page after it was prepared (QR switch, fills), or the
// missing-number / missing-username failure.
core::Result<std::string> prepare_login_page(const LoginEnv& env, cdp::CdpBackend& browser, const webapp::WebApp& app,
                                             const LoginMsg& msg);

}  // namespace secretary::login
