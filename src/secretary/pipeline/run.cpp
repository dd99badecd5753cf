/*
 * Carries one web application from a learning request to a usable skill. A run queues under its
 * company and app, then tries an existing skill; if none will do, it analyses the app, trains its
 * actions and wires the manager before the closing tail. The record is saved after each stage and
 * reloaded around the analysis, and the abort flag is checked between stages so that a stop takes
 * effect there. A mutex-guarded map of server states lets start_learning spawn a run from the
 * application state alone.
 */
#include "secretary/pipeline/run.hpp"

#include <cstdio>
#include <map>
#include <mutex>

#include "core/background.hpp"
#include "core/unicode.hpp"
#include "secretary/adapter/session.hpp"
#include "secretary/keys.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/pipeline/analysis.hpp"
#include "secretary/pipeline/merge.hpp"
#include "secretary/pipeline/store_skill.hpp"
#include "secretary/pipeline/training.hpp"
#include "secretary/pipeline/wiring.hpp"
#include "skills/manager.hpp"
#include "stores/companies.hpp"
#include "stores/json_files.hpp"

namespace secretary::pipeline::run {

using core::json::Json;
using session::Live;
using session::Msg;
using session::todo;

namespace {

using session::post_to;
using session::publish_to;

// Atomic because background tasks end their runs on other threads while callers read the count.
std::atomic<size_t> g_in_flight{0};

// Guards the map returned by attached(); hold it for as long as an iterator or reference into the
// map is in use.
std::mutex g_api_mu;
// The server's state by application state, without its own handle on that state; the weak
// handle tells a live state from a later one at the same address.
struct Attached {
  std::weak_ptr<app_state::AppState> app;
  api::ApiState st;
};
std::map<const app_state::AppState*, Attached>& attached() {
  static std::map<const app_state::AppState*, Attached> m;
  return m;
}


// The adapter's platform family with outer whitespace trimmed; a skill with no adapter, or with a
// blank family, gives "other", so the record's kind is not left empty.
std::string family_of(const skills::types::Skill& skill) {
  const std::string family(core::text::trim(skill.adapter ? skill.adapter->platform.family : std::string()));
  return family.empty() ? "other" : family;
}

// The analysis' actions and inputs in the record's forms.
void take_analysis(webapp::WebApp& rec, const AnalysisResult& a) {
  rec.kind = a.kind;
  rec.summary = a.summary;
  // The record was loaded from the store and may still hold earlier actions; appending without
  // clearing would list them twice. The inputs below are cleared for the same reason.
  rec.actions.clear();
  for (const auto& x : a.actions) {
    webapp::WebAppAction act;
    act.name = x.name;
    act.title = x.title;
    act.description = x.description;
    act.goal = x.goal;
    for (const auto& arg : x.args) act.args.push_back({arg.name, arg.description, arg.required});
    rec.actions.push_back(std::move(act));
  }
  rec.inputs.clear();
  for (const auto& x : a.inputs) rec.inputs.push_back({x.id, x.title, x.description, ""});
  rec.updated_at = stores::now_iso();
}

// The existing skill for the app: installed locally, published in the store (installed now),
// or installed with an adapter; the texts of each step posted.
std::optional<addonstore::WebappSkillMatch> existing_skill(app_state::AppState& state, const std::string& company,
                                                           const webapp::WebApp& app, const Chat& chat,
                                                           const std::string& lang) {
  // Stays empty until a skill is really usable, because each later look-up runs only while nothing
  // has matched.
  std::optional<addonstore::WebappSkillMatch> match;
  if (auto skills = skills::skills_for_company(state, company))
    match = addonstore::find_local_webapp_skill(*skills, app.id, app.title, app.url);
  if (match) {
    post_to(state, chat, Msg::store_local(lang, match->name));
    return match;
  }
  if (auto found = addonstore::find_webapp_skill(app)) {
    post_to(state, chat, Msg::store_found(lang, found->name));
    // Only a successful install counts as a match. A failed one posts the error and leaves the
    // match empty, so the adapter look-up below still gets its chance.
    if (auto installed = addonstore::install_webapp_skill(state, company, found->name))
      match = found;
    else
      post_to(state, chat, Msg::store_fallback(lang, installed.error().message));
  } else {
    post_to(state, chat, Msg::store_miss(lang, app.title));
  }
  if (match) return match;
  // Last resort, reached after a store miss as well as after a failed install. A skill found
  // without an adapter part is not accepted.
  if (auto sk = adapter::find_adapter_skill(state, app); sk && sk->adapter) {
    post_to(state, chat, Msg::store_local(lang, sk->name));
    return addonstore::WebappSkillMatch{sk->name, sk->description, sk->version, false};
  }
  return std::nullopt;
}

// The whole run, blocking. The caller has already taken the turn, which fixes this run's place in
// the queue, but the waiting happens in here. Early returns without a message mean that the app's
// record is gone or could not be saved.
void run_body(const api::ApiState& st, const std::string& company_id, const std::string& app_id, const Chat& chat,
              const std::string& lang, bool store_first, RunTurns::Turn& turn) {
  app_state::AppState& state = *st.app;
  const std::string company = companies::normalize_company_id(company_id);
  // Optional because a run without a chat has no session to register; when set, it lasts until
  // this function returns.
  std::optional<session::RegistryGuard> registry;
  if (chat) registry.emplace(st.app, chat->id);
  const std::optional<std::string> sid = chat ? std::optional<std::string>(chat->id) : std::nullopt;
  // Registered before the wait for the app's turn, so a stop while waiting is seen at the start.
  const auto abort = session::register_session_abort(st, sid);
  session::SessionAbortGuard abort_guard(sid, st, abort);
  // The record is loaded only after this wait, so the run starts from what the previous run of the
  // same app saved.
  turn.wait();

  auto m = manager_of(state);
  auto app = m ? m->webapp_for(company, app_id) : std::nullopt;
  if (!app) return;
  // Common exit for a stopped run. Pass the live message only while it is still open; after it has
  // been finished, call this with nothing.
  const auto stop = [&](std::optional<session::LiveMessage> live = std::nullopt) {
    session::abort_pipeline(state, company, app_id, lang, "failed", chat, live);
  };
  if (abort->load()) return stop();

  std::optional<addonstore::WebappSkillMatch> match;
  if (store_first) match = existing_skill(state, company, *app, chat, lang);
  // A match alone is not enough for the short way: an adapter skill must be found too. Otherwise
  // the match is kept, the app is analysed, and the store tail is taken after that.
  if (match) {
    if (auto sk = adapter::find_adapter_skill(state, *app); sk && sk->adapter) {
      webapp::WebApp rec = *app;
      rec.kind = family_of(*sk);
      rec.summary = sk->description;
      // Emptied first so that the actions and inputs come from the skill alone, not mixed with
      // those of an earlier run.
      rec.actions.clear();
      rec.inputs.clear();
      (void)merge_skill_into(rec, *sk);
      rec.updated_at = stores::now_iso();
      auto saved = save_learnt(state, company, rec);
      if (!saved) return;
      set_pipeline(state, company, app_id, "analyzing", std::nullopt);
      run_store_tail(st, app_id, *saved, chat, lang, *match, abort);
      return;
    }
  }

  // Learning.
  session::Todos todos{todo(analyze_todo(*app), "in_progress", "high")};
  publish_to(state, chat, todos);
  set_pipeline(state, company, app_id, "analyzing", std::nullopt);
  // May give nothing, for example when the run has no chat, so every later use of the live message
  // is checked.
  auto live = Live::open(state, chat);
  if (live) Live::reasoning(*live, Msg::analyzing_think(lang, app->title));
  auto analysis = analyze(state, *app, live, abort);
  AnalysisResult result;
  if (!analysis) {
    const std::string error = analysis.error().message;
    // Checked before the error is handled: a stop can itself make the analysis fail, and that
    // should end as a cancelled run, not as a failed analysis.
    if (abort->load()) {
      todos[0].status = "cancelled";
      publish_to(state, chat, todos);
      return stop(live);
    }
    // A failed analysis is not final while an adapter skill exists. Only kind and summary are set
    // here; the actions stay empty until merge_adapter_actions adds to the record further down.
    auto sk = adapter::find_adapter_skill(state, *app);
    if (sk && sk->adapter) {
      std::fprintf(stderr, "[secretary] %s analysis failed (%s) \u2014 falling back to adapter skill %s contract\n",
                   app_id.c_str(), error.c_str(), sk->name.c_str());
      if (live)
        Live::reasoning(*live, "The app analysis came back empty (the page may not have fully loaded), but the `" +
                                   sk->name + "` skill already provides " + app->title +
                                   "'s interfaces \u2014 using those instead of training from scratch.");
      result.kind = family_of(*sk);
      result.summary = sk->description;
    } else {
      set_pipeline(state, company, app_id, "failed", "analysis failed: " + error);
      if (chat) {
        todos[0].status = "cancelled";
        publish_to(state, chat, todos);
        const std::string text = Msg::analysis_failed(lang, error);
        if (live)
          Live::finish(*live, text);
        else
          post_to(state, chat, text);
        session::session_idle(state, chat->id);
      }
      return;
    }
  } else {
    result = *analysis;
  }

  // The analysis may take long, so its result is put on a newly loaded record, not on the copy
  // from the start. If the app was removed meanwhile, the run ends here.
  auto fresh = m->webapp_for(company, app_id);
  if (!fresh) return;
  webapp::WebApp rec = *fresh;
  take_analysis(rec, result);
  if (auto merged = merge_adapter_actions(state, rec))
    std::fprintf(stderr, "[secretary] %s actions merged from adapter skill %s\n", app_id.c_str(), merged->c_str());
  // Saved before the success text is shown, so the chat does not announce an analysis that was not
  // stored.
  if (!save_learnt(state, company, rec)) return;
  if (live) Live::finish(*live, Msg::analyzed(lang, rec.kind, rec.summary, rec.actions.size(), rec.inputs.size()));
  fresh = m->webapp_for(company, app_id);
  if (!fresh) return;
  rec = *fresh;
  if (abort->load()) {
    todos[0].status = "cancelled";
    publish_to(state, chat, todos);
    // No live message is passed, since it was finished just above.
    return stop();
  }
  // Reached with a match only when no adapter skill was found for it earlier; the existing skill
  // makes training unnecessary.
  if (match) {
    run_store_tail(st, app_id, rec, chat, lang, *match, abort);
    return;
  }

  // The training plan.
  todos = {todo(analyze_todo(rec), "completed", "high")};
  // The order of the list matters, because later steps address items by index. With 2 actions and
  // 1 input, item 0 is the analysis, 1 and 2 the actions, 3 the input; the manager's two items, if
  // added, are 4 and 5, and skill generation and report follow as 6 and 7.
  for (const auto& a : rec.actions) todos.push_back(todo("Learn how to: " + action_label(a), "pending", "medium"));
  for (const auto& in : rec.inputs)
    todos.push_back(todo("Learn to monitor: " + (in.title.empty() ? in.id : in.title), "pending", "medium"));
  const auto cfg = m->load_for(company);
  // Must be called at this point of the list: the index it returns is used for the wiring after
  // training. No index means that the wiring is skipped.
  const std::optional<size_t> manager_item = add_manager_todos(todos, rec, cfg.user_mobile);
  todos.push_back(todo("Generate skill webapp-" + app_id, "pending", "medium"));
  todos.push_back(todo("Report skills to the manager \u2014 verify " + rec.title, "pending", "medium"));
  publish_to(state, chat, todos);

  set_pipeline(state, company, app_id, "training", std::nullopt);
  auto trained = train(state, rec, chat, todos, lang, abort);
  // Training hands back its own record and list, which replace the local ones before anything is
  // saved or shown.
  rec = std::move(trained.app);
  todos = std::move(trained.todos);
  // Saved before the abort check, so whatever was learnt before a stop is kept.
  if (!save_learnt(state, company, rec)) return;
  if (abort->load()) {
    session::cancel_open_todos(todos);
    publish_to(state, chat, todos);
    return stop();
  }

  if (manager_item) {
    wire_and_take(state, company, app_id, rec, chat, todos, *manager_item, cfg.user_mobile, lang);
    // A second save is needed because the wiring changed the record after the one above.
    if (!save_learnt(state, company, rec)) return;
  }
  run_pipeline_tail(st, app_id, std::move(rec), chat, lang, std::move(todos), abort);
}

}  // namespace

InFlight::InFlight() { ++g_in_flight; }
InFlight::~InFlight() { --g_in_flight; }
size_t runs_in_flight() { return g_in_flight.load(); }

// Runs on the calling thread and returns when the run has ended, including the wait for earlier
// runs of the same app.
void run_pipeline(const api::ApiState& st, const std::string& company_id, const std::string& app_id,
                  const Chat& chat, const std::string& lang, bool store_first) {
  InFlight counted;
  // The company id is normalized for the key, so different spellings of one company share a queue.
  auto turn = run_turns().take(app_scope_key(companies::normalize_company_id(company_id), app_id));
  run_body(st, company_id, app_id, chat, lang, store_first, turn);
}

void spawn_pipeline_with(const api::ApiState& st, const std::string& company_id, const std::string& app_id,
                         const Chat& chat, const std::string& lang, bool store_first) {
  // The ticket is taken here, so runs of one app go in the order they were asked for.
  auto counted = std::make_shared<InFlight>();
  auto turn = std::make_shared<RunTurns::Turn>(
      run_turns().take(app_scope_key(companies::normalize_company_id(company_id), app_id)));
  // Everything is captured by value because the caller's arguments may be gone when the task
  // starts. The turn and the count are shared pointers, so they live until the last copy of this
  // task is destroyed.
  core::background::spawn([st, company_id, app_id, chat, lang, store_first, turn, counted] {
    run_body(st, company_id, app_id, chat, lang, store_first, *turn);
  });
}

// Both refusals, unknown app and app not connected, come before any change, so a refused call
// leaves the learnt data as it was.
core::Result<Json> reanalyze(const api::ApiState& st, std::string_view company_id, std::string_view app_id,
                             const std::optional<std::string>& lang, bool fresh) {
  const std::string company = companies::normalize_company_id(company_id);
  auto m = manager_of(*st.app);
  auto app = m ? m->webapp_for(company, app_id) : std::nullopt;
  if (!app) return core::Error("unknown web app '" + std::string(app_id) + "'");
  if (app->status != "connected")
    return core::Error("app '" + std::string(app_id) + "' is not connected (status: " + app->status +
                       ") \u2014 connect it first");
  auto cleared = m->update_webapp(company, app_id, [](webapp::WebApp& a) {
    a.actions.clear();
    a.inputs.clear();
    a.kind.clear();
    a.summary.clear();
    a.pipeline.clear();
  });
  // The app can disappear between the first look-up and the update, hence the second check.
  if (!cleared) return core::Error("unknown web app '" + std::string(app_id) + "'");
  channels_api::refresh_channel_capabilities(*st.app, *cleared);
  const std::string language = lang.value_or("");
  auto chat = session::create_pipeline_session(*st.app, company, app_id, language);
  // The flag is inverted: fresh = true passes store_first = false, and the run skips the search
  // for an existing skill.
  spawn_pipeline_with(st, company, std::string(app_id), chat, language, !fresh);
  Json out = Json::object();
  out["status"] = "analyzing";
  // Both ids are null when no session could be created; the run has been spawned all the same,
  // without a chat.
  out["session_id"] = chat ? Json(chat->id) : Json(nullptr);
  out["workspace_id"] = chat ? Json(chat->workspace_id) : Json(nullptr);
  return out;
}

void attach_api_state(const api::ApiState& st) {
  if (!st.app) return;
  api::ApiState kept = st;
  // A strong handle kept in the map would hold the application state alive for good, and its entry
  // could then never expire.
  kept.app.reset();
  std::lock_guard g(g_api_mu);
  // Drops entries of states that have ended. The iterator moves on through the result of erase,
  // since the erased one is no longer valid.
  for (auto it = attached().begin(); it != attached().end();)
    it = it->second.app.expired() ? attached().erase(it) : std::next(it);
  attached()[st.app.get()] = Attached{st.app, std::move(kept)};
}

// Gives a full copy with the strong handle put back, or nothing when the state has no shared owner
// or was not attached.
std::optional<api::ApiState> api_state_for(app_state::AppState& state) {
  auto shared = state.shared();
  if (!shared) return std::nullopt;
  std::lock_guard g(g_api_mu);
  auto it = attached().find(&state);
  // An address match is not proof: a new state may sit where an ended one was. The old weak handle
  // then locks to null, which differs from the new state's handle, and the entry is refused.
  if (it == attached().end() || it->second.app.lock() != shared) return std::nullopt;
  api::ApiState st = it->second.st;
  st.app = std::move(shared);
  return st;
}

// The server state is looked up first, so without one the app's stage is left untouched.
Chat start_learning(app_state::AppState& state, const std::string& company_id, const std::string& app_id,
                    const std::string& lang) {
  auto st = api_state_for(state);
  if (!st) {
    std::fprintf(stderr, "[secretary] %s: the learning pipeline is not started (no server state in this process)\n",
                 app_id.c_str());
    return std::nullopt;
  }
  const std::string company = companies::normalize_company_id(company_id);
  set_pipeline(state, company, app_id, "analyzing", std::nullopt);
  auto chat = session::create_pipeline_session(state, company, app_id, lang);
  if (!chat) {
    // Takes back the "analyzing" stage set above; otherwise the app would show a run that never
    // started.
    set_pipeline(state, company, app_id, "", std::nullopt);
    return std::nullopt;
  }
  spawn_pipeline_with(*st, company, app_id, chat, lang, true);
  return chat;
}

}  // namespace secretary::pipeline::run
