/*
 * Drives a login page to the signed-in state by asking the model for one action at a time. A pass
 * goes from the session judge through the code phase and the autofill step, and reaches the model
 * when neither of them ended it; outcomes are added to the history. Model calls carry no earlier
 * conversation, so the history, the remembered entries and a fresh snapshot are sent again in the
 * prompt. The run ends on a signed-in page, on a model failure that a shorter snapshot cannot
 * help, or at the step limit.
 */
#include "secretary/login/flow/drive_login.hpp"

#include <openssl/sha.h>

#include "core/unicode.hpp"
#include "memory/service.hpp"
#include "secretary/cdp_login_fill.hpp"
#include "secretary/drive/judge.hpp"
#include "secretary/drive/model.hpp"
#include "secretary/drive/reply.hpp"
#include "secretary/drive/text.hpp"
#include "secretary/keys.hpp"
#include "secretary/login/flow/code_phase.hpp"
#include "secretary/ops/state.hpp"

namespace secretary::drive {

namespace {

using login::LoginEnv;

// The first `n` of the digest's 64 hex digits, high half of a byte first (0xaf gives "af"). The
// short forms are keys for equality tests, 12 digits for an action and 16 for a page.
std::string sha256_prefix(std::string_view text, size_t n) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out.substr(0, n);
}

std::string language_note(std::string_view lang) {
  if (lang == "fa")
    return " The user reads Persian (Farsi): write `note` and every `ask_user` question in Persian (Farsi).";
  if (lang == "zh")
    return " The user reads Simplified Chinese: write `note` and every `ask_user` question in Simplified Chinese.";
  return "";
}

// Placeholders are numbered from 0 in argument order, and a number may occur more than once: "{0}
// {1}" with click and 12 gives "click 12".
std::string fmt(std::string pattern, std::initializer_list<std::string_view> args) {
  size_t i = 0;
  for (auto a : args) core::text::replace_all(pattern, "{" + std::to_string(i++) + "}", a);
  return pattern;
}

}  // namespace

// The login mode picks the text, and the numbering shifts with it: the language note is {2} for
// "otp", where the phone number is {1}, and {1} for the others. In "credentials" mode neither the
// user name nor the password is passed in, so the goal cannot show them to the model.
std::string login_goal(const webapp::WebApp& app, std::string_view name, std::string_view mobile,
                       std::string_view lang) {
  const std::string note = language_note(lang);
  if (app.login_mode == "otp")
    return fmt("Log in to {0} with the phone number {1} \u2014 the ONLY number that may ever be typed into a phone "
               "field. The system fills that number FOR YOU in code whenever the phone field is on screen \u2014 your "
               "job is to REACH the phone-number login step (some apps open on a QR-code login or a method choice: "
               "look for a link/button like \u00ab\u0648\u0631\u0648\u062f \u0628\u0627 \u0634\u0645\u0627\u0631\u0647 "
               "\u0645\u0648\u0628\u0627\u06cc\u0644\u00bb / 'Log in with phone number' and click it) and, once a "
               "transcript SYSTEM line says the field is filled, click the send-code / continue / login button (or "
               "press Enter). When the page asks for the verification/OTP code: first use check_phone \u2014 the code "
               "SMS/notification usually arrives on the secretary's phone and the system also fills it FOR YOU "
               "automatically when it recognizes it in the phone texts. Only if the phone has no code, use ask_user to "
               "get it from the user, fill it, and submit. If the phone keeps yielding no code, stop re-checking it "
               "and ask the user \u2014 never loop check_phone. Done only when the signed-in home page appears.{2}",
               {name, mobile, note});
  if (app.login_mode == "credentials")
    return fmt("Log in to {0} with the app's stored username and password. The system fills the username/password "
               "inputs FOR YOU in code whenever the sign-in form is on screen (the values are never shown to you) "
               "\u2014 never type them yourself. Your job is to REACH that form and, once a transcript SYSTEM line says "
               "the fields are filled, click the sign-in / submit / continue button (or press Enter). If the page then "
               "asks for a verification/OTP code, use ask_user to get it from the user, fill it, and submit. Done only "
               "when the signed-in home page appears.{1}",
               {name, note});
  return fmt("Log in to {0}. Complete the sign-in form step by step \u2014 read what the page actually shows and adapt. "
             "Whenever the page asks for a verification/OTP code or for information you do not have, use ask_user to "
             "get it from the user. Done only when the signed-in home page appears.{1}",
             {name, note});
}

// The JSON shape and the kinds have to stay in step with parse_drive_response and drive_login:
// check_phone and ask_user are handled in the loop, the other kinds go to execute_action. A "done"
// is checked by the session judge before it counts.
const std::string& login_system_prompt() {
  static const std::string prompt =
      "You are the sign-in driver for the Zaderurud. You drive the login page of a web app through a numbered "
      "snapshot of the page.\n"
      "The snapshot lists interactive elements as [1], [2], \u2026 \u2014 use ONLY these indices.\n\n"
      "Respond with a single JSON object and nothing else:\n"
      "{\"done\": false, \"note\": \"\", \"action\": {\"kind\": \"click|fill|type|press|check_phone|ask_user\", "
      "\"target\": \"12\", \"value\": \"\"}}\n\n"
      "Kinds:\n"
      "- click: click element `target`.\n"
      "- fill: set input `target` to `value` (phone, user name or code fields).\n"
      "- type: type `value` into element `target`.\n"
      "- press: press a key (`target` empty, `value` such as Enter).\n"
      "- check_phone: read the recent SMS and notification texts received on the Zaderurud's paired phone, handed "
      "back to you as a PHONE TEXTS block. Stop choosing it when repeated reads come back empty.\n"
      "- ask_user: put one short question in `value` (for example \"What is the code sent to your number?\"). Prefer "
      "it after check_phone when the code went to the Zaderurud's own number.\n\n"
      "`note` is shown LIVE to the user in the headless web surface so they can see what is happening: one short "
      "sentence of at most 12 words on what you see and what comes next \u2014 no JSON, no indices, no tool names.\n\n"
      "Rules:\n"
      "- Every site differs (QR-code entries, \"continue with phone\" buttons, wizards, cookie banners, language "
      "toggles): read the snapshot and adapt.\n"
      "- The system fills the account's own values (phone number, user name, password) in code. Once a SYSTEM line "
      "reports them filled, submit the form and never retype them.\n"
      "- One small step at a time. If an action changes nothing, do NOT repeat it.\n"
      "- NEVER invent or guess a verification code \u2014 always ask_user for it.\n"
      "- Ask the user only for a code or for information you cannot find.\n"
      "- The login is DONE only when the page shows the signed-in home state (profile, avatar or account menu "
      "reachable; a chat list, dashboard or inbox with real content; no login form). Then answer {\"done\": true, "
      "\"note\": \"\u2026\", \"action\": null}.";
  return prompt;
}

// Called for page actions, not for check_phone or ask_user, with the snapshot the model chose
// from. It keeps two counts: how often this element was acted on among the last eight actions, and
// how many actions in a row met an identical page. One call can return both warnings.
std::vector<std::string> loop_warnings(LoginRun& run, std::string_view kind, std::string_view target,
                                       std::string_view snapshot) {
  std::vector<std::string> out;
  // The action's value is left out of the key, so filling element 7 with two different texts
  // counts as the same action twice, while click 7 and fill 7 stay apart.
  const std::string key = sha256_prefix(std::string(kind) + "|" + std::string(target), 12);
  run.recent_action_keys.push_back(key);
  while (run.recent_action_keys.size() > 8) run.recent_action_keys.pop_front();
  const size_t same = std::count(run.recent_action_keys.begin(), run.recent_action_keys.end(), key);
  const std::string page = sha256_prefix(snapshot, 16);
  // The first sight of a page counts 0, so four identical snapshots in a row give 0, 1, 2, 3 and
  // the fourth brings the warning.
  run.unchanged_steps = run.last_page_hash == page ? run.unchanged_steps + 1 : 0;
  run.last_page_hash = page;
  // The count includes the current action: 3 brings the milder advice, 4 adds nothing, and 5 to 8
  // bring the stronger line.
  if (same == 3)
    out.push_back(fmt("(you have now interacted with the SAME element ({0} {1}) {2} times in the last {3} actions with "
                      "no page change \u2014 this element is not working. The phone/credential field is ALREADY filled "
                      "by the SYSTEM in code; you must click the Continue / Send-code / Login button (or press Enter), "
                      "not re-focus the same field. Pick a DIFFERENT element)",
                      {kind, target, "3", "8"}));
  else if (same >= 5)
    out.push_back(fmt("(STUCK LOOP: {0} of the last {1} actions target the same element ({2} {3}). Stop retrying it. "
                      "Try a different button, a link like \u00ab\u0648\u0631\u0648\u062f \u0628\u0627 "
                      "\u0634\u0645\u0627\u0631\u0647 \u0645\u0648\u0628\u0627\u06cc\u0644\u00bb, or press Enter to "
                      "submit. If the form is already filled, SUBMIT it)",
                      {std::to_string(same), "8", kind, target}));
  if (run.unchanged_steps > 2) {
    out.push_back("(the page has not changed for " + std::to_string(run.unchanged_steps) +
                  " consecutive actions \u2014 your actions have no effect. Try a different element or approach)");
    // Restarting here spaces the warnings: on a page that stays the same, the next one comes three
    // actions later.
    run.unchanged_steps = 0;
  }
  return out;
}

// Halves down to a floor of 4000: 20000 gives 10000, then 5000, then 4000. The caller does not
// shrink at 4000, so a retry is always shorter than the call before it and the retries come to an
// end.
size_t shrunk_budget(size_t budget) { return budget > 8001 ? budget / 2 : 4000; }

namespace {

// The budget cuts the snapshot alone; history and memory go in whole. `page_state` dates from the
// start of the login and may no longer match the snapshot, hence its heading.
std::string user_message(const webapp::WebAppSpec& spec, std::string_view app_id, const LoginRun& run,
                         std::string_view page_state, std::string_view snapshot) {
  std::string history;
  for (size_t i = 0; i < run.history.size(); ++i) history += (i ? "\n" : "") + run.history[i];
  if (history.empty()) history = "(none)";
  std::string text = "Web app: " + std::string(app_id) + " (" + spec.name + ")\nLogin goal: " + run.goal +
                     "\n\nPage state observed when the login started: " + std::string(page_state) +
                     "\n\nMemory from previous logins:\n" + run.memory_text + "\n\nActions taken so far:\n" + history +
                     "\n\nCurrent page snapshot:\n" + truncate(snapshot, run.snapshot_budget) +
                     "\n\nDecide the next single action, or report done once signed in. Respond with JSON only.";
  if (run.pending_phone_texts)
    text += "\n\nRecent SMS/notification texts received on the secretary's phone (newest first) \u2014 if the "
            "verification code is here, fill it into the code field and submit; if not, use check_phone to refresh or "
            "ask_user:\n" +
            *run.pending_phone_texts;
  return text;
}

memory::MemoryService company_memory(app_state::AppState& state, const webapp::WebApp& app) {
  return memory::MemoryService::open_for(state.data_dir(), app.company_id.empty() ? "default" : app.company_id);
}

}  // namespace

// A failed snapshot, an unreadable reply, a failed action or a dismissed question becomes a
// history line for the model to react to and does not end the run. `session_id` and `message_id`
// say where the user's questions are asked.
core::Status drive_login(const LoginEnv& env, const std::string& session_id, const std::string& message_id,
                         std::string_view page_state, const std::shared_ptr<cdp::CdpBackend>& browser,
                         const webapp::WebApp& app, const webapp::WebAppSpec& spec, const login::LoginMsg& msg) {
  auto& state = *env.state;
  auto m = manager_of(state);
  // Empty without a manager. The goal text and the autofill step share this value, so both use the
  // same number.
  const std::string mobile = m ? m->load_for(app.company_id).secretary_mobile : "";
  LoginRun run;
  run.goal = login_goal(app, spec.name, mobile, msg.lang());
  const auto memory = company_memory(state, app);
  {
    std::string joined;
    for (const auto& [entry, score] : memory.search("secretary " + app.id + " login", 3))
      joined += (joined.empty() ? "" : "\n") + entry.body;
    run.memory_text = joined.empty() ? "(none \u2014 first agent login for this app)" : joined;
  }
  const login::CodeTarget code_target{browser, app, spec, msg, session_id, message_id};
  const std::string scope = app_scope_key(app.company_id, app.id);

  while (true) {
    if (run.steps_taken >= kLoginSteps) return core::fail(std::string(kOutOfLoginSteps));
    // Counted ahead of every `continue` below, so a pass that ends early with a submitted code, a
    // failed model call or unreadable JSON uses up a step too. This bounds a run in which nothing
    // advances.
    ++run.steps_taken;

    // 1. The session judge.
    if (page_signed_in(state, *browser, env.waits)) {
      // The judge comes before any model call, so a page already signed in costs none. The history
      // is handed to memory here because it ends with the run.
      remember_login_flow(memory, app.id, spec, run.history);
      return {};
    }
    // 2. The code phase.
    if (cdp_login::login_page_shows_code(*browser) && login::code_phase(env, run, code_target)) continue;
    // 3. The autofill step.
    if (login::login_autofill_step(env, run, *browser, app, mobile)) continue;
    // 4. The snapshot.
    auto snap = browser->snapshot();
    // The model is told of the failure in place of the page, so it can still choose a step such as
    // pressing a key.
    const std::string snapshot = snap ? *snap : "(snapshot failed: " + snap.error().message + ")";
    // 5. Notes the user typed meanwhile.
    for (auto& note : state.drain_pipeline_notes(scope)) run.history.push_back("USER NOTE: " + note);
    // 6. The prompt, 7. the model.
    const std::string user = user_message(spec, app.id, run, page_state, snapshot);
    // The texts are already in `user`. Clearing them keeps old texts out of later prompts until
    // code_phase or check_phone fetches them afresh.
    run.pending_phone_texts.reset();
    auto reply = generate_selected(state,
                                   {llm::ChatRequestMessage::simple("system", login_system_prompt()),
                                    llm::ChatRequestMessage::simple("user", user)},
                                   env.waits);
    if (!reply) {
      const std::string& e = reply.error().message;
      // Both failures can come from a prompt that is too long, so a smaller snapshot may help.
      // Once the budget is down to 4000 they end the run, as other failures do at once.
      const bool shrinkable = core::text::to_lower(e).find("timed out") != std::string::npos ||
                              is_context_overflow_error(e);
      if (shrinkable && run.snapshot_budget > 4000) {
        run.snapshot_budget = shrunk_budget(run.snapshot_budget);
        run.history.push_back("(LLM call failed (" + truncate(e, 160) + ") \u2014 retrying with a shorter snapshot (" +
                              std::to_string(run.snapshot_budget) + " chars))");
        continue;
      }
      return core::fail("LLM call failed: " + e);
    }
    auto parsed = parse_drive_response(*reply);
    if (!parsed) {
      run.history.push_back("(model answered unparsable JSON: " + truncate(*reply, 200) + ")");
      continue;
    }
    // 8. The live note with a screenshot.
    std::string note = truncate(core::text::trim(parsed->note), 140);
    // The action may be absent, so that is tested before its kind is read; `done` comes first
    // because a finished reply normally has no action.
    if (note.empty())
      note = parsed->done ? msg.finalizing() : !parsed->action ? msg.reading_page() : msg.doing(parsed->action->kind);
    login::emit_login_progress(state, app.id, note, login::screenshot_within(browser));

    // 9. The reply.
    if (parsed->done) {
      // The model's claim has to be confirmed by the judge; a wrong one costs a step and leaves a
      // line telling the model to go on.
      if (page_signed_in(state, *browser, env.waits)) {
        remember_login_flow(memory, app.id, spec, run.history);
        return {};
      }
      run.history.emplace_back("(you reported done, but the page still shows a login form \u2014 keep going)");
      continue;
    }
    if (!parsed->action) {
      run.history.emplace_back("(model returned neither done nor an action)");
      continue;
    }
    const DriveAction& action = *parsed->action;
    if (action.kind == "ask_user") {
      std::string question(core::text::trim(action.value));
      if (question.empty()) question = msg.what_is_code();
      // Unset means a dismissed question or no question service; an empty text still counts as an
      // answer. Unlike in code_phase, nothing is filled here: the model finds the answer in the
      // history and acts on it in a later pass.
      std::optional<std::string> answer;
      if (env.questions)
        if (auto a = env.questions->ask(env.state, session_id, message_id, question, {}, "ask"); a) {
          std::string joined;
          for (const auto& part : a->answers) joined += (joined.empty() ? "" : " ") + part;
          answer = std::string(core::text::trim(joined));
        }
      if (answer)
        run.history.push_back("USER ANSWERED \"" + question + "\" WITH: " + *answer +
                              " \u2014 fill this into the code field and submit.");
      else
        run.history.emplace_back("(the user dismissed the question \u2014 ask again when the page is ready)");
      continue;
    }
    if (action.kind == "check_phone") {
      login::check_phone(env, run);
      continue;
    }
    // The warnings go in ahead of the action's own result line. They advise the model for its next
    // choice and do not hold back this action.
    for (auto& w : loop_warnings(run, action.kind, action.target, snapshot)) run.history.push_back(std::move(w));
    auto result = execute_action(*browser, action);
    if (result)
      run.history.push_back(action.kind + " " + action.target + " " + action.value + " -> " + truncate(*result, 300));
    else
      run.history.push_back("action failed: " + result.error().message);
    (void)login::pause(env, std::chrono::milliseconds(900));
  }
}

}  // namespace secretary::drive
