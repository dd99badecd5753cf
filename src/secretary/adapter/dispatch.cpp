/*
 * Carries out one named interface of a web app through its skill and turns the outcome into a
 * short note. The skill is looked up, the browser is given a loaded page, and a working copy of
 * the arguments is made, which peer resolution may complete. The tiers then share that copy, and
 * the first success ends the search. An empty optional means that nothing was attempted; a failed
 * result means that the declared tiers brought no success.
 */
#include "secretary/adapter/dispatch.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "core/unicode.hpp"
#include "secretary/adapter/runner.hpp"
#include "secretary/adapter/session.hpp"
#include "secretary/network/capture.hpp"
#include "skills/manager.hpp"

namespace secretary::adapter {

namespace {

// Null covers both a skill without an adapter and an undeclared name. The pointer leads into the
// skill's own interface map, so it is good only while the skill lives and that map stays
// unchanged.
const skills::adapter::AdapterInterface* interface_of(const skills::types::Skill& skill, const std::string& name) {
  if (!skill.adapter) return nullptr;
  auto it = skill.adapter->interfaces.find(name);
  return it == skill.adapter->interfaces.end() ? nullptr : &it->second;
}

// For callers that must report a reason: the adapter is tested first, so that the two causes of a
// null get different messages. A success never holds a null pointer.
core::Result<const skills::adapter::AdapterInterface*> checked_interface(const skills::types::Skill& skill,
                                                                         const std::string& name) {
  if (!skill.adapter) return core::fail("skill '" + skill.name + "' has no adapter.json");
  const auto* iface = interface_of(skill, name);
  if (!iface) return core::fail("adapter declares no interface '" + name + "'");
  return iface;
}

// A field added to the template has no effect on the replay or on the check of its answer until it
// is copied here too.
network::NetworkFingerprint fingerprint_of(const skills::adapter::ApiTemplate& t) {
  network::NetworkFingerprint fp;
  fp.method = t.method;
  fp.url_template = t.url_template;
  fp.request_headers = t.request_headers;
  fp.body_template = t.body_template;
  fp.expected_status = t.expected_status;
  fp.response_shape = t.response_shape;
  fp.arg_placeholders = t.arg_placeholders;
  return fp;
}

// Session auth that is not a text yields an empty string, and run_api_template then leaves
// "{auth}" in the headers unreplaced.
std::string auth_text(const webapp::WebApp& app) {
  return app.session_auth.is_string() ? app.session_auth.get<std::string>() : std::string();
}

// Written after the last tier as well, where only the final error follows.
void fall_back_line(const std::string& what) { std::fprintf(stderr, "[secretary] %s — falling back\n", what.c_str()); }

// " 42 " gives "42" and a blank text gives nothing. Numbers are not converted, so a uid held as
// the number 42 counts as absent.
std::optional<std::string> nonblank_string(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  const std::string_view t = core::text::trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Fills the working arguments' "uid" (and "type") from the skill's peer-resolution script.
void resolve_peer(const std::shared_ptr<cdp::CdpBackend>& backend, const skills::types::Skill& skill, Json& work) {
  // A uid supplied by the caller wins, and the page script is not run.
  if (nonblank_string(work, "uid")) return;
  Json query = Json::object();
  query["to"] = work.is_object() && work.contains("to") ? work["to"] : Json("");
  auto r = run_script(backend, skill, "adapters/actions/resolve_peer.js", query);
  // Best effort: when the script fails or finds no uid, the arguments stay as they were and the
  // tiers run with them.
  if (!r || !work.is_object()) return;
  auto uid = nonblank_string(*r, "uid");
  if (!uid) return;
  work["uid"] = *uid;
  // The type is looked at only once a uid was found, and a type that is not an integer leaves the
  // caller's value alone.
  if (r->is_object() && r->contains("type")) {
    const Json& t = (*r)["type"];
    if (t.is_number_integer()) work["type"] = t.get<int64_t>();
    else if (t.is_number_unsigned() && t.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
      work["type"] = t.get<int64_t>();
  }
}

}  // namespace

std::string template_origin(const std::string& url) {
  if (url.starts_with("/") && !url.starts_with("//")) return "";
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return url;
  const size_t end = url.find_first_of("/?#", sep + 3);
  return url.substr(0, end);
}

core::Result<std::string> run_api_template(const std::shared_ptr<cdp::CdpBackend>& backend,
                                           const skills::types::Skill& skill, const std::string& interface_name,
                                           const Json& args, const std::string& auth) {
  auto iface = checked_interface(skill, interface_name);
  if (!iface) return std::move(iface).error();
  if (!(*iface)->api) return core::fail("interface '" + interface_name + "' has no api template");
  const network::NetworkFingerprint fp = fingerprint_of(*(*iface)->api);
  // The match is on exact text and on the unrendered template, so a port must be written as in the
  // allowed list and a placeholder in the host part is compared as it stands.
  if (const std::string origin = template_origin(fp.url_template); !origin.empty()) {
    const auto allowed = skill.adapter->allowed_origins();
    if (std::find(allowed.begin(), allowed.end(), origin) == allowed.end())
      return core::fail("api template '" + interface_name + "' targets a host that is not allowed: " + origin);
  }
  auto req = network::render_request(fp, flatten_args(args));
  if (!req) return core::fail("api template '" + interface_name + "' missing required args");
  // Filled in after rendering and in header values only; the address and the body are not touched.
  if (!auth.empty())
    for (auto& [name, value] : req->headers) core::text::replace_all(value, "{auth}", auth);
  auto answer = network::replay_in_page(*backend, *req);
  if (!answer) return std::move(answer).error();
  // A completed replay is not yet a success: the answer must also match the fingerprint, or the
  // next tier gets its turn.
  if (!network::fingerprint_matches(fp, answer->first, answer->second))
    return core::fail("api template '" + interface_name + "' replay mismatch: status " +
                      std::to_string(answer->first));
  return "done via API (" + std::to_string(answer->first) + ")";
}

core::Result<std::string> run_action(const std::shared_ptr<cdp::CdpBackend>& backend, const skills::types::Skill& skill,
                                     const std::string& interface_name, const Json& args) {
  auto iface = checked_interface(skill, interface_name);
  if (!iface) return std::move(iface).error();
  if (!(*iface)->adapter || (*iface)->adapter->empty())
    return core::fail("interface '" + interface_name + "' has no adapter script");
  auto r = run_script(backend, skill, *(*iface)->adapter, args);
  if (!r) return std::move(r).error();
  // A missing note is no failure, because run_script has already turned an answer with ok false
  // into an error.
  if (r->is_object() && r->contains("note") && (*r)["note"].is_string()) return (*r)["note"].get<std::string>();
  return std::string("done via adapter");
}

std::optional<core::Result<std::string>> dispatch_skill_interface(app_state::AppState& state,
                                                                  const std::shared_ptr<cdp::CdpBackend>& backend,
                                                                  const webapp::WebApp& app,
                                                                  const std::string& interface_name,
                                                                  const Json& args) {
  auto skill = find_adapter_skill(state, app);
  if (!skill) return std::nullopt;
  const auto* iface = interface_of(*skill, interface_name);
  // Decided before the page is touched, so an interface the skill does not serve causes no
  // navigation.
  if (!iface || (!iface->api && !iface->server && !iface->adapter)) return std::nullopt;
  ensure_on_home(state, *backend, app);
  Json work = args;
  // Runs only for interfaces with a server tier, but ahead of the API tier, so the template and
  // the adapter script see the filled uid too.
  if (iface->server) resolve_peer(backend, *skill, work);
  if (iface->api) {
    auto r = run_api_template(backend, *skill, interface_name, work, auth_text(app));
    // The notes add up: status 200 gives "done via API (200) (skill api)".
    if (r) return core::Result<std::string>(*r + " (skill api)");
    fall_back_line(skill->name + " api template for '" + interface_name + "' failed (" + r.error().message + ")");
  }
  // An empty server name skips the tier without a fall-back line; if it was the only tier, the
  // final error below is returned.
  if (iface->server && !iface->server->empty()) {
    // Read only once the API tier has failed or is not declared.
    const Json material = read_session_material(backend, *skill);
    auto manager = skills::skills_for_company(state, app.company_id.empty() ? "default" : app.company_id);
    auto r = run_server_action_mgr(skill->name, *iface->server, manager, work, material);
    if (r) return core::Result<std::string>(*r + " (skill server)");
    fall_back_line(skill->name + " server '" + *iface->server + "' failed (" + r.error().message + ")");
  }
  if (iface->adapter) {
    auto r = run_action(backend, *skill, interface_name, work);
    if (r) return core::Result<std::string>(*r + " (skill adapter)");
    fall_back_line(skill->name + " adapter for '" + interface_name + "' failed (" + r.error().message + ")");
  }
  return core::Result<std::string>(core::fail("all skill tiers failed for '" + interface_name + "'"));
}

}  // namespace secretary::adapter
