// The driver's one-time code phase and its autofill step. A page that asks for a code gets the
// code from the Zaderurud's phone first (the plugin tool "mobile_recent_texts"), and from the
// user in the login chat once the phone cannot be reached or has given nothing for 30
// seconds. The autofill step types the phone number or the stored user name and password in
// code, on the app's own site only, and submits a form reported ready three times running.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secretary/login/flow/login_run.hpp"
#include "secretary/login/flow/notes.hpp"
#include "secretary/login/login_msg.hpp"
#include "secretary/webapp.hpp"

namespace secretary::login {

inline constexpr int kPhoneReads = 6;
inline constexpr std::chrono::milliseconds kPhoneReadPause{2000};
inline constexpr std::chrono::milliseconds kAfterCodePause{3500};
inline constexpr std::chrono::milliseconds kAfterAutoSubmitPause{1800};
inline constexpr int64_t kPhoneWindowMs = 30000;

// The first code in the phone's recent texts (40 since `since_ms`) that is not in `used`:
// texts naming the app first, else newest first; a text counts only when it names the app,
// is an SMS or holds a code keyword.
std::optional<std::string> otp_from_phone(app_state::AppState& state, int64_t since_ms, std::string_view app_hint,
                                          const std::vector<std::string>& used);

// A mobile device is connected and the phone tool answers {"limit": 1} with a "texts" array.
bool mobile_tool_reachable(app_state::AppState& state);

// Milliseconds on the flow's clock since the page first asked for a code; 0 before that.
int64_t code_elapsed_ms(const LoginEnv& env, const drive::LoginRun& run);

// Unix milliseconds of `code_step_started`; 0 when absent or unreadable.
int64_t code_step_ms(const drive::LoginRun& run);

struct CodeTarget {
  const std::shared_ptr<cdp::CdpBackend>& browser;
  const webapp::WebApp& app;
  const webapp::WebAppSpec& spec;
  const LoginMsg& msg;
  const std::string& session_id;
  const std::string& message_id;
};

// One pass of the code phase on a page that asks for a code: true when the pass ends here
// (a code filled and submitted, or the user asked), false when the model's step follows with
// the phone's texts pending.
bool code_phase(const LoginEnv& env, drive::LoginRun& run, const CodeTarget& t);

// The model's check_phone: the 30-seconds line after the window, else the phone texts pending.
void check_phone(const LoginEnv& env, drive::LoginRun& run);

// The password of the app: the secret under the key after "secret:" in `password_ref`; empty
// for another reference or a missing secret.
std::string stored_password(app_state::AppState& state, const webapp::WebApp& app);

// The page's address as the page itself reports it (after every redirect).
std::string page_address(cdp::CdpBackend& browser);

// The autofill stage of a pass: true when it ended the pass (auto-submit).
bool login_autofill_step(const LoginEnv& env, drive::LoginRun& run, cdp::CdpBackend& browser,
                         const webapp::WebApp& app, std::string_view mobile);

}  // namespace secretary::login
