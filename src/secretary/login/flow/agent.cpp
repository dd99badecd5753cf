/*
 * Signs in to an app through an agent-driven browser and shows the progress in a chat session.
 * start_login_agent checks the preconditions, marks the app, creates the session and returns at
 * once, while a detached thread goes on in run_login_agent. The inner run opens the browser,
 * prepares the page and hands it to the driver; its failures come back as a result, which
 * run_login_agent writes to the app record and the session. The verify guard travels with the
 * thread and is held until the inner run has returned.
 */
#include "secretary/login/flow/agent.hpp"

#include <thread>

#include "core/unicode.hpp"
#include "secretary/abandonable.hpp"
#include "secretary/cdp_login.hpp"
#include "secretary/cdp_login_fill.hpp"
#include "secretary/drive/model.hpp"
#include "secretary/keys.hpp"
#include "secretary/login/fill.hpp"
#include "secretary/login/flow/code_phase.hpp"
#include "secretary/login/flow/connect.hpp"
#include "secretary/login/flow/drive_login.hpp"
#include "secretary/ops/state.hpp"
#include "stores/companies.hpp"
#include "stores/json_files.hpp"

namespace secretary::login {

using core::json::Json;

namespace {

bool flag(const Json& v, const char* key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// The result of `fn` when it comes within `limit` on the flow's clock; it runs on a thread of
// its own, and a late result is dropped.
template <class T, class F>
std::optional<T> within(const LoginEnv& env, std::chrono::milliseconds limit, F fn) {
  // The thread running fn can outlive this call, so fn must own what it uses and not refer to the
  // caller's locals.
  auto future = start_abandonable(std::move(fn));
  if (!wait_on_clock(future, *env.waits.clock, env.waits.stop, limit)) return std::nullopt;
  return future.get();
}

}  // namespace

LoginSession create_login_session(app_state::AppState& state, std::string_view company_id, const webapp::WebApp& app,
                                  const LoginMsg& msg) {
  using stores::sessions::SessionStore;
  const std::string company = companies::normalize_company_id(company_id);
  const auto folder = workspace::secretary_workspace_dir_for(state, company);
  auto ws = state.workspaces.with(
      [&](stores::workspaces::WorkspaceStore& w) { return w.builtin_secretary_workspace_for(folder, company); });
  const std::string title = app.display_name() + " \u2014 login";
  auto session = state.sessions.with([&](SessionStore& s) {
    auto created = s.create_session(title, ws.id, ws.path);
    s.update_session(created.id, {{"state", Json("working")}, {"agent", Json("secretary")}});
    return created;
  });
  state.bus().emit(session.id, "session.created", session.to_json());
  // Links the session to its app for as long as the login runs; run_login_agent erases the entry
  // at the end.
  state.secretary_job_sessions.with([&](auto& m) { m[session.id] = app_scope_key(company, app.id); });
  auto user = state.sessions.with([&](SessionStore& s) {
    return s.add_message(session.id, "user", msg.request(app.display_name()), {});
  });
  state.bus().emit(session.id, "message.created", user.to_json());
  // The assistant message starts empty, and its id is passed down to drive_login.
  auto reply = state.sessions.with([&](SessionStore& s) { return s.add_message(session.id, "assistant", "", {}); });
  state.bus().emit(session.id, "message.created", reply.to_json());
  state.bus().emit(session.id, "session.working", Json{{"id", session.id}});
  return {session.id, ws.id, reply.id};
}

core::Result<Json> start_login_agent(const LoginEnv& env, std::string_view company_id, std::string_view app_id,
                                     const std::optional<std::string>& language) {
  auto& state = *env.state;
  const std::string company = companies::normalize_company_id(company_id);
  auto m = manager_of(state);
  auto app = m ? m->webapp_for(company, app_id) : std::nullopt;
  if (!app) return core::fail(unknown_app_text(app_id));
  // Taken before the status or the browser is touched, so a second start fails without disturbing
  // the flow already running. The early return after it destroys the guard and frees the app
  // again.
  auto guard = begin_verify(state, company, app_id);
  if (!guard) return core::fail(std::string(kFlowAlreadyRunning));
  if (auto problem = drive::llm_preflight(state, env.waits)) return core::fail(*problem);

  // Clears the error of an earlier attempt, so the record does not show it next to "logging_in".
  m->update_webapp(company, app_id, [](webapp::WebApp& a) {
    a.status = "logging_in";
    a.error.clear();
    a.updated_at = stores::now_iso();
  });
  browser_pool::manager_close_browser(*m, company, app_id);
  const std::string lang = language.value_or("en");
  const LoginMsg msg(lang);
  const LoginSession s = create_login_session(state, company, *app, msg);

  // The ids are captured as strings because the string_view arguments may be gone once this
  // function returns. The lambda is mutable so that the guard can be moved out of it. Nothing
  // joins the thread, so the state that env points to must outlive it.
  std::thread([env, company, id = std::string(app_id), s, g = std::move(*guard), lang]() mutable {
    run_login_agent(env, company, id, s.session_id, s.message_id, std::move(g), lang);
  }).detach();
  // Reports only that the login has begun; the outcome appears later in the app record and the
  // session.
  return Json{{"status", "logging_in"}, {"via", "agent"}, {"session_id", s.session_id}, {"workspace_id", s.workspace_id}};
}

void run_login_agent(const LoginEnv& env, std::string company_id, std::string app_id, std::string session_id,
                     std::string message_id, VerifyGuard guard, std::string language) {
  auto& state = *env.state;
  const std::string company = companies::normalize_company_id(company_id);
  const LoginMsg msg(language);
  // Every way out of the inner run returns here, so the release and cleanup below follow both
  // success and failure.
  auto result = run_login_agent_inner(env, company, app_id, session_id, message_id, msg);
  { VerifyGuard ended = std::move(guard); }  // the app is free for the next flow
  state.secretary_job_sessions.with([&](auto& m) { m.erase(session_id); });
  if (result) {
    login_note(state, session_id, msg.success());
  } else {
    const std::string& e = result.error().message;
    // An unavailable model is reported with the fixed notice instead of its raw error, and the
    // same text goes to the app record and the session note.
    const std::string reason = drive::is_model_unavailable_error(e) ? std::string(drive::kUnavailableNotice) : e;
    // Without a manager the record stays as it is, but the session still gets the failure note. On
    // success this function writes no app status itself.
    if (auto m = manager_of(state))
      m->update_webapp(company, app_id, [&](webapp::WebApp& a) {
        a.status = "error";
        a.error = reason;
        a.updated_at = stores::now_iso();
      });
    login_note(state, session_id, msg.failed(reason));
  }
  // Both outcomes reach this step, which ends the "working" state set in create_login_session.
  state.sessions.with([&](stores::sessions::SessionStore& s) { s.update_session(session_id, {{"state", Json("idle")}}); });
  state.bus().emit(session_id, "session.idle", Json{{"id", session_id}});
}

core::Status run_login_agent_inner(const LoginEnv& env, std::string_view company_id, std::string_view app_id,
                                   const std::string& session_id, const std::string& message_id, const LoginMsg& msg) {
  auto& state = *env.state;
  auto m = manager_of(state);
  // Looked up again and not handed over by start_login_agent, so an app removed in the meantime
  // ends as unknown.
  auto app = m ? m->webapp_for(company_id, app_id) : std::nullopt;
  if (!app) return core::fail(unknown_app_text(app_id));
  const auto spec = webapp::WebAppSpec::from(*app);

  const std::string opening = msg.opening(app->title);
  login_note(state, session_id, opening);
  emit_login_progress(state, app->id, opening);

  auto policy = launch_policy(state);
  auto browser = within<core::Result<browser_pool::Backend>>(
      env, kAgentBrowserLimit, [m, policy, company = std::string(company_id), spec] {
        return browser_pool::login_agent_browser(*m, policy, company, spec);
      });
  // Two layers are tested in turn: an empty optional means no result came in time, an error inside
  // it means the launch itself failed. Only after both tests may the backend be dereferenced.
  if (!browser) return core::fail(msg.browser_timeout(app->title));
  if (!*browser) return core::fail(msg.cannot_start(app->title, browser->error().message));
  const auto backend = **browser;
  // A navigation error is returned as it stands, without the wording msg gives to launch failures.
  if (auto nav = browser_pool::navigate_retry(*m, *backend, app->url); !nav) return nav;

  auto summary = prepare_login_page(env, *backend, *app, msg);
  if (!summary) return std::move(summary).error();
  const std::string signing_in = msg.signing_in(*summary);
  login_note(state, session_id, signing_in);
  // The progress event carries a screenshot of the prepared page; the session note is text only.
  emit_login_progress(state, app->id, signing_in, screenshot_within(backend));

  if (auto driven = drive::drive_login(env, session_id, message_id, *summary, backend, *app, spec, msg); !driven)
    return driven;
  // Once the driver has signed in, the login counts as done whatever the connection does.
  (void)finish_connect(msg.lang(), state, company_id, *app);
  return {};
}

core::Result<std::string> prepare_login_page(const LoginEnv& env, cdp::CdpBackend& browser, const webapp::WebApp& app,
                                             const LoginMsg& msg) {
  auto& state = *env.state;
  std::string mobile;
  // Missing settings are checked before the page is probed, so the user learns at once what to
  // save. The number comes from the settings of the app's own company.
  if (app.login_mode == "otp") {
    if (auto m = manager_of(state)) mobile = m->load_for(app.company_id).secretary_mobile;
    if (mobile.empty())
      return core::fail(app.title +
                        " uses OTP login, but the Zaderurud mobile number is not set \u2014 save it in Settings \u2192 "
                        "Zaderurud first");
  }
  if (app.login_mode == "credentials" && app.username.empty())
    return core::fail(app.title + " uses username/password login, but no username is saved for it \u2014 edit the "
                                  "app and add one");

  std::optional<Json> check;
  // Up to six probes with 800 ms after each, so about 4.8 s of waiting at most besides the probes
  // themselves. It ends early once a login form or content is seen, or when pause returns false.
  for (int i = 0; i < 6; ++i) {
    auto c = cdp_login::home_check_json(browser);
    // A failed probe leaves the last good answer in check, and the test below looks at c first
    // because check may still be empty.
    if (c) check = std::move(*c);
    if (c && (flag(*check, "loginForm") || flag(*check, "contentish"))) break;
    if (!pause(env, std::chrono::milliseconds(800))) break;
  }
  std::vector<std::string> notes;
  if (check) {
    // Content without a login form may mean the user is already signed in. That is only noted; the
    // fill below is still tried.
    if (!flag(*check, "loginForm") && flag(*check, "contentish")) notes.push_back(msg.page_maybe_signed_in());
    if (flag(*check, "qrish")) {
      notes.push_back(msg.page_qr_first());
      const std::string word = app.login_mode == "credentials" ? "password" : "phone";
      // A string result names what was clicked, and the pause after it gives the page time to
      // change before the fill. Any other result is noted as no switch found.
      auto clicked = browser.eval_raw(cdp_login::call_js(cdp_login::login_switch_script(), word));
      if (clicked && clicked->is_string()) {
        notes.push_back(msg.page_switched_clicked(word, clicked->get<std::string>()));
        (void)pause(env, std::chrono::milliseconds(1200));
      } else {
        notes.push_back(msg.page_no_switch(word));
      }
    }
  }
  if (app.login_mode == "otp") {
    const Json report = parse_fill_report(cdp_login::login_fill_phone(browser, mobile));
    notes.push_back(flag(report, "phone") ? msg.page_phone_filled() : msg.page_no_phone());
  } else if (app.login_mode == "credentials") {
    // Stays false when the site is refused as well as when no username field is found, so both
    // cases give the same note.
    bool filled = false;
    // The stored values reach only the app's own site (see login_autofill_step).
    if (credentials_site_allowed(page_address(browser), app.url)) {
      const Json report =
          parse_fill_report(cdp_login::login_fill_credentials(browser, app.username, stored_password(state, app)));
      filled = flag(report, "user");
    }
    notes.push_back(filled ? msg.page_credentials_filled() : msg.page_no_credentials());
  }
  // Reached only with a login mode other than "otp" and "credentials", since each of those adds a
  // note.
  if (notes.empty()) return msg.page_opened();
  std::string summary;
  // The joined notes serve both as the session's progress text and as the page summary given to
  // drive_login.
  for (const auto& n : notes) summary += (summary.empty() ? "" : "; ") + n;
  return summary;
}

}  // namespace secretary::login
