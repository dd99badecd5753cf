/*
 * Runs the sign-in check as a task of its own and bounds how long the caller waits for it.
 * confirm_login shares one StageText with confirm_login_inner: the task writes the step under way,
 * and the waiting side reads it when the limit passes. A signed-in page goes on to finish_connect
 * while the same flow guard is held.
 */
#include "secretary/login/flow/confirm.hpp"

#include "secretary/abandonable.hpp"
#include "secretary/drive/judge.hpp"
#include "secretary/login/flow/connect.hpp"
#include "secretary/login/flow/app_texts.hpp"
#include "secretary/ops/verify.hpp"
#include "secretary/ops/state.hpp"
#include "stores/companies.hpp"
#include "stores/json_files.hpp"

namespace secretary::login {

using core::json::Json;

core::Result<Json> confirm_login_inner(const std::optional<std::string>& language, app_state::AppState& state,
                                       std::string_view company_id, std::string_view app_id,
                                       const std::shared_ptr<StageText>& stage, const drive::Waits& waits) {
  auto guard = begin_verify(state, company_id, app_id);
  if (!guard) return core::fail(std::string(kFlowAlreadyRunning));
  auto m = manager_of(state);
  auto app = m ? m->webapp_for(company_id, app_id) : std::nullopt;
  if (!app) return core::fail(unknown_app_text(app_id));
  const auto spec = webapp::WebAppSpec::from(*app);

  // Set ahead of the blocking call it names; set after it, a hang here would be reported as the
  // step before.
  stage->set("opening the app browser");
  auto browser = browser_pool::acquire_browser(state, company_id, app_id, spec, app->login_mode == "user");
  if (!browser) return std::move(browser).error();

  stage->set("loading the app home page");
  if (auto nav = browser_pool::navigate_retry(*m, **browser, spec.url); !nav) return std::move(nav).error();

  stage->set("checking the signed-in state");
  if (drive::page_signed_in(state, **browser, waits))
    return connected_answer(finish_connect(language, state, company_id, *app));

  (void)(*browser)->navigate(spec.url, false);  // back to the entry page for the user; one try
  // Still being signed out is a normal answer, not a failure. The change sets three fields on the
  // stored record instead of writing back `app`, which may be stale by now.
  m->update_webapp(company_id, app_id, [](webapp::WebApp& a) {
    a.status = "logging_in";
    a.error = std::string(kNotSignedInError);
    a.updated_at = stores::now_iso();
  });
  return Json{{"status", "logging_in"}};
}

std::string confirm_timeout_text(std::string_view stage) {
  return "verification timed out (90s) while " + std::string(stage) +
         " \u2014 the browser did not answer. Try again, or use Start over to redo the login.";
}

core::Result<Json> confirm_login(const std::optional<std::string>& language, std::shared_ptr<app_state::AppState> state,
                                 std::string company_id, std::string app_id, const drive::Waits& waits,
                                 std::chrono::milliseconds limit, std::shared_ptr<StageText> stage) {
  if (!stage) stage = std::make_shared<StageText>();
  company_id = companies::normalize_company_id(company_id);
  // Captures copies, the shared state included, because the task may go on after the time-out has
  // returned and the caller's arguments are gone. The inner function uses `company_id` as given,
  // so it is normalized before this.
  auto future = start_abandonable([=] { return confirm_login_inner(language, *state, company_id, app_id, stage, waits); });
  // The limit runs on the flow's clock so that a test can let it pass at once.
  if (!wait_on_clock(future, *waits.clock, waits.stop, limit)) return core::fail(confirm_timeout_text(stage->get()));
  return future.get();
}

}  // namespace secretary::login
