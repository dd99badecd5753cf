// The maker-account endpoints under /api/tolvane/: sign-in with a local callback (the maker's
// sign-in page is opened in the user's browser; the page sends the browser, or the desktop's
// deep link, back to the callback with a one-time code), status, sign-out, the language at
// the service, and the synchronisation of the maker's model list into the provider named
// "Tolvane". The record and the service's requests are in src/auth_tolvane.
//
// Background work (the post-sign-in task, the profile completion, reaping the browser
// opener) runs on threads owned per application state; a "maker-account-tasks" service
// stops and joins them at shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "api/http/http.hpp"
#include "api/state.hpp"
#include "auth_tolvane/auth.hpp"
#include "core/result.hpp"

namespace api::auth_tolvane {

using ::auth_tolvane::TolvaneAuth;

// What shows operating-system notifications; the desktop registers one in the application
// state's services under kNotifierService. Without one (a manager on a machine without a
// desktop) notifications are not shown.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify_os(const std::string& title, const std::string& text) = 0;
};
inline constexpr std::string_view kNotifierService = "os-notifications";

inline constexpr const char* kFallbackHost = "127.0.0.1:8090";
inline constexpr const char* kDesktopRedirect = "tolvane://callback";
inline constexpr const char* kDesktopSuccessLink = "tolvane://callback?logged_in=1";
inline constexpr const char* kProviderName = "Tolvane";

// ---- pieces of the sign-in, exposed for their tests

// 32 characters, each one of the 62 ASCII letters and digits.
std::string new_state_value();
// "tolvane://callback" when `desktop` is exactly "1" or "true" in any case; else
// "http://" + host + "/api/tolvane/callback" with the Host header when it holds only visible
// ASCII and tabs, else the fallback host.
std::string redirect_uri_for(const std::optional<std::string>& desktop, const std::optional<std::string>& host);
// The maker's sign-in page for a state value and redirect URI.
std::string sign_in_page_url(const std::string& state, const std::string& redirect_uri);
// The HTML page of the callback with `message` escaped.
std::string login_page(std::string_view colour, std::string_view message);
// The notification after a sign-in: the count of added models, or the sync's error.
std::string sign_in_notice(const std::string& name, const core::Result<size_t>& synced);

// ---- operations

// Starts the one-time completion of the profile (display name, e-mail, phone) when the
// account is signed in without a display name and no completion started in this process.
void maybe_backfill_profile(const ApiState& st, const TolvaneAuth& auth);
// Brings the provider "Tolvane" in step with the maker's model list; the number of listed
// models it did not have, or the error text.
core::Result<size_t> sync_tolvane_models(const ApiState& st, std::stop_token stop = {});

// Runs `job` on a thread owned by the application state's maker-account tasks; nothing when
// they were stopped.
void start_task(const ApiState& st, std::function<void(std::stop_token)> job);
// Until no such task runs (tests); false when `limit` passed first.
bool wait_tasks_idle(const app_state::AppState& app, std::chrono::milliseconds limit);

// ---- endpoints

Response tolvane_login(const ApiState& st, Request& req);
Response tolvane_callback(const ApiState& st, Request& req);
Response tolvane_status(const ApiState& st, Request& req);
Response tolvane_logout(const ApiState& st, Request& req);
Response tolvane_set_language(const ApiState& st, Request& req);
Response tolvane_refresh_models(const ApiState& st, Request& req);

}  // namespace api::auth_tolvane
