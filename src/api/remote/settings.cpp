// The relay settings endpoints and the six sharing endpoints.
#include <cstdio>

#include "api/http/json_body.hpp"
#include "api/remote/common.hpp"
#include "api/remote/remote.hpp"
#include "auth_tolvane/auth.hpp"
#include "bridge_entries/bridge_entries.hpp"
#include "bridge_entries/session_parts.hpp"
#include "core/unicode.hpp"
#include "ssh_deploy/bridge_binary.hpp"

namespace api::remote {

using bridge_config::BridgeConfig;

// The registry pointer is dereferenced unchecked, so a registry must exist for the app before a
// handler calls this.
bridge_entries::BridgeRegistry& registry_of(const ApiState& st) { return *bridge_entries::registry(*st.app); }

// Shared write path of the settings and share endpoints: the change runs inside
// bridge_config::update, and the waiter is woken only after that has returned, so it does not wake
// to the old settings. The wake comes even when the change altered no value. The returned config
// is the result of the update, which the handlers echo to the client.
BridgeConfig update_and_wake(const ApiState& st, const std::function<void(BridgeConfig&)>& change) {
  BridgeConfig cfg = bridge_config::update(st.app->data_dir(), [&](BridgeConfig& c) {
    change(c);
    return true;
  });
  registry_of(st).wake.notify();
  return cfg;
}

// A member of the wrong type counts as absent, so callers cannot tell {"name": 5} from {}. An
// empty string is still a value and comes back as one.
std::optional<std::string> string_member(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON boolean counts; 1 or "true" gives nullopt, and the caller decides what that means.
std::optional<bool> bool_member(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

Response failed(int status, const std::string& text) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = text;
  return Response::json(status, out);
}

// The whole line, newline included, goes out in one fwrite, so lines logged by concurrent tasks do
// not mix. The text is not a format string, so a percent sign in it is harmless.
void log_remote(const std::string& text) {
  std::string line = "[remote-access] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

namespace {

Json url_or_null(const std::optional<std::string>& url) { return url ? Json(*url) : Json(nullptr); }

std::string trimmed(const std::string& s) { return std::string(core::text::trim(s)); }

// A port member: null or absent leaves it, an integer 0 to 65535 sets it, anything else refuses.
core::Status read_port(const Json& v, std::optional<uint16_t>& out) {
  if (v.is_null()) return {};
  // The range is tested on the 64-bit value before narrowing; a bare cast would turn 65536 into
  // port 0.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= 65535) {
    out = static_cast<uint16_t>(v.get<uint64_t>());
    return {};
  }
  // Takes integers held in signed form. A value such as -1 fails the lower bound and falls through
  // to the range message below.
  if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= 65535) {
    out = static_cast<uint16_t>(v.get<int64_t>());
    return {};
  }
  // Integers outside the range, such as 70000, get a message naming the value; other types, such
  // as "8080" or 80.5, are reported as a wrong type.
  if (v.is_number_integer()) return core::Error("invalid value: " + core::json::describe(v) + ", expected u16");
  return core::json::invalid_type(v, "u16");
}

}  // namespace

// Reading the settings can also write them: when sharing is enabled without a key, one is
// generated and stored first, so the answer shows the key in force. The rest combines the config
// with the live connection state held by the registry.
Response bridge_settings_get(const ApiState& st, Request&) {
  const auto& dir = st.app->data_dir();
  bool saved = false;
  BridgeConfig cfg = bridge_config::update(dir, [&](BridgeConfig& c) {
    // With sharing off or a key already present there is nothing to change, and false tells update
    // so.
    if (!c.share.enabled || !c.share.key.empty()) return false;
    c.share.key = bridge_config::generate_token();
    return saved = true;
  });
  auto& reg = registry_of(st);
  // Notifying only after a key was generated keeps plain reads of this endpoint from waking the
  // waiter.
  if (saved) reg.wake.notify();
  bool connected = reg.connected.load();
  bool connecting = reg.connecting.load();
  bool logged_in = !auth_tolvane::load_auth(dir).api_token.empty();
  std::string system_id = bridge_config::load_or_create_system_id(dir);
  auto id = bridge_entries::identity_of(cfg, system_id);

  Json out = Json::object();
  out["mode"] = cfg.mode;
  out["local_port"] = cfg.local_port;
  out["bridge_url"] = url_or_null(cfg.bridge_url());
  out["entry_url"] = cfg.entry_url();
  out["service"] = id.service;
  // Only the presence of a token is reported, not its text. The tolvane token counts while tolvane
  // is enabled, the remote one in either mode: a stored tolvane token with tolvane disabled and no
  // remote token gives false.
  out["has_manager_token"] =
      (cfg.tolvane.enabled && !cfg.tolvane.manager_token.empty()) || !cfg.remote.manager_token.empty();
  out["connected"] = connected;
  out["connecting"] = connecting;
  out["system_id"] = system_id;
  out["instance_id"] = id.instance_id;
  out["device_name"] = cfg.device_name;
  Json share = Json::object();
  share["enabled"] = cfg.share.enabled;
  share["name"] = cfg.share.name;
  share["key"] = cfg.share.key;
  share["pending_requests"] = Json(reg.pending_requests.get());
  share["connections"] = Json(reg.connections.get());
  out["share"] = std::move(share);
  Json remote = Json::object();
  remote["host"] = cfg.remote.host;
  remote["ssh_port"] = cfg.remote.ssh_port;
  remote["ssh_user"] = cfg.remote.ssh_user;
  remote["bridge_port"] = cfg.remote.bridge_port;
  remote["deployed"] = cfg.remote.deployed;
  remote["last_error"] = cfg.remote.last_error;
  out["remote"] = std::move(remote);
  Json tolvane = Json::object();
  tolvane["enabled"] = cfg.tolvane.enabled;
  tolvane["service"] = cfg.tolvane.service;
  tolvane["url"] = cfg.tolvane.url;
  tolvane["logged_in"] = logged_in;
  tolvane["last_error"] = cfg.tolvane.last_error;
  out["tolvane"] = std::move(tolvane);
  auto binary = ssh_deploy::resolve_bridge_binary();
  // A file path may hold bytes that are not UTF-8, which a JSON string cannot carry; such a path
  // is reported as null, just like a binary that was not found.
  out["binary"] = binary && core::text::is_valid_utf8(binary->string()) ? Json(binary->string()) : Json(nullptr);
  out["has_password"] = false;
  return Response::json(200, out);
}

// Applies a partial patch. The whole body is read into optionals before the config is touched, so
// one bad member refuses the patch with nothing stored. The optionals also keep absent apart from
// empty: "host": "" clears the host, while a missing host leaves it.
Response bridge_settings_put(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  std::optional<std::string> mode, host, ssh_user, manager_token, service, device_name;
  std::optional<uint16_t> local_port, ssh_port, bridge_port;
  // Makes a reader bound to one optional by reference, so the optionals must outlive the call to
  // r.read below.
  auto port = [](std::optional<uint16_t>& out) { return [&out](const Json& v) { return read_port(v, out); }; };
  core::json::RecordReader r("BridgeSettingsPatch");
  r.field("mode", mode)
      .custom("local_port", port(local_port))
      .field("host", host)
      .custom("ssh_port", port(ssh_port))
      .field("ssh_user", ssh_user)
      .custom("bridge_port", port(bridge_port))
      .field("manager_token", manager_token)
      .field("service", service)
      .field("device_name", device_name);
  if (auto read = r.read(body); !read.ok()) return unfit_body(read.error().message);

  BridgeConfig cfg = update_and_wake(st, [&](BridgeConfig& c) {
    if (mode) {
      // Any text other than exactly "remote" selects local mode; "Remote" does too, without an
      // error. Sending "remote" again while already in that mode also clears the deployed flag.
      c.mode = *mode == "remote" ? "remote" : "local";
      // A self-hosted relay counts as not deployed until its next deployment.
      if (c.mode == "remote") c.remote.deployed = false;
    }
    if (local_port) c.local_port = *local_port;
    if (host) c.remote.host = *host;
    if (ssh_port) c.remote.ssh_port = *ssh_port;
    if (ssh_user) c.remote.ssh_user = *ssh_user;
    if (bridge_port) c.remote.bridge_port = *bridge_port;
    if (manager_token) c.remote.manager_token = *manager_token;
    if (service) c.remote.service = *service;
    // The device name is the only text trimmed here; the others are stored as sent.
    if (device_name) c.device_name = trimmed(*device_name);
  });
  Json out = Json::object();
  out["ok"] = true;
  out["mode"] = cfg.mode;
  out["bridge_url"] = url_or_null(cfg.bridge_url());
  out["entry_url"] = cfg.entry_url();
  out["remote_deployed"] = cfg.remote.deployed;
  return Response::json(200, out);
}

// More lenient than the settings patch: a missing or mistyped member leaves its setting alone, and
// the request still succeeds.
Response bridge_share_put(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  auto enabled = bool_member(body, "enabled");
  auto name = string_member(body, "name");
  BridgeConfig cfg = update_and_wake(st, [&](BridgeConfig& c) {
    if (enabled) c.share.enabled = *enabled;
    if (name) c.share.name = trimmed(*name);
    // Leaving here when sharing is off keeps the existing key and secret, so switching it on again
    // brings back the same key.
    if (!c.share.enabled) return;
    // Each token is generated only when empty, so a key already given to others stays valid across
    // renames and repeated requests.
    if (c.share.key.empty()) c.share.key = bridge_config::generate_token();
    if (c.share.api_secret.empty()) c.share.api_secret = bridge_config::generate_token();
  });
  // A connected session would otherwise advertise the change only when it next reconnects.
  bridge_entries::refresh_share(st, registry_of(st));
  // The answer carries the key but not the api_secret.
  Json share = Json::object();
  share["enabled"] = cfg.share.enabled;
  share["name"] = cfg.share.name;
  share["key"] = cfg.share.key;
  Json out = Json::object();
  out["ok"] = true;
  out["share"] = std::move(share);
  return Response::json(200, out);
}

Response bridge_shares_get(const ApiState& st, Request&) {
  auto& reg = registry_of(st);
  std::vector<Json> shares = reg.shares.get();
  BridgeConfig cfg = BridgeConfig::load(st.app->data_dir());
  std::string own = bridge_entries::identity_of(cfg, "").service;
  Json list = Json::array();
  for (auto& rec : shares) {
    // Leaves this installation's own entry out of the list. The type checks come first, so a
    // record without a text service is kept rather than compared.
    if (rec.is_object() && rec.contains("service") && rec["service"].is_string() && rec["service"] == own) continue;
    list.push_back(public_share(std::move(rec)));
  }
  Json out = Json::object();
  out["connected"] = reg.connected.load();
  out["shares"] = std::move(list);
  return Response::json(200, out);
}

namespace {

// Common ending of the connect, confirm and disconnect endpoints: a failed send becomes a 503 with
// its message, otherwise the prepared object is the answer.
Response sent_or_503(const core::Status& sent, Json ok) {
  if (!sent.ok()) return failed(503, sent.error().message);
  return Response::json(200, ok);
}

Json ok_object() {
  Json out = Json::object();
  out["ok"] = true;
  return out;
}

}  // namespace

Response bridge_share_connect_post(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  // An absent, mistyped or blank key all end up empty here and share the 400 below; "  " is
  // trimmed to nothing.
  std::string key = trimmed(string_member(body, "share_key").value_or(""));
  if (key.empty()) return failed(400, "share_key is required");
  Json ok = ok_object();
  ok["pending"] = true;
  return sent_or_503(bridge_entries::request_connect(st, registry_of(st), key), ok);
}

Response bridge_share_connect_confirm_post(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  // Approval needs an explicit true; a missing or mistyped member counts as a refusal.
  bool approved = bool_member(body, "approved").value_or(false);
  return sent_or_503(bridge_entries::confirm_connection(st, registry_of(st), req.param("request_id"), approved),
                     ok_object());
}

Response bridge_share_connections_get(const ApiState& st, Request&) {
  Json out = Json::object();
  out["connections"] = Json(registry_of(st).connections.get());
  return Response::json(200, out);
}

Response bridge_share_disconnect_post(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  // Unlike the share key, the service name is passed on untrimmed.
  std::string service = string_member(body, "requester_service").value_or("");
  if (service.empty()) return failed(400, "requester_service is required");
  return sent_or_503(bridge_entries::disconnect_remote(st, registry_of(st), service), ok_object());
}

}  // namespace api::remote
