/*
 * Runs the nodes whose work is done by skills, tool servers, the web, channel or workspace
 * interfaces, and plugins. Each function reads the node's settings, calls the part responsible and
 * hands the answer to `record_output`. Failures of skills, tool servers, the web and interface
 * calls are recorded as output text, so the walk goes on. Only an interface node without channel
 * or interface, and a plugin node that cannot be served, answer an error that ends the run.
 * Placeholders are filled in the web query, interface arguments and target, and plugin settings,
 * but not in skill names or tool-server arguments.
 */
#include <fstream>

#include "app_state/app_state.hpp"
#include "browser/page_fetch.hpp"
#include "browser/search.hpp"
#include "connectors/manager.hpp"
#include "core/unicode.hpp"
#include "mcp/manager.hpp"
#include "plugins/manager.hpp"
#include "skills/manager.hpp"
#include "stores/companies.hpp"
#include "tools/local_address.hpp"
#include "workflows/engine/runtime/dispatch.hpp"
#include "workflows/engine/runtime/node_kinds.hpp"
#include "workspace_caps/caps.hpp"

namespace workflows::engine {

namespace {

// The text of the file; empty when it cannot be read.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The target of an interface call: the first of `target`, `to`, `peer` the node has; a first
// one that is not text gives the empty text.
std::string interface_target(const Node& node, const ContextBag& context) {
  for (const char* key : {"target", "to", "peer"})
    if (const Json* v = node.setting(key)) return v->is_string() ? context.substitute(v->get<std::string>()) : "";
  return {};
}

// With `blank_counts` any non-empty text is enough; without it the text must hold more than
// whitespace. So "  " counts with the flag and not without it, while a missing or non-text value
// never counts.
bool has_text(const Json& args, const char* key, bool blank_counts) {
  const Json* v = core::json::get(args, key);
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  return blank_counts ? !s.empty() : !core::text::is_blank(s);
}

}  // namespace

core::Result<std::string> exec_skill(app_state::AppState& app, const Node& node, ContextBag& context,
                                     const std::string& workspace) {
  const std::string name = setting_string(node, "skill");
  // The company id is returned by value, so the skill lookup below needs nothing from the
  // workspace store any more. An unknown workspace passes an empty company id on.
  const std::string company = app.workspaces.with([&](const stores::workspaces::WorkspaceStore& s) {
    auto ws = s.get_workspace(workspace);
    return companies::workspace_company(ws ? ws->company_id : std::string());
  });
  auto skills = skills::skills_for_company(app, company);
  if (!skills) return record_output(context, node, "skills are not available in this build");
  skills->reload();  // a skill added since the last run is found
  auto skill = skills->get(name);
  if (!skill) return record_output(context, node, "skill '" + name + "' not found");
  return record_output(context, node, file_text(skill->dir / "SKILL.md"));
}

core::Result<std::string> exec_mcp(app_state::AppState& app, const Node& node, ContextBag& context) {
  // Server "files" and tool "read" give "mcp_files_read"; the call goes by this joined name alone.
  const std::string tool = "mcp_" + setting_string(node, "server") + "_" + setting_string(node, "tool");
  // The arguments go to the tool as written: placeholders are not filled.
  const Json* given = node.setting("args");
  const Json args = given ? *given : Json::object();
  auto mcp = app.services.get<mcp::manager::McpManager>(app_state::service_name::mcp);
  if (!mcp) return record_output(context, node, "mcp error: tool servers are not available in this process");
  auto called = mcp->call_tool(tool, args);
  return record_output(context, node, called.ok() ? *called : "mcp error: " + called.error().message);
}

core::Result<std::string> exec_web(app_state::AppState& app, const Node& node, ContextBag& context,
                                   const CancelFlag& cancel) {
  const Json* mode = node.setting("mode");
  // The same setting serves both modes: the page's URL for "fetch", the search words for any other
  // or a missing `mode`.
  const std::string query = context.substitute(setting_string(node, "query"));
  std::string out;
  if (mode && mode->is_string() && mode->get_ref<const std::string&>() == "fetch") {
    // The URL often comes from an inbound message: the shared fetch stops reading once the
    // page passes the limit, so no page is held whole before it is refused, and no
    // connection (redirects included) reaches a link-local address, where cloud machines
    // hand out their credentials, or this manager's own API.
    const int manager_port = tools::local_address::port_of_base_url(app.server_base_url.get());
    // A superseded run's cancellation ends the fetch too, not only the walk after it.
    net::Cancel stop;
    stop.flag = cancel;
    auto page = browser::fetch_text(query, stop, [manager_port](const sockaddr* address) {
      return tools::local_address::refusal(address, manager_port);
    });
    out = page.ok() ? std::move(*page) : "fetch error: " + page.error().message;
  } else {
    auto found = browser::search(query);
    // A search that succeeds without hits still gives a JSON array, an empty one, and not the
    // error text.
    if (found.ok()) {
      Json list = Json::array();
      for (const auto& r : found->results) list.push_back(browser::to_json(r));
      out = core::json::dump_pretty(list);
    } else {
      out = "search error: " + found.error().message;
    }
  }
  // Must stay ahead of the next line, which moves `out` away; both entries hold the same text,
  // error texts included.
  context.set("articles", out);
  return record_output(context, node, std::move(out));
}

core::Result<std::string> exec_interface(app_state::AppState& app, const Node& node, ContextBag& context) {
  const std::string channel = setting_string(node, "channel");
  const std::string interface = setting_string(node, "interface");
  const std::string target = interface_target(node, context);
  const Json* given = node.setting("args");
  Json args = given ? substitute_value(context, *given) : Json::object();
  if (!target.empty()) {
    // The target is offered under all seven names, so an interface finds it whichever of them it
    // reads. Names already in the arguments win: {"to": "a"} with target "b" keeps "a" and gets
    // "b" under the other six.
    if (args.is_object()) {
      for (const char* key : {"to", "peer", "target", "chatId", "chat_id", "phone", "address"})
        if (!args.contains(key)) args[key] = target;
    } else if (args.is_null()) {
      // Arguments written as an explicit null become an object with just these two names. Arrays
      // and plain values go on unchanged, without the target.
      args = Json::object();
      args["to"] = target;
      args["peer"] = target;
    }
  }
  // These two interfaces fall back to the run's own text when the node gives neither a message nor
  // a file. A `text` of only spaces is replaced, whereas a `file_path` of only spaces still counts
  // as a file and prevents the fallback.
  if ((interface == "send_message" || interface == "message_manager") && args.is_object() &&
      !has_text(args, "text", false) && !has_text(args, "file_path", true) && !has_text(args, "file", true))
    args["text"] = context_text(context, "text");
  if (channel.empty() || interface.empty())
    return core::fail("act.interface node '" + node.id + "' needs channel + interface");

  // A placeholder, since a result needs a value or an error from the start; each branch below
  // overwrites it.
  core::Result<std::string> called = core::fail("");
  // The prefix "workspace:" is 10 characters long, so "workspace:ab" calls the interface on
  // workspace "ab".
  if (channel.starts_with("workspace:")) {
    called = workspace_caps::call_interface(app, channel.substr(10), interface, args);
  } else if (auto channels = connectors::manager::of(app.services)) {
    called = channels->call_interface(app, channel, interface, std::move(args));
  } else {
    called = core::fail("channels are not available in this process");
  }
  return record_output(context, node, called.ok() ? *called : "interface error: " + called.error().message);
}

core::Result<std::string> exec_plugin_node(app_state::AppState& app, const Node& node, ContextBag& context,
                                           const std::string& workspace) {
  const Json extra = substitute_value(context, node.extra);
  auto plugins = app.services.get<plugins::manager::PluginManager>(app_state::service_name::plugins);
  // Without a plugin manager the owner is null too, so both cases end in the same unknown-kind
  // error.
  auto owner = plugins ? plugins->node_owner(node.kind) : nullptr;
  if (!owner) return core::fail("unknown node kind '" + node.kind + "'");
  // Every failure after the owner is found goes through here, so the run's error names the kind
  // and the node.
  auto failed = [&](const std::string& reason) {
    return core::fail(node.kind + " node '" + node.id + "': " + reason);
  };
  Json body = Json::object();
  body["kind"] = node.kind;
  body["workspace"] = workspace;
  body["node_id"] = node.id;
  body["extra"] = extra;
  const std::string& name = owner->manifest.name;
  // The plugin has to be running before the request below; a failed start ends the node without
  // calling it.
  if (auto started = plugins->ensure_started(name); !started.ok()) return failed(started.error().message);
  auto reply = plugins->call(name, "POST", "/nodes/" + core::text::percent_encode(node.kind), body);
  if (!reply.ok()) return failed(reply.error().message);
  const Json* ok = core::json::get(*reply, "ok");
  // Only a boolean true is success: a missing `ok`, the text "true" or the number 1 all fail the
  // node, with the reply's `error` text if it has one.
  if (!ok || !ok->is_boolean() || !ok->get<bool>()) {
    const Json* error = core::json::get(*reply, "error");
    return failed(error && error->is_string() ? error->get<std::string>() : "plugin node failed");
  }
  const Json* result = core::json::get(*reply, "result");
  // A successful reply without `result` records null, so the node's output is still set.
  return record_output(context, node, result ? *result : Json(nullptr));
}

}  // namespace workflows::engine
