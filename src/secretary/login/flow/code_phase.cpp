/*
 * Puts a one-time code or the app's stored sign-in values into the page, as two stages of the
 * driver's pass. Both record what they did in the run's history and return true when the driver
 * should begin a new pass without asking the model. code_phase stamps the start of the code step
 * when it is first needed; its later passes and check_phone measure the 30-second phone window and
 * select phone texts by that stamp.
 */
#include "secretary/login/flow/code_phase.hpp"

#include "core/board_time.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "secretary/cdp_login.hpp"
#include "secretary/cdp_login_fill.hpp"
#include "secretary/drive/judge.hpp"
#include "secretary/login/codes.hpp"
#include "secretary/login/fill.hpp"
#include "secretary/ops/login_texts.hpp"
#include "stores/json_files.hpp"
#include "tools/channel_seams.hpp"

namespace secretary::login {

using core::json::Json;

// Ranks the texts, then returns the first unused code. `app_hint` must already be lower case,
// since it is looked up in lowered text. If an SMS with 1111 is listed ahead of a notification
// that names the app with 2222, the answer is 2222, and 1111 once 2222 is in `used`.
std::optional<std::string> otp_from_phone(app_state::AppState& state, int64_t since_ms, std::string_view app_hint,
                                          const std::vector<std::string>& used) {
  struct Ranked {
    bool mentions_app;
    bool candidate;
    // Points into `texts`, which has to outlive the ranking.
    const std::string* text;
  };
  const auto texts = phone_recent_texts(state, since_ms, 40);
  std::vector<Ranked> ranked;
  for (const auto& [kind, text] : texts) {
    const std::string lower = core::text::to_lower(text);
    const bool mentions = !app_hint.empty() && lower.find(app_hint) != std::string::npos;
    ranked.push_back({mentions, mentions || kind == "sms" || has_code_keyword(lower), &text});
  }
  // The sort has to be stable: it lifts the texts naming the app and keeps the order
  // phone_recent_texts gave within both groups.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.mentions_app && !b.mentions_app; });
  for (const auto& r : ranked) {
    auto code = entry_code(*r.text, r.candidate);
    if (code && std::find(used.begin(), used.end(), *code) == used.end()) return code;
  }
  return std::nullopt;
}

// Asks for one text, because a connected device alone does not show that the tool answers. An
// empty "texts" array still counts as reachable; a reply that is not a JSON object does not.
bool mobile_tool_reachable(app_state::AppState& state) {
  auto plugins = state.services.get<tools::PluginTools>(tools::seam_name::plugin_tools);
  if (!plugins || !plugins->mobile_device_connected()) return false;
  const std::string reply = plugins->dispatch_tool("mobile_recent_texts", nlohmann::ordered_json{{"limit", 1}});
  auto v = core::json::parse(core::text::trim(reply));
  if (!v || !v->is_object()) return false;
  auto texts = v->find("texts");
  return texts != v->end() && texts->is_array();
}

// Runs on the flow's clock, while code_step_ms gives the same moment as wall-clock time for
// selecting texts. The 0 before the first code page counts as inside the phone window.
int64_t code_elapsed_ms(const LoginEnv& env, const drive::LoginRun& run) {
  if (!run.code_step_seen) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(env.waits.clock->now() - *run.code_step_seen).count();
}

int64_t code_step_ms(const drive::LoginRun& run) {
  if (!run.code_step_started) return 0;
  auto t = core::board_time::parse_rfc3339(*run.code_step_started);
  if (!t) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

namespace {

constexpr std::string_view kDisabledLine =
    "SYSTEM: the verification-code box is currently DISABLED (the app is delivering the code \u2014 e.g. a voice call "
    "in progress \u2014 and shows a timer). Do NOT click or fill the box yet; the code fill below waits for it to "
    "enable. Keep working toward the code: read it via check_phone or ask_user.";

std::string trimmed_lower(std::string_view s) { return core::text::to_lower(core::text::trim(s)); }

}  // namespace

// Within the window the phone is read up to six times, two seconds apart, and then the model gets
// its turn. The window is tested once, on entry, so a pass that begins at 29 s still makes its six
// reads. Past the window, or with no reachable phone, the user is asked.
bool code_phase(const LoginEnv& env, drive::LoginRun& run, const CodeTarget& t) {
  auto& state = *env.state;
  if (!run.code_step_started) {
    run.code_step_started = stores::now_iso();
    run.code_step_seen = env.waits.clock->now();
    if (auto screen = cdp_login::code_screen(*t.browser); screen && screen->code_waiting)
      run.history.emplace_back(kDisabledLine);
  }
  if (mobile_tool_reachable(state) && code_elapsed_ms(env, run) <= kPhoneWindowMs) {
    const std::string hint = trimmed_lower(t.spec.name);
    for (int read = 0; read < kPhoneReads; ++read) {
      if (auto code = otp_from_phone(state, code_step_ms(run), hint, run.used_phone_codes)) {
        // Recorded before the submit, so that if the page asks again, the next read skips this
        // code and waits for another.
        run.used_phone_codes.push_back(*code);
        const std::string result = cdp_login::login_fill_and_submit_code(*t.browser, *code, env.waits.clock, env.waits.stop);
        run.history.push_back("SYSTEM: the verification code " + *code +
                              " arrived on the secretary's phone and was read from its recent SMS/notification texts "
                              "\u2014 filled and submitted (" +
                              result + ").");
        (void)pause(env, kAfterCodePause);
        return true;
      }
      if (!pause(env, kPhoneReadPause)) return true;
    }
    // No code was recognised, so the texts themselves go into the model's next prompt, where it
    // may still find one.
    run.pending_phone_texts = drive::phone_texts_line(state, code_step_ms(run));
    return false;
  }

  const std::string question = t.msg.enter_code(t.spec.name);
  emit_login_progress(state, t.app.id, t.msg.waiting_for_code(), screenshot_within(t.browser));
  // Stays empty when there is no question service, no answer, or no code run in the answers. The
  // pass then ends with a history line, and a later pass can ask again.
  std::optional<std::string> code;
  if (env.questions) {
    auto answer = env.questions->ask(env.state, t.session_id, t.message_id, question, {}, "ask");
    if (answer)
      for (const auto& a : answer->answers)
        if ((code = longest_code_run(a))) break;
  }
  if (!code) {
    run.history.emplace_back("(the user dismissed the code question \u2014 ask_user again if the page still wants a code)");
    return true;
  }
  const std::string result = cdp_login::login_fill_and_submit_code(*t.browser, *code, env.waits.clock, env.waits.stop);
  run.history.push_back("SYSTEM: the user provided the verification code " + *code + " \u2014 filled and submitted (" +
                        result + ").");
  (void)pause(env, kAfterCodePause);
  return true;
}

void check_phone(const LoginEnv& env, drive::LoginRun& run) {
  if (code_elapsed_ms(env, run) > kPhoneWindowMs) {
    run.history.emplace_back(
        "(the phone has returned no code for 30+ seconds \u2014 stop choosing check_phone and use ask_user to get the "
        "code from the human)");
    return;
  }
  run.pending_phone_texts = drive::phone_texts_line(*env.state, code_step_ms(run));
}

std::string stored_password(app_state::AppState& state, const webapp::WebApp& app) {
  constexpr std::string_view prefix = "secret:";
  if (app.password_ref.size() < 7 || !app.password_ref.starts_with(prefix)) return "";
  const std::string key = app.password_ref.substr(prefix.size());
  return state.secrets.with([&](secrets::FileSecrets& s) { return s.get(key); }).value_or("");
}

std::string page_address(cdp::CdpBackend& browser) {
  auto href = browser.eval_raw("location.href", 5.0);
  if (href && href->is_string()) return href->get<std::string>();
  return browser.current_url();
}

// On a code page, or in a login mode other than these two, no status is set, which also breaks the
// ready streak.
bool login_autofill_step(const LoginEnv& env, drive::LoginRun& run, cdp::CdpBackend& browser,
                         const webapp::WebApp& app, std::string_view mobile) {
  std::optional<FillStatus> status;
  if (!cdp_login::login_page_shows_code(browser)) {
    if (app.login_mode == "credentials") {
      const std::string address = page_address(browser);
      if (credentials_site_allowed(address, app.url)) {
        const std::string password = stored_password(*env.state, app);
        status = credentials_fill_status(cdp_login::login_fill_credentials(browser, app.username, password));
      } else {
        // The stored values go only to the app's own site: a link or redirect elsewhere that
        // shows a password field gets nothing.
        const std::string line = credentials_wrong_site_line(page_host(address));
        // Compared with the last line, so that repeated passes on the same wrong page do not fill
        // the prompt with it.
        if (run.history.empty() || run.history.back() != line) run.history.push_back(line);
      }
    } else if (app.login_mode == "otp") {
      status = phone_fill_status(cdp_login::login_fill_phone(browser, mobile));
    }
  }
  if (status) run.history.push_back(status->note);
  // Counts passes in a row: ready, ready, not ready, ready gives 1, 2, 0, 1. A count of 3 means
  // the model has had two turns with the filled form and it is still there.
  run.ready_steps = status && status->ready ? run.ready_steps + 1 : 0;
  if (run.ready_steps < 3) return false;

  auto answer = browser.eval_raw("(function(){ " + cdp_login::submit_click_script() + " })()");
  const std::string shown = answer ? core::json::dump_compact(*answer) : "";
  run.history.push_back("SYSTEM: auto-submitted the filled form (phone/credentials) after 3 ready steps (" + shown +
                        ") \u2014 the driver kept focusing the field instead of clicking Continue.");
  (void)pause(env, kAfterAutoSubmitPause);
  run.ready_steps = 0;
  return true;
}

}  // namespace secretary::login
