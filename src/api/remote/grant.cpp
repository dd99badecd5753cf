// The relay hosted by the maker's online service: the grant asks the service for relay
// credentials for this installation and its two companions and switches the relay to it; the
// revoke gives them back. Both answer 200 with `ok`; the credentials stay in bridge.json.
#include <chrono>
#include <cstdio>

#include "api/remote/common.hpp"
#include "api/remote/remote.hpp"
#include "auth_tolvane/auth.hpp"
#include "auth_tolvane/maker.hpp"
#include "core/http_status.hpp"
#include "llm/errors.hpp"
#include "net/http.hpp"

namespace api::remote {

using bridge_config::BridgeConfig;

namespace {

// Given to each request separately. A grant or a revoke sends up to three requests one after
// another, so the limits add up: 3 x 30 = 90 seconds.
constexpr auto kMakerTimeout = std::chrono::seconds(30);
// The order matters: the grant handler stores index 0 in the `mobile_*` settings and index 1 in
// the `manager_mobile_*` ones. The words are also the suffixes of the companions' system ids.
constexpr const char* kCompanions[] = {"mobile", "manager"};

// A failed outcome means that no HTTP answer came back. An error status still arrives as a value,
// so callers check `ok()` first and then `is_2xx`.
net::Outcome<net::Response> maker_post(const std::string& path, const std::string& token, const std::string& system_id) {
  net::Request r;
  r.method = "POST";
  r.url = auth_tolvane::maker_api_base() + path;
  r.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  Json body = Json::object();
  body["system_id"] = system_id;
  r.body = core::json::dump_compact(body);
  r.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kMakerTimeout);
  return net::perform(r);
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// A missing member, a member that is not a string and a `v` that is not an object all read as "".
std::string text_member(const Json& v, const char* key) { return string_member(v, key).value_or(""); }

// Keeps the member's JSON type, whatever it is. An absent member becomes null, so the grant's
// answer has the key either way.
Json passed_through(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? Json(nullptr) : *it;
}

void log_bridge(const std::string& text) {
  std::string line = "[bridge] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Response grant_failed(const std::string& text) { return failed(200, text); }

// Keeps a failed grant's text for the settings page.
Response grant_failed_kept(const ApiState& st, const std::string& text) {
  // Only the error text changes; the mode, the enabled flag and credentials from an earlier grant
  // stay as they were.
  update_and_wake(st, [&](BridgeConfig& c) { c.tolvane.last_error = text; });
  return grant_failed(text);
}

struct Companion {
  std::string service, token;
};

// Asks for a companion's own credentials under a derived id: system id "abc" and kind "mobile"
// give "abc-mobile". A failure yields nullopt instead of an error answer, so the main grant still
// goes through without this companion.
std::optional<Companion> companion_grant(const std::string& kind, const std::string& token, const std::string& system_id) {
  auto res = maker_post("/api/bridge/grant", token, system_id + "-" + kind);
  if (!res.ok()) {
    log_bridge(kind + " companion grant failed: " + res.error().message());
    return std::nullopt;
  }
  const auto& r = res.value();
  if (!is_2xx(r.status)) {
    log_bridge(kind + " companion grant failed: " + std::to_string(r.status) + " " +
               std::string(core::http_status::reason_phrase(r.status)));
    return std::nullopt;
  }
  auto v = core::json::parse(r.body);
  if (!v.ok()) return std::nullopt;
  return Companion{text_member(*v, "service"), text_member(*v, "manager_token")};
}

}  // namespace

// The main grant comes first, and its failure ends the handler before any companion is asked for.
// The relay settings are switched in a single update at the end, so a failure before that leaves
// the current relay in place.
Response bridge_tolvane_grant_post(const ApiState& st, Request&) {
  const auto& dir = st.app->data_dir();
  std::string token = auth_tolvane::load_auth(dir).api_token;
  if (token.empty()) return grant_failed("Not logged into TolVane. Log in first to use the TolVane bridge.");
  std::string system_id = bridge_config::load_or_create_system_id(dir);
  auto res = maker_post("/api/bridge/grant", token, system_id);
  if (!res.ok()) return grant_failed_kept(st, "could not reach TolVane: " + res.error().message());
  const auto& answer = res.value();
  if (!is_2xx(answer.status))
    return grant_failed_kept(st, llm::http_error_message(static_cast<uint16_t>(answer.status), answer.body));
  auto parsed = core::json::parse(answer.body);
  if (!parsed.ok()) return grant_failed("bad grant response: " + parsed.error().message);
  const Json& v = *parsed;

  // Fetched before the settings update, because the update runs under the process-wide lock on
  // bridge.json, which would otherwise be held during network calls.
  std::optional<Companion> companions[2];
  for (int i = 0; i < 2; ++i) companions[i] = companion_grant(kCompanions[i], token, system_id);

  BridgeConfig cfg = update_and_wake(st, [&](BridgeConfig& c) {
    c.mode = "remote";
    c.tolvane.enabled = true;
    c.tolvane.service = text_member(v, "service");
    c.tolvane.manager_token = text_member(v, "manager_token");
    c.tolvane.url = text_member(v, "bridge_url");
    c.tolvane.logged_in = true;
    c.tolvane.last_error.clear();
    // A companion whose grant failed keeps the service and token already stored. The comma joins
    // both assignments under the one `if`, so the pair changes together.
    if (companions[0]) c.tolvane.mobile_service = companions[0]->service, c.tolvane.mobile_manager_token = companions[0]->token;
    if (companions[1])
      c.tolvane.manager_mobile_service = companions[1]->service, c.tolvane.manager_mobile_token = companions[1]->token;
    // A revoke later must not fall back to a self-hosted relay deployed before this grant.
    c.remote.deployed = false;
  });
  // Built without `manager_token`, since no answer may carry one.
  Json out = Json::object();
  out["ok"] = true;
  out["service"] = cfg.tolvane.service;
  out["tolvane_id"] = passed_through(v, "tolvane_id");
  out["system_id"] = system_id;
  out["instance_id"] = passed_through(v, "instance_id");
  out["bridge_url"] = cfg.tolvane.url;
  out["ws_url"] = passed_through(v, "ws_url");
  return Response::json(200, out);
}

// The local credentials are cleared whatever the service replies, even when it can't be reached.
// Without a login token no request is sent and only the local part runs.
Response bridge_tolvane_revoke_post(const ApiState& st, Request&) {
  const auto& dir = st.app->data_dir();
  std::string token = auth_tolvane::load_auth(dir).api_token;
  if (!token.empty()) {
    std::string system_id = bridge_config::load_or_create_system_id(dir);
    (void)maker_post("/api/bridge/revoke", token, system_id);
    // Must build the same ids as `companion_grant`, or the companions' grants would not be
    // matched.
    for (const char* kind : kCompanions) (void)maker_post("/api/bridge/revoke", token, system_id + "-" + kind);
  }
  // The mode, `service`, `url` and `logged_in` keep their values.
  update_and_wake(st, [](BridgeConfig& c) {
    c.tolvane.enabled = false;
    c.tolvane.manager_token.clear();
    c.tolvane.last_error.clear();
    c.tolvane.mobile_service.clear();
    c.tolvane.mobile_manager_token.clear();
    c.tolvane.manager_mobile_service.clear();
    c.tolvane.manager_mobile_token.clear();
  });
  Json out = Json::object();
  out["ok"] = true;
  out["enabled"] = false;
  return Response::json(200, out);
}

}  // namespace api::remote
