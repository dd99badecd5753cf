// The registration and the login window of an application over the application state.
#include <future>

#include "secretary/abandonable.hpp"
#include "secretary/login/login_msg.hpp"
#include "secretary/login/register.hpp"
#include "secretary/login/start_login.hpp"
#include "secretary/ops/state.hpp"

namespace secretary::login {

core::Result<webapp::WebApp> add_app(app_state::AppState& state, const AddAppRequest& req) {
  auto m = manager_of(state);
  if (!m) return core::fail("the Zaderurud is not available");
  return add_app(*m, [&](const std::string& key, const std::string& value) {
    state.secrets.with([&](secrets::FileSecrets& s) { s.set(key, value); });
  }, req);
}

core::Status start_login(app_state::AppState& state, std::string_view company_id, std::string_view app_id,
                         const std::string& url) {
  auto m = manager_of(state);
  if (!m) return core::fail("the Zaderurud is not available");
  return start_login(*m, launch_policy(state), company_id, app_id, url);
}

core::Status open_login_window(std::shared_ptr<app_state::AppState> state, const std::string& company_id,
                               const std::string& app_id, const std::string& url, const std::string& title,
                               const std::string& lang, std::chrono::milliseconds limit) {
  // The steps run on a task of their own that keeps what it uses alive; when the limit passes
  // first the answer is given without waiting for them.
  auto result = start_abandonable([state, company_id, app_id, url] { return start_login(*state, company_id, app_id, url); });
  if (result.wait_for(limit) != std::future_status::ready)
    return core::fail(LoginMsg(lang).login_window_timeout(title));
  return result.get();
}

}  // namespace secretary::login
