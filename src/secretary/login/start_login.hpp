// The login window of an application: its visible browser opened on its address so that the
// user signs in there, within 75 seconds; and the removal of a removed app's browser profile.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/manager.hpp"

namespace app_state { struct AppState; }

namespace secretary::login {

inline constexpr std::chrono::seconds kLoginWindowLimit{75};

// Gets the app's visible browser (manager_browser, launching allowed) and navigates it to
// `url`; the pool's error is returned unchanged. A navigation that does not confirm its load
// writes "secretary: entry page for <id> opened without a confirmed load: <error>" to
// standard error and still counts as opened.
core::Status start_login(manager::SecretaryManager& m, const browser_pool::LaunchPolicy& policy,
                         std::string_view company_id, std::string_view app_id, const std::string& url);
core::Status start_login(app_state::AppState& state, std::string_view company_id, std::string_view app_id,
                         const std::string& url);

// start_login under a time limit (75 s by default): when the limit passes first, the steps
// go on in the background unawaited and the answer is LoginMsg::login_window_timeout for
// `title` in the language `lang`.
core::Status open_login_window(std::shared_ptr<app_state::AppState> state, const std::string& company_id,
                               const std::string& app_id, const std::string& url, const std::string& title,
                               const std::string& lang,
                               std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   kLoginWindowLimit));

// Deletes the removed app's profile folder 800 ms from now on a task of its own; any
// failure (such as a folder that never existed) is ignored and nothing is reported.
void spawn_profile_cleanup(std::filesystem::path profile_dir,
                           std::chrono::milliseconds delay = std::chrono::milliseconds(800));

}  // namespace secretary::login
