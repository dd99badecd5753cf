// The sign-in endpoints of one application: the login (public connect, window or login
// agent), the one-time code typed into the login page, the confirmation, the start over, the
// cancellation, the public connect, and the two learning starts.
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "api/secretary/internal.hpp"
#include "api/secretary/secretary.hpp"
#include "app_state/app_state.hpp"
#include "questions/pending_questions.hpp"
#include "secretary/abandonable.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/cdp_login.hpp"
#include "secretary/cdp_login_fill.hpp"
#include "secretary/drive/judge.hpp"
#include "secretary/keys.hpp"
#include "secretary/login/flow/agent.hpp"
#include "secretary/login/flow/app_texts.hpp"
#include "secretary/login/flow/confirm.hpp"
#include "secretary/login/flow/connect.hpp"
#include "secretary/login/login_msg.hpp"
#include "secretary/login/register.hpp"
#include "secretary/login/start_login.hpp"
#include "secretary/manager.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/ops/verify.hpp"
#include "stores/companies.hpp"
#include "stores/sessions.hpp"

namespace secretary::login {

using core::json::Json;

namespace {

// Each pass begins with a one-second sleep, so the watch lasts at least 25 seconds if nothing is
// confirmed, plus the time the checks take.
constexpr int kCodeWatchPasses = 25;

// The home check's `loggedIn` is the JSON value true; a failed evaluation counts as not.
bool home_check_signed_in(cdp::CdpBackend& browser) {
  auto report = cdp_login::home_check_json(browser);
  if (!report.ok() || !report.value().is_object()) return false;
  auto it = report.value().find("loggedIn");
  return it != report.value().end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Types the code into the login page and waits for the sign-in to show. Trouble before the typing
// is returned as an error, which the endpoint answers with 400. A code that was typed but not
// confirmed is returned as a successful result with status `error`, so the endpoint answers 200
// with `ok` true and callers must look at `status`.
core::Result<Json> submit_code(const api::ApiState& st, std::string_view company_id, const std::string& app_id,
                               const std::string& code, const std::optional<std::string>& language) {
  app_state::AppState& app = *st.app;
  const std::string company = companies::normalize_company_id(company_id);
  // Kept in a local through the whole watch, so that a second check of the same application is
  // turned away while this one is typing or waiting.
  auto slot = begin_verify(app, company, app_id);
  if (!slot) return core::fail(std::string(kFlowAlreadyRunning));
  auto m = manager_of(app);
  // A null manager gives an empty record, so once the record test has passed `m` is known to be
  // set and is used without further tests.
  auto record = m ? m->webapp_for(company, app_id) : std::nullopt;
  if (!record) return core::fail(unknown_app_text(app_id));
  // Visible because the failure text below sends the user to that window for a wrong code or a
  // captcha.
  auto browser = browser_pool::manager_browser(*m, launch_policy(app), company, app_id, /*launch_allowed=*/true,
                                               /*visible_required=*/true);
  if (!browser.ok()) return core::fail(browser.error().message);
  // The note is not judged here; it only goes into the error text if the sign-in is not confirmed.
  const std::string note = cdp_login::login_fill_and_submit_code(*browser.value(), code);

  bool confirmed = false;
  // The session judge is asked when the home check reports a sign-in, and in any case on passes 4,
  // 9, 14, 19 and 24, counted from zero. A page that the home check misreads is thus still judged
  // at intervals, and the last pass always ends with a judgement.
  for (int pass = 0; pass < kCodeWatchPasses && !confirmed; ++pass) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The home check alone never confirms: the session judge has the last word.
    if (home_check_signed_in(*browser.value()) || pass % 5 == 4)
      confirmed = drive::page_signed_in(app, *browser.value());
  }
  if (confirmed) return connected_answer(finish_connect(language, app, company, *record));
  // Stored on the record so that the reason outlives this answer, which carries only the status.
  m->update_webapp(company, app_id, [&](webapp::WebApp& a) {
    a.status = "error";
    a.error = "code submitted (" + note +
              ") but the login was not confirmed \u2014 check the browser window (wrong code / captcha?)";
    a.updated_at = now_rfc3339();
  });
  Json o = Json::object();
  o["status"] = "error";
  return o;
}

// Ends the work in progress before it writes the new status: first the check slot, then the chat
// session, then the browser. Writing the status earlier would leave more room for a login still
// running to overwrite it. Returns the company's status object, not the short connect result.
core::Result<Json> cancel_login(const api::ApiState& st, std::string_view company_id, const std::string& app_id,
                                const std::string& language) {
  app_state::AppState& app = *st.app;
  const std::string company = companies::normalize_company_id(company_id);
  const LoginMsg msg(language);
  auto m = manager_of(app);
  auto record = m ? m->webapp_for(company, app_id) : std::nullopt;
  if (!record) return core::fail(unknown_app_text(app_id));
  // The status from before the cancellation decides below whether a chat session is stopped.
  const std::string was = record->status;
  force_end_verify(app, company, app_id);
  const std::string scope = app_scope_key(company, app_id);
  // Learning sessions can be registered under the same scope key, so a session is stopped only
  // when the application was in the middle of a login. With another status, such as `error`, the
  // registered session is left alone.
  if (was == "awaiting_code" || was == "logging_in") {
    if (auto sid = api::secretary::registered_session(app, scope)) api::secretary::stop_session(st, *sid);
  }
  browser_pool::manager_close_browser(*m, company, app_id);
  m->update_webapp(company, app_id, [&](webapp::WebApp& a) {
    a.status = "none";
    // Status `none` goes together with a text in the requested language, so the record says that
    // the login was cancelled and not merely that there is none.
    a.error = msg.cancelled();
    a.updated_at = now_rfc3339();
  });
  Json props = Json::object();
  props["id"] = app_id;
  props["status"] = "none";
  // Sent after the record is updated, so a listener that reads the status on this event finds the
  // new state. It goes to all streams because it concerns the application, not one session.
  app.bus().emit_global("secretary.updated", props);
  return api::secretary::status_object(st, company);
}

}  // namespace secretary::login

namespace api::secretary {

using core::json::Json;
namespace sec = ::secretary;

namespace {

// Decides whether a `user` login may open a window; on another surface the login agent takes over.
bool desktop_surface(const ApiState& st) {
  return st.app->surface.with([](const app_state::Surface& s) { return s == app_state::Surface::Desktop; });
}

sec::login::LoginEnv login_env(const ApiState& st) { return sec::login::LoginEnv{st.app, st.questions, {}}; }

// The start over's window: the visible browser and the app's address within 75 seconds;
// unlike the first login a page that does not load is a failure.
core::Status reopen_login_window(const ApiState& st, const std::string& company, const sec::webapp::WebApp& record,
                                 const std::string& lang) {
  // The task may still be running after the time limit, when this function has returned, so it
  // captures its own copies of the ids and the address instead of references to the arguments.
  auto result = sec::start_abandonable([app = st.app, company, id = record.id, url = record.url]() -> core::Status {
    auto m = sec::manager_of(*app);
    if (!m) return core::fail("the Zaderurud is not available");
    auto browser = sec::browser_pool::manager_browser(*m, sec::launch_policy(*app), company, id, true, true);
    if (!browser.ok()) return core::fail(browser.error().message);
    return sec::browser_pool::navigate_retry(*m, *browser.value(), url);
  });
  // Only a ready result is fetched, since get() on an unfinished one would block past the limit.
  if (result.wait_for(sec::login::kLoginWindowLimit) != std::future_status::ready)
    return core::fail(sec::login::LoginMsg(lang).login_window_timeout(record.title));
  return result.get();
}

// The window login of the login and start-over endpoints, after the browser was closed.
Response window_login(const ApiState& st, const std::string& company, const sec::webapp::WebApp& record,
                      const std::optional<std::string>& language, bool restart) {
  // Not tested for null: both callers have been through check_app_company and have already used
  // the store.
  auto m = store(st);
  // Written before the window opens, which can take a while, so a status read in the meantime
  // shows the login under way and no error from an earlier attempt.
  m->update_webapp(company, record.id, [](sec::webapp::WebApp& a) {
    a.status = "logging_in";
    a.error.clear();
    a.updated_at = sec::login::now_rfc3339();
  });
  const std::string lang = language.value_or("en");
  core::Status opened = restart ? reopen_login_window(st, company, record, lang)
                                : sec::login::open_login_window(st.app, company, record.id, record.url,
                                                                record.title, lang);
  if (!opened.ok()) return failure(opened.error().message);
  Json o = Json::object();
  // Says only that the window is open. The user still has to sign in there, and the outcome is
  // settled by a later request.
  o["status"] = "logging_in";
  return result_answer(o);
}

Response agent_login(const ApiState& st, const std::string& company, const std::string& id,
                     const std::optional<std::string>& language) {
  auto r = sec::login::start_login_agent(login_env(st), company, id, language);
  if (!r.ok()) return failure(r.error().message);
  return result_answer(r.value());
}

}  // namespace

// Chooses among three routes: a public application is connected without a sign-in, login mode
// `user` on a desktop surface opens a window, and everything else goes to the login agent. A
// `user` application on another surface therefore also gets the agent.
Response secretary_login(const ApiState& st, Request& req) {
  const std::string id = req.param("name");
  LangRequest body;
  if (auto refused = read_lang_body(req, body)) return *refused;
  if (auto refused = check_app_company(st, req, id)) return *refused;
  const std::string company = company_of(st, req);
  auto record = store(st)->webapp_for(company, id);
  // The check above found the application, but this is a second lookup and it may have been
  // removed in between.
  if (!record) return failure(sec::login::unknown_app_text(id));
  if (record->auth == "public") {
    auto r = sec::login::connect_public(body.language, *st.app, company, id);
    if (!r.ok()) return failure(r.error().message);
    return result_answer(r.value());
  }
  if (record->login_mode != "user" || !desktop_surface(st)) return agent_login(st, company, id, body.language);
  // Closed first so that the window login does not take over a browser left from earlier. The
  // profile folder is kept, unlike in the start over.
  sec::browser_pool::manager_close_browser(*store(st), company, id);
  return window_login(st, company, *record, body.language, /*restart=*/false);
}

// The body is read before the application is looked up, so an unreadable body is refused as such
// even when the id is unknown.
Response secretary_login_code(const ApiState& st, Request& req) {
  const std::string id = req.param("name");
  std::string code;
  std::optional<std::string> language;
  if (auto refused = read_code_body(req, code, language)) return *refused;
  if (auto refused = check_app_company(st, req, id)) return *refused;
  auto result = sec::login::submit_code(st, company_of(st, req), id, code, language);
  if (!result.ok()) return failure(result.error().message);
  return connect_answer(result.value());
}

Response secretary_login_confirm(const ApiState& st, Request& req) {
  const std::string id = req.param("name");
  LangRequest body;
  if (auto refused = read_lang_body(req, body)) return *refused;
  if (auto refused = check_app_company(st, req, id)) return *refused;
  auto result = sec::login::confirm_login(body.language, st.app, company_of(st, req), id);
  if (!result.ok()) return failure(result.error().message);
  return connect_answer(result.value());
}

// A login from nothing: besides the browser, the application's profile folder goes too, so cookies
// and other sign-in data kept there do not carry over into the new attempt.
Response secretary_login_restart(const ApiState& st, Request& req) {
  const std::string id = req.param("name");
  LangRequest body;
  if (auto refused = read_lang_body(req, body)) return *refused;
  if (auto refused = check_app_company(st, req, id)) return *refused;
  const std::string company = company_of(st, req);
  auto m = store(st);
  auto record = m->webapp_for(company, id);
  if (!record) return failure(sec::login::unknown_app_text(id));
  // The order matters: the running check is ended before its browser is taken away, and the
  // browser is closed before its profile is deleted, as an open browser keeps using and writing
  // those files.
  sec::login::force_end_verify(*st.app, company, id);
  sec::browser_pool::manager_close_browser(*m, company, id);
  // With an error_code remove_all reports a filesystem error instead of throwing, so the start
  // over goes on to the new login.
  std::error_code ec;
  std::filesystem::remove_all(m->profile_dir_for(company, id), ec);  // a missing folder is fine
  if (record->login_mode != "user" || !desktop_surface(st)) return agent_login(st, company, id, body.language);
  return window_login(st, company, *record, body.language, /*restart=*/true);
}

Response secretary_login_cancel(const ApiState& st, Request& req) {
  const std::string id = req.param("name");
  LangRequest body;
  if (auto refused = read_lang_body(req, body)) return *refused;
  if (auto refused = check_app_company(st, req, id)) return *refused;
  // The language only affects the cancellation text, and English is used when the body is absent
  // or names none.
  auto status = sec::login::cancel_login(st, company_of(st, req), id, body.language.value_or("en"));
  if (!status.ok()) return failure(status.error().message);
  Json o = Json::object();
  o["ok"] = true;
  // cancel_login has already built the status object, so it is moved into the same shape that
  // ok_with_status gives instead of being built again.
  o["secretary"] = std::move(status).value();
  return Response::json(200, o);
}

// Runs the same operation as the public branch of secretary_login but answers with the fixed
// connect members, null where the result lacks one. The path parameter is `id` here and `name` in
// the login handlers, which must agree with the registered routes.
Response secretary_connect_app(const ApiState& st, Request& req) {
  const std::string id = req.param("id");
  LangRequest body;
  if (auto refused = read_lang_body(req, body)) return *refused;
  if (auto refused = check_app_company(st, req, id)) return *refused;
  auto result = sec::login::connect_public(body.language, *st.app, company_of(st, req), id);
  if (!result.ok()) return failure(result.error().message);
  return connect_answer(result.value());
}

}  // namespace api::secretary
