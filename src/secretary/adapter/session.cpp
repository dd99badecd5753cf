#include "secretary/adapter/session.hpp"

#include <algorithm>

#include "addonstore/webapp.hpp"
#include "core/unicode.hpp"
#include "net/http.hpp"
#include "secretary/adapter/runner.hpp"
#include "skills/server.hpp"

namespace secretary::adapter {

namespace {

std::optional<std::string> usable_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  const std::string_view t = core::text::trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<skills::types::Skill> find_adapter_skill(app_state::AppState& state, const webapp::WebApp& app) {
  auto manager = skills::skills_for_company(state, app.company_id.empty() ? "default" : app.company_id);
  if (!manager) return std::nullopt;
  for (const auto& slug : addonstore::webapp_skill_slugs(app.id, app.title, app.url))
    if (auto skill = manager->get("webapp-" + slug); skill && skill->adapter) return skill;
  return std::nullopt;
}

std::pair<std::string, bool> inbox_uid_contract(const skills::types::Skill& skill) {
  if (!skill.adapter || !skill.adapter->monitors.inbox) return {"undeclared", false};
  const std::string& uid = skill.adapter->monitors.inbox->uid;
  if (uid == "platform-id") return {"platform-id", true};
  if (uid == "name-hash") return {"name-hash", false};
  return {"undeclared", false};
}

std::optional<std::string> primary_token(const Json& material) {
  if (!material.is_object()) return std::nullopt;
  for (const char* key : {"token", "access_token", "accessToken", "jwt"})
    if (auto t = usable_text(material, key)) return t;
  auto cookies = material.find("cookies");
  if (cookies == material.end() || !cookies->is_object()) return std::nullopt;
  for (const char* key : {"access_token", "token", "jwt", "session"})
    if (auto t = usable_text(*cookies, key)) return t;
  return std::nullopt;
}

Json cookie_jar(const std::vector<Json>& cookies, const std::vector<std::string>& allowed_origins) {
  Json jar = Json::object();
  for (const Json& c : cookies) {
    if (!c.is_object() || !c.contains("value")) continue;
    const std::string name = c.value("name", Json()).is_string() ? c["name"].get<std::string>() : "";
    const std::string value = c["value"].is_string() ? c["value"].get<std::string>() : "";
    if (name.empty() || value.empty()) continue;
    std::string domain = c.value("domain", Json()).is_string() ? c["domain"].get<std::string>() : "";
    domain.erase(0, domain.find_first_not_of('.') == std::string::npos ? domain.size() : domain.find_first_not_of('.'));
    const std::string origin = "https://" + domain;
    if (std::find(allowed_origins.begin(), allowed_origins.end(), origin) == allowed_origins.end()) continue;
    jar[name] = value;
  }
  return jar;
}

Json read_session_material(const std::shared_ptr<cdp::CdpBackend>& backend, const skills::types::Skill& skill) {
  Json material = Json::object();
  if (!skill.adapter) return material;
  if (const auto& s = skill.adapter->identity.session; s && !s->adapter.empty())
    if (auto r = run_extract(backend, skill, s->adapter); r && r->is_object())
      for (const auto& [k, v] : r->items())
        if (k != "ok") material[k] = v;
  Json jar = cookie_jar(backend->all_cookies(), skill.adapter->allowed_origins());
  if (!jar.empty()) material["cookies"] = std::move(jar);
  return material;
}

core::Result<std::string> run_server_action_mgr(const std::string& skill_name, const std::string& action_name,
                                                const std::shared_ptr<skills::SkillManager>& manager,
                                                const Json& args, const Json& session) {
  if (!manager) return core::fail("Skill '" + skill_name + "' not found.");
  auto base = skills::server::ensure_server(manager, skill_name);
  if (!base) return std::move(base).error();
  if (!*base) return core::fail("skill '" + skill_name + "' has no server");
  net::Request req;
  req.method = "POST";
  req.url = **base + "/api/call/" + action_name;
  req.headers = {{"Content-Type", "application/json"}};
  Json body = Json::object();
  body["args"] = args;
  body["session"] = session;
  req.body = core::json::dump_compact(body);
  req.timeout = std::chrono::seconds(60);
  req.connect_timeout = std::chrono::seconds(60);
  req.no_proxy = true;
  auto r = net::perform(req);
  if (!r.ok()) return core::fail("protocol server '" + action_name + "' unreachable: " + r.error().message());
  auto answer = core::json::parse(r.value().body);
  if (!answer) return core::fail("protocol server '" + action_name + "' bad reply: " + answer.error().message);
  const int status = r.value().status;
  const bool said_no = answer->is_object() && answer->contains("ok") && (*answer)["ok"].is_boolean() &&
                       !(*answer)["ok"].get<bool>();
  if (said_no || status < 200 || status > 299) {
    const bool has_error = answer->is_object() && answer->contains("error") && (*answer)["error"].is_string();
    return core::fail(action_name + ": " + (has_error ? (*answer)["error"].get<std::string>() : "protocol server failed"));
  }
  if (answer->is_object() && answer->contains("note") && (*answer)["note"].is_string())
    return (*answer)["note"].get<std::string>();
  return std::string("done via protocol server");
}

}  // namespace secretary::adapter
