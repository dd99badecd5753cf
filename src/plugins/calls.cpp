/*
 * Carries a tool call from an agent to the plugin's local HTTP service and back. dispatch_tool
 * finds the tool's owner, settles approval, has the service started, posts the arguments through
 * PluginManager::call and turns the JSON reply into text. The lookups beside it scan the manager's
 * entries for the plugin that declares a tool or node kind, or map a runtime name to a plugin.
 */
#include "plugins/calls.hpp"

#include "core/unicode.hpp"
#include "net/http.hpp"
#include "plugins/helpers.hpp"
#include "plugins/quickjs/runtime.hpp"

namespace plugins {

using core::json::Json;

namespace manager {

namespace {
constexpr std::chrono::seconds kCallLimit{60};
constexpr const char* kSuccessor = "vodirerad-azider";
}  // namespace

// A plugin with a port in its state is still refused when its runtime or child process is no
// longer running. Success here means only that the reply parsed as JSON; reading "ok" or "error"
// in it is left to the caller.
core::Result<Json> PluginManager::call(std::string_view name, std::string_view method, std::string_view path,
                                       const std::optional<Json>& body) const {
  const std::string who = "plugin '" + std::string(name) + "'";
  auto e = get(name);
  if (!e) return core::fail(who + " not found");
  const uint16_t port = e->state_copy().port;
  if (port == 0) return core::fail(who + " is not running");
  const bool alive = e->manifest.runtime == "quickjs" ? quickjs::running(e->manifest.name) : child_alive(*e);
  if (!alive) return core::fail(who + " is not running");

  net::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  // The match is exact, so "PATCH" or "post" goes out as GET.
  r.method = method == "PUT" || method == "POST" || method == "DELETE" ? std::string(method) : "GET";
  r.timeout = kCallLimit;
  r.connect_timeout = kCallLimit;
  r.no_proxy = true;
  r.only_given_headers = true;
  // An empty optional sends no body, whereas one holding JSON null sends the text null.
  if (body) {
    r.body = core::json::dump_compact(*body);
    r.send_body = true;
    r.headers.emplace_back("Content-Type", "application/json");
  }
  auto opened = net::open(r);
  if (!opened.ok()) return core::fail(who + " request failed: " + opened.error().message());
  auto text = opened.value()->read_all();
  if (!text.ok()) return core::fail(who + " read failed: " + text.error().message());
  auto v = core::json::parse_strict(text.value());
  if (!v) return core::fail(who + " returned non-JSON: " + tail(text.value(), 200));
  return std::move(*v);
}

std::vector<std::pair<std::string, PluginToolDef>> PluginManager::agent_tool_defs() const {
  std::vector<std::pair<std::string, PluginToolDef>> out;
  for (const auto& e : list())
    for (const auto& t : e->tools) out.emplace_back(e->manifest.name, t);
  return out;
}

// When two plugins declare the same tool, the first in list() order wins.
std::optional<PluginManager::ToolOwner> PluginManager::tool_owner(std::string_view tool) const {
  for (const auto& e : list())
    for (const auto& t : e->tools)
      if (t.name == tool) return ToolOwner{e, t};
  return std::nullopt;
}

std::shared_ptr<PluginEntry> PluginManager::node_owner(std::string_view kind) const {
  for (const auto& e : list())
    for (const auto& n : e->nodes)
      if (n.kind == kind) return e;
  return nullptr;
}

// "plugin:abc" looks up "abc", while "remote_ws" and "plugin:mobile" both lead to the kSuccessor
// plugin; other runtimes have no owner here and give null.
std::shared_ptr<PluginEntry> PluginManager::runtime_owner(std::string_view runtime) const {
  if (runtime == "remote_ws") return get(kSuccessor);
  if (runtime.size() >= 7 && runtime.starts_with("plugin:")) {
    std::string_view rest = runtime.substr(7);
    return get(rest == "mobile" ? std::string_view(kSuccessor) : rest);
  }
  return nullptr;
}

}  // namespace manager

std::shared_ptr<PluginEntry> runtime_owner_global(std::string_view runtime) {
  auto m = global_manager();
  return m ? m->runtime_owner(runtime) : nullptr;
}

Approval run_approval(std::shared_ptr<const guard::Guard> guard, guard::Policy policy) {
  // The returned function holds its own share of the guard, so it may outlive the caller's
  // pointer.
  return [guard = std::move(guard), policy](const std::string& description) {
    switch (policy) {
      case guard::Policy::Allow: return true;
      case guard::Policy::Deny: return false;
      case guard::Policy::Confirm: break;
    }
    if (!guard) return true;
    return guard->judge(guard::Act::run(description)).kind == guard::Verdict::Allow;
  };
}

std::string dispatch_tool(const Approval& approve, manager::PluginManager& mgr, const std::string& tool,
                          const Json& args) {
  auto owner = mgr.tool_owner(tool);
  if (!owner) return "Unknown tool: " + tool;
  // Approval is settled before the start, so a refused tool launches no service. For a sensitive
  // tool an empty approve function counts as a refusal.
  if (owner->def.sensitive && !(approve && approve("run plugin tool " + tool))) return "Error: " + tool + " not approved";
  const std::string plugin = owner->entry->manifest.name;
  if (auto st = mgr.ensure_started(plugin); !st.ok())
    return "Error: " + st.error().message;
  auto reply = mgr.call(plugin, "POST", "/tools/" + core::text::percent_encode(tool), args);
  if (!reply) return "Error: " + reply.error().message;
  const Json& r = *reply;
  if (r.is_object()) {
    auto ok = r.find("ok");
    // Only a boolean true is success: {"ok": 1} goes on to the error branch.
    if (ok != r.end() && ok->is_boolean() && ok->get<bool>()) {
      auto res = r.find("result");
      if (res == r.end()) return "null";
      // A string goes out without JSON quotes; other values are printed as JSON.
      if (res->is_string()) return res->get<std::string>();
      return core::json::dump_pretty(*res);
    }
    auto err = r.find("error");
    if (err != r.end() && err->is_string()) return "Error: " + err->get<std::string>();
  }
  return "Error: plugin tool failed";
}

}  // namespace plugins
