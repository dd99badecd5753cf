// The login driver: signs the Zaderurud in to one web app in a browser nobody watches. The
// model reads a numbered snapshot and answers one action per step; around it the driver fills
// the account's own values in code, reads one-time codes from the Zaderurud's phone or asks
// the user for them, submits a form the model keeps refocusing, warns about loops, shows a
// live note with a screenshot, and decides success with the session judge.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "secretary/cdp_backend.hpp"
#include "secretary/login/flow/login_run.hpp"
#include "secretary/login/flow/notes.hpp"
#include "secretary/login/login_msg.hpp"
#include "secretary/webapp.hpp"

namespace secretary::drive {

inline constexpr size_t kLoginSteps = 24;
inline constexpr std::string_view kOutOfLoginSteps = "the login driver ran out of steps before the app signed in";


// The login goal for the app's mode, with the language note of the user's language.
std::string login_goal(const webapp::WebApp& app, std::string_view display_name, std::string_view mobile,
                       std::string_view lang);

// The sign-in driver's system prompt.
const std::string& login_system_prompt();

// The loop guards of one executed action: updates the action keys and the page fingerprint
// and gives the warnings to add to the transcript.
std::vector<std::string> loop_warnings(LoginRun& run, std::string_view kind, std::string_view target,
                                       std::string_view snapshot);

// The snapshot budget after a time-out or an over-long request: half above 8001, else 4000.
size_t shrunk_budget(size_t budget);

// Success, or "the login driver ran out of steps before the app signed in" or
// "LLM call failed: {error}".
core::Status drive_login(const login::LoginEnv& env, const std::string& session_id, const std::string& message_id,
                         std::string_view page_state, const std::shared_ptr<cdp::CdpBackend>& browser,
                         const webapp::WebApp& app, const webapp::WebAppSpec& spec, const login::LoginMsg& msg);

}  // namespace secretary::drive
