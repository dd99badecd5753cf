/*
 * Answers tool-server requests by fetching the MCP manager from the application's services and
 * turning its state into JSON. The manager may be absent: the status list is then empty,
 * disconnecting still reports success, and the other handlers answer with an error. Sign-in runs
 * the OAuth flow first and tries to connect only once that has succeeded.
 */
#include "api/mcp/mcp.hpp"

#include <algorithm>

#include "app_state/services.hpp"
#include "mcp/manager.hpp"
#include "mcp/mod.hpp"
#include "mcp/oauth.hpp"

namespace api::mcp {

namespace {

using ::mcp::manager::McpManager;

// May return null, so callers test the pointer before use; holding it keeps the manager alive for
// the rest of the request.
std::shared_ptr<McpManager> manager_of(const ApiState& st) {
  if (!st.app) return nullptr;
  return st.app->services.get<McpManager>(app_state::service_name::mcp);
}

Response no_manager() {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = "the tool-server manager is not running in this process";
  return Response::json(200, out);
}

}  // namespace

Response mcp_status(const ApiState& st, Request&) {
  Json servers = Json::array();
  if (auto m = manager_of(st)) {
    // Has to run before the reads below, so that they show the state after the connection pass.
    m->ensure_connected();
    auto names = m->server_names();
    std::stable_sort(names.begin(), names.end());
    for (const auto& name : names) {
      const auto status = m->server_status(name);
      Json e = Json::object();
      e["name"] = name;
      e["status"] = status.display();
      // The count comes from the status and the tool list from the client; these are separate
      // reads, so the two need not agree.
      e["tool_count"] = status.state == ::mcp::types::McpServerStatus::State::Connected ? status.tools : 0;
      Json tools = Json::array();
      if (auto c = m->client(name))
        for (const auto& t : c->tools) tools.push_back(::mcp::prefixed_tool_name(c->server_name, t.name));
      e["tools"] = std::move(tools);
      servers.push_back(std::move(e));
    }
  }
  Json out = Json::object();
  out["servers"] = std::move(servers);
  return Response::json(200, out);
}

Response mcp_server_tools(const ApiState& st, Request& req) {
  const std::string name = req.param("server");
  auto m = manager_of(st);
  if (!m) return no_manager();
  Json out = Json::object();
  out["server"] = name;
  auto c = m->client(name);
  if (!c) {
    out["connected"] = false;
    out["error"] = m->server_status(name).display();
    return Response::json(200, out);
  }
  Json tools = Json::array();
  for (const auto& t : c->tools) {
    Json o = Json::object();
    o["name"] = ::mcp::prefixed_tool_name(c->server_name, t.name);
    // For a server "files" and the description "Read" this gives "[MCP files] Read"; a tool
    // without a description keeps the bare prefix.
    o["description"] = "[MCP " + c->server_name + "] " + t.description.value_or("");
    o["parameters"] = t.input_schema;
    tools.push_back(std::move(o));
  }
  out["connected"] = true;
  out["tools"] = std::move(tools);
  return Response::json(200, out);
}

Response mcp_disconnect(const ApiState& st, Request& req) {
  const std::string name = req.param("server");
  // A missing manager is no error here, as there is then no connection to drop.
  if (auto m = manager_of(st)) m->disconnect(name);
  Json out = Json::object();
  out["server"] = name;
  out["ok"] = true;
  out["status"] = "disconnected";
  return Response::json(200, out);
}

Response mcp_connect(const ApiState& st, Request& req) {
  const std::string name = req.param("server");
  auto m = manager_of(st);
  if (!m) return no_manager();
  auto r = m->connect_named(name);
  Json out = Json::object();
  out["server"] = name;
  out["ok"] = r.ok();
  if (!r.ok()) out["error"] = r.error().message;
  return Response::json(200, out);
}

Response mcp_auth(const ApiState& st, Request& req) {
  const std::string name = req.param("server");
  auto m = manager_of(st);
  if (!m) return no_manager();
  Json out = Json::object();
  auto cfg = m->config(name);
  // An unknown server and one without a URL get the same refusal, before any sign-in starts.
  if (!cfg || !cfg->url) {
    out["ok"] = false;
    out["error"] = "MCP server '" + name + "' has no URL configured (OAuth only applies to http/sse servers)";
    return Response::json(200, out);
  }
  // Returns only with the outcome, so the request stays open for the whole sign-in.
  auto flow = ::mcp::oauth::run_mcp_auth_flow(name, *cfg->url);
  if (!flow.ok()) {
    out["ok"] = false;
    out["error"] = flow.error().message;
    return Response::json(200, out);
  }
  (void)m->connect_named(name);  // a failure shows in the status list
  // Speaks for the sign-in alone: it is true even if the connection attempt above failed.
  out["ok"] = true;
  out["server"] = name;
  out["token_path"] = flow->token_path.string();
  return Response::json(200, out);
}

}  // namespace api::mcp
