// The endpoints that act on one registered application: registration and removal (with the
// removal of one watched input or learnt action), the check of a connected app, the logout,
// the network session heal and the manager pairing.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "api/secretary/internal.hpp"
#include "api/secretary/secretary.hpp"
#include "app_state/app_state.hpp"
#include "connectors/runtime/network_skill.hpp"
#include "memory/service.hpp"
#include "questions/pending_questions.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/cdp_login.hpp"
#include "secretary/drive/judge.hpp"
#include "secretary/keys.hpp"
#include "secretary/login/flow/app_texts.hpp"
#include "secretary/login/register.hpp"
#include "secretary/login/start_login.hpp"
#include "secretary/manager.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/ops/verify.hpp"
#include "secretary/pipeline/generate.hpp"
#include "secretary/watch/pairing_ops.hpp"
#include "skills/embedded/registry.hpp"
#include "skills/manager.hpp"
#include "stores/companies.hpp"
#include "stores/sessions.hpp"

namespace secretary::login {

using core::json::Json;
namespace net = ::connectors::network_skill;

namespace {

// Erases the session's entry under the mutex of the shared flags. It does nothing when there is no
// flag table, and an absent id has no effect.
void drop_abort_flag(const api::ApiState& st, const std::string& session_id) {
  if (!st.aborts) return;
  std::lock_guard g(st.aborts->mu);
  st.aborts->flags.erase(session_id);
}

// The lists an input or action removal edits, told apart by their identifying field.
template <class Item>
core::Result<Json> remove_entries(const api::ApiState& st, std::string_view company_id, const std::string& app_id,
                                  const std::string& value, std::vector<Item> webapp::WebApp::*list,
                                  std::string Item::*ident, const char* count_key, const char* missing_word) {
  auto m = manager_of(*st.app);
  const std::string company = companies::normalize_company_id(company_id);
  if (!m || !m->webapp_for(company, app_id)) return core::Error(unknown_app_text(app_id));
  bool removed = false;
  size_t left = 0;
  // The lambda edits the record through the two member pointers and hands its findings out by
  // reference. With the ids a, b, b and the value b, three entries become one: removed is true and
  // left is 1. Without a match updated_at stays as it was.
  auto saved = m->update_webapp(company, app_id, [&](webapp::WebApp& a) {
    auto& items = a.*list;
    const size_t before = items.size();
    std::erase_if(items, [&](const Item& it) { return it.*ident == value; });
    removed = items.size() != before;
    left = items.size();
    if (removed) a.updated_at = now_rfc3339();
  });
  // The app was there a moment ago, but it can be removed between the first test and the update,
  // hence the same answer again.
  if (!saved) return core::Error(unknown_app_text(app_id));
  if (!removed) return core::Error("app '" + app_id + "' has no " + missing_word + " named '" + value + "'");
  // Reached only after a real change. Capabilities and skill are brought in line with the saved
  // record; a failed generation is logged and the removal still answers ok, because the record has
  // already changed.
  channels_api::refresh_channel_capabilities(*st.app, *saved);
  if (auto gen = pipeline::generate_skill(*st.app, *saved); !gen.ok())
    std::cerr << "[secretary] " << app_id << ": regenerating the skill after removing '" << value
              << "' failed: " << gen.error().message << "\n";
  Json o = Json::object();
  o["ok"] = true;
  o[count_key] = left;
  return o;
}

}  // namespace

// Takes down what depends on the app before its record: verification, session, channel with its
// chats, browser and password. The skill, the memories and the browser profile follow. The record
// is copied at the top because its channel id and password reference are needed along the way, and
// an unknown app is refused before anything is touched.
core::Status remove_app(const api::ApiState& st, std::string_view company_id, const std::string& app_id) {
  app_state::AppState& app = *st.app;
  const std::string company = companies::normalize_company_id(company_id);
  auto m = manager_of(app);
  std::optional<webapp::WebApp> record = m ? m->webapp_for(company, app_id) : std::nullopt;
  if (!record) return core::Error(unknown_app_text(app_id));

  force_end_verify(app, company, app_id);
  const std::string scope = app_scope_key(company, app_id);
  // The session is stopped first; its registry entry and abort flag go afterwards, so neither is
  // left behind for a session no longer in use.
  if (auto sid = api::secretary::registered_session(app, scope)) {
    api::secretary::stop_session(st, *sid);
    app.secretary_job_sessions.with([&](auto& reg) { reg.erase(*sid); });
    drop_abort_flag(st, *sid);
  }

  const std::string channel_id = record->channel_id;
  channels_api::remove_channel(app, channel_id);
  if (net::network_skill_for(app, company, app_id) && !channel_id.empty()) net::remove_channel(app, channel_id);
  if (!channel_id.empty()) {
    // The store answers the ids it deleted, and each gets the same cleanup: abort flag, bus
    // subscription and a global event that tells listeners it is gone.
    auto removed = app.sessions.with([&](stores::sessions::SessionStore& s) { return s.delete_by_channel(channel_id); });
    for (const auto& sid : removed) {
      drop_abort_flag(st, sid);
      app.bus().unsubscribe(sid);
      Json props = Json::object();
      props["id"] = sid;
      app.bus().emit_global("session.removed", props);
    }
  }
  browser_pool::manager_close_browser(*m, company, app_id);

  const std::string& ref = record->password_ref;
  // The prefix "secret:" is 7 characters long, so "secret:abc" leaves the key "abc", whose value
  // is overwritten with an empty one. A reference of another form leaves the secret store
  // untouched.
  if (ref.size() >= 7 && ref.starts_with("secret:")) {
    app.secrets.with([&](secrets::FileSecrets& s) { s.set(ref.substr(7), ""); });
  }
  // The record goes under the store's write lock: a run still finishing changes records
  // through update_webapp, which leaves a removed app absent.
  (void)m->remove_webapp_for(company, app_id);

  // The skill's name holds the app id but no company. If webapp_any finds the id "crm" under
  // another company, "webapp-crm" and its files therefore stay.
  auto elsewhere = m->webapp_any(app_id);
  if (!elsewhere || elsewhere->first == company) {
    if (auto skills = ::skills::skills_for_company(app, company)) {
      const std::string name = "webapp-" + app_id;
      // What runs is stopped and the server entry cleared before the directory goes, so nothing
      // keeps working from deleted files. The reload comes last to let the manager see the
      // directory gone. With ec, a file system error in remove_all does not throw, and the removal
      // carries on.
      if (auto skill = skills->get(name)) {
        ::skills::embedded::stop(name);
        skills->kill_child(name);
        skills->set_server(name, 0, std::nullopt);
        std::error_code ec;
        std::filesystem::remove_all(skill->dir, ec);
        skills->reload();
      }
    }
  }
  (void)memory::MemoryService::open_for(app.data_dir(), company).forget_by_tags({"secretary", app_id});
  // The path is built from company and app id, so it is still available after the record is gone.
  // The browser using this profile was closed above.
  spawn_profile_cleanup(m->profile_dir_for(company, app_id));
  return {};
}

core::Result<Json> remove_app_input(const api::ApiState& st, std::string_view company_id, const std::string& app_id,
                                    const std::string& input_id) {
  // Tested before the app is looked up, so this refusal comes even for an unknown app id.
  if (input_id == "manager.chat")
    return core::Error("the manager input cannot be removed \u2014 it is how the boss's messages are recognized");
  // The member pointers choose the list and its identifying field; "inputs" names the count in the
  // answer and "input" is the word used in the error text.
  return remove_entries(st, company_id, app_id, input_id, &webapp::WebApp::inputs, &webapp::WebAppInput::id, "inputs",
                        "input");
}

core::Result<Json> remove_app_action(const api::ApiState& st, std::string_view company_id, const std::string& app_id,
                                     const std::string& action_name) {
  if (action_name == "message_manager")
    return core::Error("the manager interaction cannot be removed \u2014 it is how the boss reaches this office");
  return remove_entries(st, company_id, app_id, action_name, &webapp::WebApp::actions, &webapp::WebAppAction::name,
                        "actions", "interaction");
}

core::Result<Json> check(const api::ApiState& st, std::string_view company_id, const std::string& app_id) {
  app_state::AppState& app = *st.app;
  const std::string company = companies::normalize_company_id(company_id);
  auto m = manager_of(app);
  auto record = m ? m->webapp_for(company, app_id) : std::nullopt;
  if (!record) return core::Error(unknown_app_text(app_id));
  auto answer = [](const std::string& status) {
    Json o = Json::object();
    o["ok"] = true;
    o["status"] = status;
    return o;
  };
  // An app in another state is not probed; its stored status is the answer. Once a check has
  // stored "disconnected", later checks repeat it until something else sets "connected" again.
  if (record->status != "connected") return answer(record->status);

  std::string state;
  // A network app is tested by a call to its "self" endpoint, without a browser. Any failure of
  // that call counts as disconnected.
  if (net::is_network_app(app, company, app_id)) {
    state = net::call_app_endpoint(app, company, app_id, "self", Json::object()).ok() ? "connected" : "disconnected";
  } else {
    // Failing to get a browser says nothing about the login, so it is answered as an error and the
    // stored status stays.
    auto browser = browser_pool::acquire_browser(app, company, app_id, webapp::WebAppSpec::from(*record), false);
    if (!browser.ok()) return core::Error(browser.error().message);
    (void)browser.value()->navigate(record->url, false);
    // The result of the navigation is ignored and the page itself decides below, so it gets 1.4
    // seconds to load first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1400));
    // A public app has no login to look for, so the home page check is enough; for others the page
    // has to look signed in.
    if (record->auth == "public") {
      state = cdp_login::home_check_json(*browser.value()).ok() ? "connected" : "disconnected";
    } else {
      state = drive::page_signed_in(app, *browser.value()) ? "connected" : "disconnected";
    }
  }
  // Two fields are changed through the store instead of writing back the copy read above, which
  // can be outdated after the probe. The answer gives what the probe saw, even if the app was
  // removed meanwhile.
  m->update_webapp(company, app_id, [&](webapp::WebApp& a) {
    a.status = state;
    a.updated_at = now_rfc3339();
  });
  return answer(state);
}

// Ends the connection but keeps the app registered, with its inputs and actions. The channel id is
// cleared along with the channel, and the status "none" makes a later check answer without
// probing.
core::Status logout(const api::ApiState& st, std::string_view company_id, const std::string& app_id) {
  app_state::AppState& app = *st.app;
  const std::string company = companies::normalize_company_id(company_id);
  auto m = manager_of(app);
  auto record = m ? m->webapp_for(company, app_id) : std::nullopt;
  if (!record) return core::Error(unknown_app_text(app_id));
  // Decides which side holds the channel: the network runtime for an app with a network skill, the
  // channels API for the others.
  if (net::network_skill_for(app, company, app_id)) {
    if (!record->channel_id.empty()) net::remove_channel(app, record->channel_id);
  } else {
    channels_api::remove_channel(app, record->channel_id);
  }
  browser_pool::manager_close_browser(*m, company, app_id);
  m->update_webapp(company, app_id, [](webapp::WebApp& a) {
    a.status = "none";
    a.channel_id.clear();
    a.error.clear();
    a.updated_at = now_rfc3339();
  });
  return {};
}

}  // namespace secretary::login

namespace api::secretary {

using core::json::Json;
namespace sec = ::secretary;

namespace {

// Optional fields missing from the request keep these values, empty strings and 0, and reach
// add_app like that.
struct AddAppBody {
  std::string name, url, auth, login_mode, usage, username, password;
  uint32_t refresh_minutes = 0;
};

}  // namespace

Response secretary_add_app(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_object_body(req, body, "SecretaryAddAppRequest")) return *refused;
  AddAppBody b;
  core::json::RecordReader r("SecretaryAddAppRequest");
  r.field("name", b.name, core::json::Need::Required)
      .field("url", b.url, core::json::Need::Required)
      .field("auth", b.auth)
      .field("login_mode", b.login_mode)
      .field("usage", b.usage)
      .field("username", b.username)
      .field("password", b.password)
      .field("refresh_minutes", b.refresh_minutes);
  if (auto refused = refuse_unless(r.read(body))) return *refused;
  const std::string company = company_of(st, req);
  // Filled by position with many strings in a row, so two swapped arguments can still compile and
  // would put, say, the user name in the password's place.
  sec::login::AddAppRequest add{company, b.name, b.url, b.auth, b.login_mode, b.usage, b.username, b.password,
                                b.refresh_minutes};
  auto added = sec::login::add_app(*st.app, add);
  if (!added.ok()) return failure(added.error().message);
  Json o = Json::object();
  o["ok"] = true;
  o["app"] = public_app_json(added.value());
  o["secretary"] = status_object(st, company);
  return Response::json(200, o);
}

Response secretary_remove_app(const ApiState& st, Request& req) {
  const std::string id = req.param("id");
  if (auto refused = check_app_company(st, req, id)) return *refused;
  const std::string company = company_of(st, req);
  if (auto r = sec::login::remove_app(st, company, id); !r.ok()) return failure(r.error().message);
  // The event carries the app id under "channel". It is sent after the removal has succeeded, so a
  // listener that reloads on it no longer finds the app.
  Json props = Json::object();
  props["channel"] = id;
  st.app->bus().emit_global("channels.updated", props);
  return ok_with_status(st, company);
}

namespace {

// Builds the status after the removal, so it already reflects the shorter list, and takes just the
// count from the result. With two inputs left the answer holds "inputs": 2 beside "ok" and
// "secretary".
Response removal_answer(const ApiState& st, const std::string& company, const core::Result<Json>& r,
                        const char* count_key) {
  if (!r.ok()) return failure(r.error().message);
  Json o = Json::object();
  o["ok"] = true;
  o["secretary"] = status_object(st, company);
  o[count_key] = member_or_null(r.value(), count_key);
  return Response::json(200, o);
}

}  // namespace

Response secretary_remove_app_input(const ApiState& st, Request& req) {
  const std::string id = req.param("id");
  if (auto refused = check_app_company(st, req, id)) return *refused;
  const std::string company = company_of(st, req);
  return removal_answer(st, company, sec::login::remove_app_input(st, company, id, req.param("input")), "inputs");
}

Response secretary_remove_app_action(const ApiState& st, Request& req) {
  const std::string id = req.param("id");
  if (auto refused = check_app_company(st, req, id)) return *refused;
  const std::string company = company_of(st, req);
  return removal_answer(st, company, sec::login::remove_app_action(st, company, id, req.param("name")), "actions");
}

Response secretary_pair_manager_start(const ApiState& st, Request& req) {
  const std::string id = req.param("id");
  if (auto refused = check_app_company(st, req, id)) return *refused;
  return answer(sec::pairing::start_manager_pairing(st.app, company_of(st, req), id));
}

Response secretary_pair_manager_cancel(const ApiState& st, Request& req) {
  const std::string id = req.param("id");
  if (auto refused = check_app_company(st, req, id)) return *refused;
  // Cancelling yields a status without a value, so the success body is built here, whereas the
  // result of the start goes through answer().
  if (auto r = sec::pairing::cancel_manager_pairing(*st.app, company_of(st, req), id); !r.ok())
    return failure(r.error().message);
  Json o = Json::object();
  o["ok"] = true;
  return Response::json(200, o);
}

Response secretary_heal_session(const ApiState& st, Request& req) {
  const std::string id = req.param("id");
  if (auto refused = check_app_company(st, req, id)) return *refused;
  // On success the answer carries the uid that the heal returned; on failure it carries the heal's
  // own message.
  auto uid = ::connectors::network_skill::heal_session_from_browser(st.app, company_of(st, req), id);
  if (!uid.ok()) return failure(uid.error().message);
  Json o = Json::object();
  o["ok"] = true;
  o["uid"] = uid.value();
  return Response::json(200, o);
}

Response secretary_check(const ApiState& st, Request& req) {
  // The route parameter is called "name" here and in secretary_logout, but it is used as the app
  // id that the other handlers read from "id".
  const std::string id = req.param("name");
  if (auto refused = check_app_company(st, req, id)) return *refused;
  return answer(sec::login::check(st, company_of(st, req), id));
}

Response secretary_logout(const ApiState& st, Request& req) {
  const std::string id = req.param("name");
  if (auto refused = check_app_company(st, req, id)) return *refused;
  if (auto r = sec::login::logout(st, company_of(st, req), id); !r.ok()) return failure(r.error().message);
  Json o = Json::object();
  o["ok"] = true;
  // Repeats the literal that login::logout stores in the record, so the two have to change
  // together.
  o["status"] = "none";
  return Response::json(200, o);
}

}  // namespace api::secretary
