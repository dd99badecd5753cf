/*
 * Adds or improves a single feature of a connected app. `improve` checks the request, creates the
 * chat and takes the app's turn on the caller's thread, then leaves the work to a background task
 * that runs `run_improve`. There `investigate_feature` clicks through the app and returns a text
 * report, `author_adapter` has the model turn that report into a plan, and the plan is written to
 * the skill before the app's record is merged with it. Three to-do items follow these steps in the
 * chat, and a stop or a failed step puts the app's stage back to "ready".
 */
#include "secretary/pipeline/improve.hpp"

#include "core/background.hpp"
#include "core/unicode.hpp"
#include "secretary/drive/text.hpp"
#include "secretary/keys.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/pipeline/analysis.hpp"
#include "secretary/pipeline/manifest.hpp"
#include "secretary/pipeline/merge.hpp"
#include "secretary/pipeline/run.hpp"
#include "secretary/pipeline/skill_files.hpp"
#include "stores/companies.hpp"

namespace secretary::pipeline::improve {

namespace fs = std::filesystem;
using core::json::Json;
using session::Msg;
using session::todo;

namespace {

// The `done` and `explore` fields asked for here are the ones `investigate_feature` acts on after
// `parse_explore`, so prompt and reader have to change together. The index refers to the numbers
// in the snapshot sent with the same request and goes to the browser's click as text.
constexpr std::string_view kInvestigationPrompt =
    "You investigate a web app so the Zaderurud can learn ONE specific\n"
    "feature. You are shown the app's page snapshot: interactive elements are\n"
    "listed as [1], [2], \u2026\n"
    "\n"
    "Your job: navigate to the UI where this feature is performed, so the authoring\n"
    "step can see exactly what it looks like. Do NOT perform the feature \u2014 never\n"
    "submit forms, send, delete, or pay \u2014 only OPEN the menus/sections/dialogs that\n"
    "lead to it.\n"
    "\n"
    "Respond {\"done\": false, \"explore\": \"<index>\"} to click one element that moves\n"
    "you toward the feature's UI. Respond {\"done\": true, \"explore\": \"\"} once the\n"
    "feature's UI (the form, button, or dialog that performs it) is visible in the\n"
    "snapshot, or you have seen enough to author it.\n"
    "\n"
    "Rules:\n"
    "- Click only navigation (menus, tabs, buttons that open a section), never a\n"
    "  destructive or committing action.\n"
    "- A few targeted clicks beat wandering; stop as soon as the feature's UI is in\n"
    "  view.\n"
    "- Respond with JSON only.";

// The reply to this prompt is read by `parse_improve_plan`, so its keys form a contract with that
// reader. `author_adapter` doesn't send the text as it stands but passes it through
// `with_manifest_section` first, whereas `authoring_prompt` returns the bare text.
constexpr std::string_view kAuthoringPrompt =
    "You author a webapp adapter for the Zaderurud. Given an investigation of a live\n"
    "web app and ONE feature to support, you produce the deterministic in-page code\n"
    "the runtime will EXECUTE to perform that feature \u2014 no model re-discovery at\n"
    "call time.\n"
    "\n"
    "Return ONE JSON object:\n"
    "{\n"
    "  \"name\": \"snake_case_interface_name\",\n"
    "  \"title\": \"Human name\",\n"
    "  \"args\": [{\"name\": \"...\", \"description\": \"...\", \"required\": true}],\n"
    "  \"verify\": \"one-line prose success signal\",\n"
    "  \"adapter_js\": \"<the in-page JS body>\",\n"
    "  \"skill_md\": \"### name\\n\\nshort manual section: goal, args, success signal, recovery hints\",\n"
    "  \"input\": {\"id\": \"...\", \"title\": \"...\", \"description\": \"what page/list to monitor\"}\n"
    "}\n"
    "\n"
    "`input` is optional: include it ONLY when the requested feature is a page or list\n"
    "that must be MONITORED (an inbound input), not an action the Zaderurud performs.\n"
    "For an input-only feature `adapter_js` may be empty.\n"
    "\n"
    "The script contract: adapter_js runs inside the signed-in page as the body of an\n"
    "async function; the runtime wraps it (do NOT add your own wrapper). In scope:\n"
    "`args` (the call's arguments) and the in-page toolkit `tolvane`:\n"
    "  tolvane.wait(sel,ms), tolvane.waitFn(fn,ms)  polling\n"
    "  tolvane.sleep(ms)\n"
    "  tolvane.visible(el), tolvane.scrollIntoView(el)\n"
    "  tolvane.click(el)        real pointer events, safe for component frameworks;\n"
    "                           never a bare .click()\n"
    "  tolvane.type(el,text)    input through the native value setter\n"
    "  tolvane.fetch(url,init)  same origin and the declared api_hosts only;\n"
    "                           returns {status,body}\n"
    "  tolvane.idb(db,store,mode,fn)  IndexedDB\n"
    "  tolvane.fiber(el), tolvane.fiberUp(el,pred)  component properties\n"
    "Return {ok:true, ...useful result fields} on success or {ok:false, error:\"...\"}\n"
    "on failure so the runtime can fall back. Never throw.\n"
    "\n"
    "Style rules:\n"
    "- Data layer first: local IndexedDB or framework state, or a same-origin JSON\n"
    "  interface, before clicking through the page.\n"
    "- Stable selectors (id, data-testid, aria-label, role, input types, svg href)\n"
    "  over hashed class names; match visible text with multilingual regular\n"
    "  expressions only when unavoidable.\n"
    "- Neutral to right-to-left and left-to-right layout.\n"
    "- No network outside the page origin and the declared api_hosts; no secrets;\n"
    "  no destructive side effects beyond the feature itself.\n"
    "- General for any user of the platform, independent of the locale.\n"
    "\n"
    "When the feature already exists in the current adapter.json, improve or replace\n"
    "it under the SAME name instead of inventing a new one.\n"
    "VALID JSON ONLY: one object, no markdown fences, and escape every double\n"
    "  quote and newline inside the adapter_js / skill_md strings.";

// A null flag counts as not stopped, so a caller without a stop signal can pass an empty pointer.
bool aborted(const session::AbortFlag& abort) { return abort && abort->load(); }

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? std::string(sep) : std::string()) + items[i];
  return out;
}

// A failed run: the failing item cancelled, the failure posted, the app back at "ready".
void fail_improve(app_state::AppState& state, const std::string& company, const std::string& app_id,
                  session::Todos& todos, size_t step, const std::optional<session::ChatSession>& chat,
                  const std::string& lang, const std::string& text) {
  // `step` is the index of the to-do being worked on: 0 for the investigation, 1 for authoring, 2
  // for registering. An index past the end leaves the list unchanged.
  if (step < todos.size()) todos[step].status = "cancelled";
  if (chat) {
    session::publish_todos(state, *chat, todos);
    session::post_message(state, *chat, Msg::improve_failed(lang, text));
    session::session_idle(state, chat->id);
  }
  // Done with or without a chat, because `improve` refuses an app whose stage is "training", and a
  // failed run must not leave it there.
  run::set_pipeline(state, company, app_id, "ready", std::nullopt);
}

}  // namespace

std::string investigation_prompt() { return std::string(kInvestigationPrompt); }
std::string authoring_prompt() { return std::string(kAuthoringPrompt); }

core::Result<Json> improve(const api::ApiState& st, std::string_view company_id, std::string_view app_id,
                           std::string_view feature_in, const std::optional<std::string>& lang) {
  // The checks all come before the session is created, so a refused request leaves no chat behind.
  // The company id is normalised first because the look-up, the turn's key and the background run
  // all use that form.
  const std::string company = companies::normalize_company_id(company_id);
  const std::string id(app_id);
  auto m = manager_of(*st.app);
  auto app = m ? m->webapp_for(company, id) : std::nullopt;
  if (!app) return core::Error("unknown web app '" + id + "'");
  if (app->status != "connected")
    return core::Error("app '" + id + "' is not connected (status: " + app->status + ") \u2014 connect it first");
  const std::string feature(core::text::trim(feature_in));
  if (feature.empty()) return core::Error("improve requires a feature description");
  // A run sets the stage to "training" only once its turn has come, so a second request may pass
  // this check while the first is still waiting. It then waits for its own turn in `run_improve`.
  if (app->pipeline == "training" || app->pipeline == "analyzing")
    return core::Error("app '" + id + "' is already being analyzed or trained");
  // A request about the whole app is no single feature and goes to a new analysis, whose result is
  // returned as it is. It leaves before the chat and the turn below are made.
  if (is_app_wide_request(feature)) return run::reanalyze(st, company, id, lang, true);
  const std::string language = lang.value_or("");
  // This may come back empty, for instance when the app is gone by now. The run goes ahead all the
  // same, and the chat steps are skipped.
  auto chat = session::create_pipeline_session(*st.app, company, id, language);
  // The task body doesn't use this object; capturing it keeps it alive for as long as the task
  // exists.
  auto counted = std::make_shared<run::InFlight>();
  // Taken when the request arrives, not when the background task happens to start. The task shares
  // ownership, so the turn stays valid while `run_improve` uses the plain pointer.
  auto turn = std::make_shared<run::RunTurns::Turn>(run::run_turns().take(app_scope_key(company, id)));
  core::background::spawn([st, company, id, feature, language, chat, counted, turn] {
    run_improve(st, company, id, feature, language, chat, {}, turn.get());
  });
  Json out = Json::object();
  // The caller gets this answer while the run is still going on; null ids mean that the run has no
  // chat to show.
  out["status"] = "improving";
  out["session_id"] = chat ? Json(chat->id) : Json(nullptr);
  out["workspace_id"] = chat ? Json(chat->workspace_id) : Json(nullptr);
  return out;
}

void run_improve(const api::ApiState& st, const std::string& company, const std::string& app_id,
                 const std::string& feature, const std::string& lang, const std::optional<session::ChatSession>& chat,
                 const drive::Waits& waits, run::RunTurns::Turn* turn) {
  app_state::AppState& state = *st.app;
  // Held in an optional because there is something to unregister only when the run has a chat.
  // This guard and the abort guard below are released on each way out, early returns included.
  std::optional<session::RegistryGuard> registry;
  if (chat) registry.emplace(st.app, chat->id);
  const std::optional<std::string> sid = chat ? std::optional<std::string>(chat->id) : std::nullopt;
  // Registered before the wait for the app's turn, so a stop while waiting is seen.
  const auto abort = session::register_session_abort(st, sid);
  session::SessionAbortGuard abort_guard(sid, st, abort);
  if (turn) turn->wait();
  // Looked up afresh after the wait, since the app may have been changed or removed while another
  // run had its turn. The record read by `improve` isn't passed on for that reason.
  auto m = manager_of(state);
  auto app = m ? m->webapp_for(company, app_id) : std::nullopt;
  if (!app) return;
  run::set_pipeline(state, company, app_id, "training", std::nullopt);

  // The order is fixed: the steps below address these items as 0, 1 and 2, and the calls to
  // `fail_improve` pass the same indexes.
  session::Todos todos{todo("Investigate: " + feature, "in_progress", "high"),
                       todo("Author adapter code", "pending", "high"), todo("Register in the app skill", "pending", "high")};
  const auto publish = [&] {
    if (chat) session::publish_todos(state, *chat, todos);
  };
  // The open items are closed and published before `abort_pipeline` sets the session idle. No live
  // message is passed because this run posts finished messages only, so the cancellation text
  // becomes a post of its own.
  const auto stop = [&] {
    session::cancel_open_todos(todos);
    publish();
    session::abort_pipeline(state, company, app_id, lang, "ready", chat, std::nullopt);
  };
  // Catches a stop made during the wait, before a browser is opened or the model is asked.
  if (aborted(abort)) return stop();
  publish();
  if (chat) session::post_message(state, *chat, Msg::improve_investigating(lang, app->title, feature));

  auto investigation = investigate_feature(state, *app, feature, abort, waits);
  if (!investigation) {
    // A stop during the investigation also comes back as an error. The flag, not the error text,
    // decides whether the run ends as cancelled or as failed.
    if (aborted(abort)) return stop();
    return fail_improve(state, company, app_id, todos, 0, chat, lang,
                        "investigation failed: " + investigation.error().message);
  }
  todos[0].status = "completed";
  todos[1].status = "in_progress";
  publish();
  if (aborted(abort)) return stop();

  auto plan = author_adapter(state, *app, feature, *investigation, waits);
  if (!plan) {
    if (aborted(abort)) return stop();
    return fail_improve(state, company, app_id, todos, 1, chat, lang, "adapter authoring failed: " + plan.error().message);
  }
  // Notes whether the record read at the start already had an action of this name, which the
  // closing message needs to know. With a plan in hand the abort flag isn't read again, so no stop
  // falls between writing the skill and updating the record.
  const bool updated = app->action(plan->name) != nullptr;
  if (chat) session::post_message(state, *chat, Msg::improve_authored(lang, plan->name, plan->title));
  // This write has to succeed first: the merge further down isn't handed the plan, so the new
  // action can reach the record only by way of the skill.
  if (auto written = write_improved_skill(state, *app, *plan); !written)
    return fail_improve(state, company, app_id, todos, 2, chat, lang,
                        "could not register the adapter: " + written.error().message);
  todos[1].status = "completed";
  todos[2].status = "in_progress";
  publish();
  // Only the action list (and the inputs it may add) follow the skill; the rest of the
  // record stays as others saved it.
  if (auto saved = m->update_webapp(company, app_id, [&](webapp::WebApp& a) { (void)merge_adapter_actions(state, a); }))
    channels_api::refresh_channel_capabilities(state, *saved);
  todos[2].status = "completed";
  publish();
  // The stage is reset before the closing message is posted and the session goes idle, so a user
  // who answers that message at once isn't refused because of the "training" stage.
  run::set_pipeline(state, company, app_id, "ready", std::nullopt);
  if (chat) {
    session::post_message(state, *chat, Msg::improve_done(lang, plan->title, plan->name, updated));
    session::session_idle(state, chat->id);
  }
}

// Returns a report for the authoring step: the feature, the clicks taken, a page snapshot and the
// names of existing actions. Each round takes a snapshot, asks the model for one click and carries
// it out, until the model is done, names no element or the rounds run out. Running out of rounds
// isn't an error.
core::Result<std::string> investigate_feature(app_state::AppState& state, const webapp::WebApp& app,
                                              const std::string& feature, const session::AbortFlag& abort,
                                              const drive::Waits& waits) {
  // The app's own browser window, headless when the debug setting says so (a server with no
  // display still investigates).
  auto browser = browser_pool::acquire_browser(state, app.company_id, app.id, webapp::WebAppSpec::from(app), false);
  if (!browser) return browser.error();
  auto m = manager_of(state);
  if (!m) return core::Error("the Zaderurud is not running");
  if (auto nav = browser_pool::navigate_retry(*m, **browser, app.url); !nav) return nav.error();
  // Each round starts a new conversation of two messages, so this list is all the model knows of
  // its earlier clicks. Failed clicks are listed too, with their error, so that it can try another
  // element.
  std::vector<std::string> history;
  std::string snapshot;
  for (size_t i = 0; i < kInvestigateClicks; ++i) {
    if (aborted(abort)) return core::Error("cancelled by user");
    auto snap = (*browser)->snapshot();
    // A failed snapshot doesn't end the investigation; the model gets the reason in place of the
    // page.
    snapshot = snap ? *snap : "(snapshot failed: " + snap.error().message + ")";
    const std::string info = page_context(**browser);
    const std::string user = "App: " + app.title + " (" + app.id + ")\nURL: " + app.url +
                             "\nFeature to learn how to perform: " + feature + "\n\n" + info + "\n\nExplored so far:\n" +
                             (history.empty() ? "(none yet \u2014 this is the home page)" : joined(history, "\n")) +
                             "\n\nCurrent page snapshot:\n" + drive::truncate(snapshot, kPromptSnapshotChars) +
                             "\n\nEither click ONE element that moves you toward this feature's UI, or finish once you "
                             "can see it. Respond with JSON only.";
    auto reply = drive::generate_selected_with(kImproveTokens, state,
                                               {llm::ChatRequestMessage::simple("system", investigation_prompt()),
                                                llm::ChatRequestMessage::simple("user", user)},
                                               waits);
    if (!reply) return reply.error();
    auto answer = parse_explore(*reply);
    // A failed model call or a reply that can't be read ends the investigation, while a failed
    // click or snapshot is only reported to the model.
    if (!answer) return answer.error();
    if (answer->done) break;
    const std::string target(core::text::trim(answer->explore));
    // A reply that is neither done nor names an element gives nothing to click, so it is treated
    // as the end and the report is built from what was seen.
    if (target.empty()) break;
    if (auto clicked = (*browser)->click(target))
      history.push_back("clicked [" + target + "] -> " + drive::truncate(*clicked, kClickChars));
    else
      history.push_back("click [" + target + "] failed: " + clicked.error().message);
    // Leaves the page a second to react to the click before the next snapshot is taken.
    waits.clock->sleep_for(std::chrono::seconds(1), waits.stop);
  }
  // The snapshot is cut again here with its own limit, `kTextSnapshotChars`, separate from the one
  // used in the click prompts, because this copy goes into the authoring request.
  std::string text = "Feature: " + feature + "\nApp: " + app.title + " (" + app.id + ")\nHome URL: " + app.url +
                     "\n\nNavigation taken:\n" + (history.empty() ? "(home page only)" : joined(history, "\n")) +
                     "\n\nFinal page snapshot:\n" + drive::truncate(snapshot, kTextSnapshotChars) + "\n";
  // The authoring prompt asks for the same name when a feature already exists; this list shows the
  // model the names in the record.
  if (!app.actions.empty()) {
    std::vector<std::string> names;
    for (const auto& a : app.actions) names.push_back(a.name);
    text += "\nExisting interfaces on this app: " + joined(names, ", ") + "\n";
  }
  return text;
}

core::Result<ImprovePlan> author_adapter(app_state::AppState& state, const webapp::WebApp& app,
                                         const std::string& feature, const std::string& investigation,
                                         const drive::Waits& waits) {
  // This placeholder stays when there is no skill folder, when adapter.json can't be read and when
  // it is blank, so the three cases look alike to the model.
  std::string adapter = "(none yet)";
  const fs::path dir = skill_dir(state, app.company_id, app.id);
  if (!dir.empty()) {
    if (auto text = read_text_file(dir / "adapter.json"); text && !core::text::is_blank(*text))
      adapter = drive::truncate(*text, kAdapterChars);
  }
  const std::string user = "App: " + app.title + " (" + app.id + ")\nHome URL: " + app.url +
                           "\n\nFeature the user wants to add or improve: " + feature +
                           "\n\nInvestigation of the live app:\n" + investigation +
                           "\n\nCurrent adapter.json (empty for a brand-new skill):\n" + adapter +
                           "\n\nAuthor the adapter for this feature. Respond with JSON only.";
  const std::string system = with_manifest_section(kAuthoringPrompt, "authoring");
  auto reply = drive::generate_selected_with(
      kImproveTokens, state,
      {llm::ChatRequestMessage::simple("system", system), llm::ChatRequestMessage::simple("user", user)}, waits);
  if (!reply) return reply.error();
  // Nothing is written here: the parsed plan or the parser's error goes back to `run_improve`,
  // which alone decides whether the skill is touched.
  return parse_improve_plan(*reply);
}

}  // namespace secretary::pipeline::improve
