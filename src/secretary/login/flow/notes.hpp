// What a sign-in flow tells the user while it runs: notes posted into the login chat session
// as completed messages of the Zaderurud, the live progress event with an optional screenshot,
// and the shared context of a flow (the state, the question service, the clock of its pauses).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "questions/question_service.hpp"
#include "secretary/cdp_backend.hpp"
#include "secretary/drive/model.hpp"

namespace secretary::login {

// What every step of a login flow reaches: the application state, the question service of
// the HTTP layer (through which the user answers code questions) and how the flow waits.
struct LoginEnv {
  std::shared_ptr<app_state::AppState> state;
  std::shared_ptr<questions::QuestionService> questions;
  drive::Waits waits;
};

// Posts `text` into the session as a new completed assistant message of the agent
// "secretary" with one text part; emits "message.created", "message.part" and
// "message.completed".
void login_note(app_state::AppState& state, const std::string& session_id, const std::string& text);

// "data:image/png;base64,…" of the page, or nothing when the screenshot fails, is empty or
// takes longer than 4 seconds.
std::optional<std::string> screenshot_within(const std::shared_ptr<cdp::CdpBackend>& browser,
                                             std::chrono::milliseconds limit = std::chrono::seconds(4));

// The global event "secretary.login_progress" with `id`, `note` and, when given, `snapshot`.
void emit_login_progress(app_state::AppState& state, std::string_view app_id, std::string_view note,
                         const std::optional<std::string>& snapshot = std::nullopt);

// A pause on the flow's clock; false when the flow was stopped meanwhile.
bool pause(const LoginEnv& env, std::chrono::milliseconds d);

}  // namespace secretary::login
