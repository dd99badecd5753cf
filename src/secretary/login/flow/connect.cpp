#include "secretary/login/flow/connect.hpp"

#include <cstdio>
#include <mutex>

#include "connectors/manager.hpp"
#include "connectors/runtime/network_skill.hpp"
#include "connectors/store.hpp"
#include "core/background.hpp"
#include "secretary/keys.hpp"
#include "secretary/login/flow/app_texts.hpp"
#include "secretary/ops/verify.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/pipeline/run.hpp"
#include "stores/companies.hpp"
#include "stores/json_files.hpp"

namespace secretary::login {

using core::json::Json;

namespace {

std::mutex g_watch_mu;
WatchStarter g_watch_starter;

// The watch daemon of the channel, through the starter the manager set (none: no watcher).
void start_watch_daemon(app_state::AppState& state, const std::string& channel_id, const std::string& /*app_id*/) {
  WatchStarter starter;
  {
    std::lock_guard lock(g_watch_mu);
    starter = g_watch_starter;
  }
  if (auto shared = state.shared(); shared && starter) starter(shared, channel_id);
}

// The learning pipeline of the app: stage "analyzing", its chat session and a store-first run.
LearningSession start_learning(app_state::AppState& state, const std::string& company, const std::string& app_id,
                               const std::string& language) {
  auto chat = pipeline::run::start_learning(state, company, app_id, language);
  if (!chat) return {};
  return LearningSession{chat->id, chat->workspace_id};
}

// Starts the realtime session of a network-level app's channel under the channel store's
// lock, so the channel read and the session start see the same channel.
void start_network_session(app_state::AppState& state, const std::string& company, const webapp::WebApp& app) {
  if (!connectors::network_skill::network_skill_for(state, company, app.id)) return;
  auto cm = state.services.get<connectors::manager::ConnectorManager>(app_state::service_name::channels);
  if (!cm) return;
  auto shared = state.shared();
  cm->with_store([&](connectors::store::ChannelStore& store) {
    if (auto ch = store.get(app.channel_id); ch && shared) connectors::network_skill::ensure_session(shared, *ch);
  });
  // The skill's session token restored from the signed-in browser, on a tracked task that
  // nobody awaits (as the pairing's repair does); its outcome is not looked at.
  if (shared)
    core::background::spawn([shared, company, id = app.id] {
      (void)connectors::network_skill::heal_session_from_browser(shared, company, id);
    });
}

}  // namespace

void set_watch_starter(WatchStarter starter) {
  std::lock_guard lock(g_watch_mu);
  g_watch_starter = std::move(starter);
}

bool pipeline_blocks_learning(std::string_view pipeline) {
  return pipeline == "ready" || pipeline == "training" || pipeline == "analyzing";
}

LearningSession finish_connect(const std::optional<std::string>& language, app_state::AppState& state,
                               std::string_view company_id, const webapp::WebApp& app) {
  const std::string company = companies::normalize_company_id(company_id);
  auto m = manager_of(state);
  // An app removed while it was being signed in stays removed: no channel, no record.
  if (!m || !m->webapp_for(company, app.id)) return {};
  webapp::WebApp connected = app;
  auto mark = [&](webapp::WebApp& a) {
    a.company_id = company;
    a.status = "connected";
    a.channel_id = channel_id_for(company, app.id);
    a.error.clear();
    a.updated_at = stores::now_iso();
  };
  mark(connected);
  channels_api::create_channel(state, company, connected);
  browser_pool::handoff_to_headless(state, company, app.id);
  // The record is re-read under the store's lock and changed there: a record removed while
  // the sign-in ran is not brought back, and what others saved meanwhile is kept.
  if (!m->update_webapp(company, app.id, mark)) return {};
  start_network_session(state, company, connected);
  start_watch_daemon(state, connected.channel_id, app.id);

  auto fresh = m->webapp_for(company, app.id);
  if (!fresh || pipeline_blocks_learning(fresh->pipeline)) return {};
  return start_learning(state, company, app.id, language.value_or(""));
}

core::Result<Json> connect_public(const std::optional<std::string>& language, app_state::AppState& state,
                                  std::string_view company_id, std::string_view app_id) {
  const std::string company = companies::normalize_company_id(company_id);
  auto guard = begin_verify(state, company, app_id);
  if (!guard) return core::fail(std::string(kFlowAlreadyRunning));
  auto m = manager_of(state);
  auto app = m ? m->webapp_for(company, app_id) : std::nullopt;
  if (!app) return core::fail(unknown_app_text(app_id));
  auto browser = browser_pool::daemon_browser(*m, launch_policy(state), company, app_id);
  if (!browser) return std::move(browser).error();
  if (auto nav = browser_pool::navigate_retry(*m, **browser, app->url); !nav) return std::move(nav).error();
  auto ready = (*browser)->eval_raw("document.readyState");
  if (!ready || ready->is_null()) return core::fail("the page at " + app->url + " did not load");
  return connected_answer(finish_connect(language, state, company, *app));
}

Json connected_answer(const LearningSession& s) {
  Json out = Json::object();
  out["status"] = "connected";
  out["session_id"] = s.session_id ? Json(*s.session_id) : Json(nullptr);
  out["workspace_id"] = s.workspace_id ? Json(*s.workspace_id) : Json(nullptr);
  return out;
}

}  // namespace secretary::login
