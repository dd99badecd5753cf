// Page scripts that sign in the way a user would: the phone, credentials and one-time-code
// fillers (values set through the element's own value setter, the page told with input and
// change events), the code-screen detector and the submit clicker. Values reach a script
// only as JSON string literals, never spliced into its text.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "secretary/cdp_backend.hpp"

namespace secretary::cdp_login {

// "(function(v){ body })(value)" and "(function(u,p){ body })(first,second)", each value a
// JSON string literal ("" for a text that is not UTF-8).
std::string call_js(std::string_view body, std::string_view value);
std::string call_js2(std::string_view body, std::string_view first, std::string_view second);

// The script bodies (each ends in `return`).
const std::string& phone_fill_script();        // v: the phone number; answers the phone report's JSON text
const std::string& credentials_fill_script();  // u, p; answers the credentials report's JSON text
const std::string& code_fill_script();         // v: the code; answers one word
const std::string& code_screen_script();       // answers {"showsCode", "codeWaiting"} as JSON text
const std::string& submit_click_script();      // answers "submitted" or "no-submit"

// The body of the login switch script (a function of `v`, the word "password" or "phone"):
// clicks the first visible link, button or tab whose label names that login and answers the
// label's first 60 characters, or null. Labels that offer a download, an app or a QR scan
// are never clicked.
const std::string& login_switch_script();

// The page's answer written as JSON text (so a report arrives as a JSON string holding the
// report), or "phone fill failed: …" / "credentials fill failed: …" / "code fill failed: …".
std::string login_fill_phone(cdp::CdpBackend& backend, std::string_view phone);
std::string login_fill_credentials(cdp::CdpBackend& backend, std::string_view user, std::string_view password);
std::string code_fill_once(cdp::CdpBackend& backend, std::string_view code);

struct CodeScreen {
  bool shows_code = false;
  bool code_waiting = false;  // a code screen whose box is disabled (a voice-call or timer wait)
};
// The detector's report; nothing when the page could not be asked or answered otherwise.
std::optional<CodeScreen> code_screen(cdp::CdpBackend& backend);
// True only when the page shows a code screen.
bool login_page_shows_code(cdp::CdpBackend& backend);

inline constexpr int kCodeWaitPasses = 45;
inline constexpr std::chrono::seconds kCodeWaitPause{2};
// Fills the code and presses the submit button. While the code box stays disabled it tries
// again every 2 seconds, 45 times at most; then it answers the first answer with
// " (still disabled after ~90s — the voice-call/timer wait did not finish)" and presses nothing.
std::string login_fill_and_submit_code(cdp::CdpBackend& backend, std::string_view code,
                                       const std::shared_ptr<core::Clock>& clock = core::system_clock(),
                                       std::stop_token stop = {});

}  // namespace secretary::cdp_login
