/*
 * Builds the status JSON of one company: its settings, an object for each web app, and how many
 * rooms and workspaces include the "secretary" member. status_json_for collects from the config
 * and the staff, room and workspace stores, and passes each app record to app_status_json, which
 * reads no store and depends only on its arguments. The staff and room stores are locked one after
 * the other, so the result is not a single snapshot.
 */
#include "secretary/watch/status.hpp"

#include <algorithm>

#include "api/providers/providers.hpp"
#include "connectors/routing/pairing.hpp"
#include "core/unicode.hpp"
#include "groups/types.hpp"
#include "secretary/keys.hpp"
#include "secretary/ops/state.hpp"
#include "staff/store.hpp"
#include "stores/companies.hpp"
#include "tools/group_store.hpp"

namespace secretary::daemon {

using core::json::Json;

namespace {

std::shared_ptr<staff::StaffStore> staff_store(app_state::AppState& app) {
  // The service is registered under a wider interface; if it is missing or of another type the
  // cast gives null, which secretary_member reports as no member.
  return std::dynamic_pointer_cast<staff::StaffStore>(
      app.services.get<api::providers::StaffModels>(api::providers::kStaffService));
}

std::optional<staff::Staff> secretary_member(app_state::AppState& app) {
  auto store = staff_store(app);
  if (!store) return std::nullopt;
  // The member is returned by value, so callers can go on using it after the lock is released.
  std::lock_guard g(store->mutex());
  return store->get("secretary");
}

Json login_session_of(app_state::AppState& app, const std::string& company, const std::string& app_id) {
  // Chat session id -> scope key of the Zaderurud job (the login agent's session among them).
  return app.secretary_job_sessions.with([&](const std::map<std::string, std::string>& sessions) -> Json {
    // The map is keyed by session, so finding an app means scanning the values. If several
    // sessions belong to the same app, the first in session id order is returned; with none the
    // result is null.
    for (const auto& [session, key] : sessions) {
      const auto [c, a] = split_owner_key(key);
      if (c == company && a == app_id) return session;
    }
    return nullptr;
  });
}

}  // namespace

Json app_status_json(const webapp::WebApp& a, int64_t now_secs, const Json& login_session) {
  const uint64_t now = now_secs < 0 ? 0 : static_cast<uint64_t>(now_secs);
  Json o = Json::object();
  o["id"] = a.id;
  o["title"] = a.title;
  o["url"] = a.url;
  o["auth"] = a.auth;
  o["login_mode"] = a.login_mode;
  // A stored usage is passed on as it is; otherwise the kind decides, and anything but "social" or
  // "messenger" is reported as "work".
  o["usage"] = !a.usage.empty() ? a.usage : (a.kind == "social" || a.kind == "messenger") ? "social" : "work";
  o["username"] = a.username;
  // Only whether a password reference exists is reported, not the reference itself.
  o["has_password"] = !a.password_ref.empty();
  o["status"] = a.status;
  o["pipeline"] = a.pipeline;
  // A session handed in for an app in any other status is ignored and shown as null.
  o["login_session"] = a.status == "logging_in" ? login_session : Json(nullptr);
  o["channel_id"] = a.channel_id;
  o["error"] = a.error;
  o["updated_at"] = a.updated_at;
  o["kind"] = a.kind;
  o["summary"] = a.summary;
  o["manager_peer"] = a.manager_peer;
  // An expired code is hidden here even while the record still holds it, so readers need not
  // compare times themselves.
  if (!a.pairing_code.empty() && a.pairing_expires > now)
    o["pairing"] = Json{{"code", a.pairing_code}, {"expires_at", a.pairing_expires}};
  else
    o["pairing"] = nullptr;
  o["actions"] = a.actions.size();
  o["inputs"] = a.inputs.size();
  Json actions = Json::array();
  for (const auto& x : a.actions)
    actions.push_back(Json{{"name", x.name}, {"title", x.title.empty() ? x.name : x.title}, {"source", x.source}});
  o["action_list"] = std::move(actions);
  Json inputs = Json::array();
  for (const auto& x : a.inputs)
    inputs.push_back(Json{{"id", x.id}, {"title", x.title.empty() ? x.id : x.title}, {"source", x.source}});
  o["input_list"] = std::move(inputs);
  // One action with a recipe is enough; an app without actions is untrained. The network flag
  // below works the same way.
  o["trained"] = std::any_of(a.actions.begin(), a.actions.end(), [](const auto& x) { return !x.recipe.empty(); });
  o["network"] = std::any_of(a.actions.begin(), a.actions.end(), [](const auto& x) { return x.network.has_value(); });
  // A boolean is taken as it stands, so a stored false stays false; any other value counts as true
  // unless it is null.
  o["network_replay"] = a.network_replay.is_boolean() ? a.network_replay.get<bool>() : !a.network_replay.is_null();
  return o;
}

Json status_json_for(app_state::AppState& app, std::string_view company_id) {
  const std::string company = companies::normalize_company_id(company_id);
  auto m = manager_of(app);
  // Without a manager the default settings are reported and the call still succeeds.
  const config::SecretaryConfig cfg = m ? m->load_for(company) : config::SecretaryConfig{};
  const bool has_member = secretary_member(app).has_value();
  const int64_t now = connectors::routing::unix_now_secs();

  std::vector<Json> apps;
  for (const auto& [id, a] : cfg.webapps) {
    const Json session = a.status == "logging_in" ? login_session_of(app, company, a.id) : Json(nullptr);
    apps.push_back(app_status_json(a, now, session));
  }
  std::stable_sort(apps.begin(), apps.end(), [](const Json& x, const Json& y) {
    const auto* a = x["id"].is_string() ? x["id"].get_ptr<const std::string*>() : nullptr;
    const auto* b = y["id"].is_string() ? y["id"].get_ptr<const std::string*>() : nullptr;
    // Entries without a string id sort before the others and count as equal among themselves,
    // which keeps the ordering consistent as the sort requires.
    if (!a || !b) return !a && b;
    return *a < *b;
  });

  size_t groups_total = 0, groups_with = 0;
  if (auto rooms = app.services.get<tools::Groups>(app_state::service_name::groups))
    if (auto store = std::dynamic_pointer_cast<groups::types::GroupStore>(rooms->store)) {
      std::lock_guard g(*store->lock());
      for (const auto& group : store->list_for(company)) {
        ++groups_total;
        if (std::find(group.members.begin(), group.members.end(), "secretary") != group.members.end()) ++groups_with;
      }
    }
  const auto workspaces =
      app.workspaces.with([&](const auto& s) { return s.list_workspaces_for(std::string_view(company)); });
  size_t ws_with = 0;
  if (auto member = secretary_member(app); member && !workspaces.empty()) {
    const auto assigned = member->workspaces();
    for (const auto& w : workspaces)
      if (std::binary_search(assigned.begin(), assigned.end(), w.id)) ++ws_with;
  }

  Json out = Json::object();
  out["enabled"] = cfg.enabled;
  out["user_mobile"] = cfg.user_mobile;
  out["secretary_mobile"] = cfg.secretary_mobile;
  out["auto_join_groups"] = cfg.auto_join_groups;
  out["always_connected"] = cfg.always_connected;
  // A path can contain bytes that are not valid UTF-8, which JSON text cannot carry, so it is
  // repaired first.
  out["workspace_dir"] = core::text::repair_utf8(workspace::secretary_workspace_dir_for(app, company).string());
  out["thinking_mode"] = cfg.thinking_mode;
  out["secretary_staff"] = has_member;
  out["apps"] = Json(std::move(apps));
  out["groups_total"] = groups_total;
  out["groups_with_secretary"] = groups_with;
  // Counts all the company's workspaces, while the next figure stays 0 if there is no member.
  out["workspaces_total"] = workspaces.size();
  out["workspaces_with_secretary"] = ws_with;
  return out;
}

}  // namespace secretary::daemon
