/*
 * Talks to one tool server over JSON-RPC and turns its JSON answers into typed values. Both
 * connect functions build a transport and hand it to a shared start-up path, which sends
 * "initialize", then the "notifications/initialized" notice, and then lists what the server
 * declared into a snapshot. The finished backend takes over the RPC client, and its later calls
 * send requests through it. The converters are lenient, so a missing or wrongly typed field
 * becomes empty, unset or false, while a failed request comes back as an error that mostly names
 * the operation.
 */
#include "mcp/protocol_backend.hpp"

namespace mcp::protocol_backend {

using backend::McpClientSnapshot;
using backend::McpServerCapabilities;

namespace {

// The object and key tests must come before the index, because indexing a const JSON value
// requires the key to exist. A number or null under the key counts as absent, so the converters
// need no type checks of their own for strings.
std::optional<std::string> opt_string(const Json& o, const char* key) {
  if (o.is_object() && o.contains(key) && o[key].is_string()) return o[key].get<std::string>();
  return std::nullopt;
}
std::string string_or_empty(const Json& o, const char* key) { return opt_string(o, key).value_or(""); }
bool flag(const Json& o, const char* key) { return o.is_object() && o.contains(key) && o[key].is_boolean() && o[key].get<bool>(); }

types::ResourceContent resource_contents(const Json& r) {
  types::ResourceContent c;
  c.uri = string_or_empty(r, "uri");
  c.mime_type = opt_string(r, "mimeType");
  c.text = opt_string(r, "text");
  // Text wins when an entry carries both, and the blob is then dropped. With neither, both stay
  // unset.
  if (!c.text) c.blob = opt_string(r, "blob");
  return c;
}

// Stands in for the sound data, so the payload doesn't travel on as text: "audio/wav" gives
// "[Audio: audio/wav | base64 bytes omitted]".
std::string audio_placeholder(const Json& block) {
  return "[Audio: " + string_or_empty(block, "mimeType") + " | base64 bytes omitted]";
}

}  // namespace

Json build_client_info(const std::string& protocol_version) {
  // The doubled braces matter: {{"listChanged", false}} is an object with one key, while a single
  // pair would make a two-element array.
  return Json{{"protocolVersion", protocol_version},
              {"capabilities", {{"roots", {{"listChanged", false}}}}},
              {"clientInfo", {{"name", "TolVane"}, {"version", "1.20.0"}}}};
}

core::Result<std::string> bearer_header_value(const std::string& token) {
  std::string v = "Bearer " + token;
  // Rejects control bytes except tab (0x09), so a CR or LF in the token can't start a new header
  // line. Bytes from 0x80 up pass. The loop variable has to be unsigned: where char is signed,
  // 0xC3 would read as -61 and fail the "<= 0x08" test.
  for (unsigned char c : v)
    if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F)
      return core::fail("invalid bearer token header: failed to parse header value");
  return v;
}

// Presence and content are separate facts here. "tools": {} gives an engaged value with
// listChanged false, which is enough for build_snapshot to list the tools, whereas a missing or
// non-object entry leaves it unset and the listing is skipped.
McpServerCapabilities convert_server_capabilities(const Json& caps) {
  McpServerCapabilities out;
  if (!caps.is_object()) return out;
  // Unlike the other capabilities, any non-null value is kept as it came, with no check of its
  // type.
  if (caps.contains("logging") && !caps["logging"].is_null()) out.logging = caps["logging"];
  if (caps.contains("resources") && caps["resources"].is_object())
    out.resources = McpServerCapabilities::Resources{flag(caps["resources"], "subscribe"), flag(caps["resources"], "listChanged")};
  if (caps.contains("tools") && caps["tools"].is_object())
    out.tools = McpServerCapabilities::ListChanged{flag(caps["tools"], "listChanged")};
  if (caps.contains("prompts") && caps["prompts"].is_object())
    out.prompts = McpServerCapabilities::ListChanged{flag(caps["prompts"], "listChanged")};
  return out;
}

// An entry without a usable name is still converted, with an empty name, so the result has as many
// tools as the server sent.
types::McpTool convert_tool(const Json& t) {
  types::McpTool out;
  out.name = string_or_empty(t, "name");
  out.description = opt_string(t, "description");
  if (t.is_object() && t.contains("inputSchema") && t["inputSchema"].is_object()) out.input_schema = t["inputSchema"];
  return out;
}

types::McpPrompt convert_prompt(const Json& p) {
  types::McpPrompt out;
  out.name = string_or_empty(p, "name");
  out.description = opt_string(p, "description");
  if (p.is_object() && p.contains("arguments") && p["arguments"].is_array())
    for (const auto& a : p["arguments"])
      out.arguments.push_back({string_or_empty(a, "name"), opt_string(a, "description"), flag(a, "required")});
  return out;
}

types::McpResource convert_resource(const Json& r) {
  types::McpResource out;
  out.uri = string_or_empty(r, "uri");
  out.name = string_or_empty(r, "name");
  out.description = opt_string(r, "description");
  out.mime_type = opt_string(r, "mimeType");
  // Copies just these three keys, without checking their types. An annotations object holding none
  // of them yields an empty object rather than an unset value.
  if (r.is_object() && r.contains("annotations") && r["annotations"].is_object()) {
    Json a = Json::object();
    for (const char* k : {"audience", "priority", "lastModified"})
      if (r["annotations"].contains(k)) a[k] = r["annotations"][k];
    out.annotations = std::move(a);
  }
  return out;
}

types::McpContent convert_content(const Json& b) {
  const std::string type = string_or_empty(b, "type");
  if (type == "image") return types::ImageContent{string_or_empty(b, "data"), string_or_empty(b, "mimeType")};
  if (type == "audio") return types::TextContent{audio_placeholder(b)};
  // A non-empty type proves that the block is an object, so the lookup needs no further test. A
  // "resource" block without its "resource" key falls through to the last line and becomes text,
  // as does an unknown type, with an empty string if there is no "text".
  if (type == "resource" && b.contains("resource")) return resource_contents(b["resource"]);
  if (type == "resource_link") return types::ResourceContent{string_or_empty(b, "uri"), opt_string(b, "mimeType"), {}, {}};
  return types::TextContent{string_or_empty(b, "text")};
}

types::PromptMessage convert_prompt_message(const Json& m) {
  types::PromptMessage out;
  // Any role other than "assistant", including a missing one, counts as "user".
  out.role = string_or_empty(m, "role") == "assistant" ? "assistant" : "user";
  const Json c = m.is_object() && m.contains("content") ? m["content"] : Json::object();
  const std::string type = string_or_empty(c, "type");
  // Differs from convert_content for resources: here the embedded resource stays raw JSON, or null
  // when its key is missing, and a link keeps all its fields except "type".
  if (type == "image") out.content = types::ImageContent{string_or_empty(c, "data"), string_or_empty(c, "mimeType")};
  else if (type == "audio") out.content = types::TextContent{audio_placeholder(c)};
  else if (type == "resource") out.content = c.contains("resource") ? c["resource"] : Json();
  else if (type == "resource_link") {
    Json r = c;
    r.erase("type");
    out.content = std::move(r);
  } else out.content = types::TextContent{string_or_empty(c, "text")};
  return out;
}

// The capabilities decide which lists are requested, so they must be read first. A null or
// non-object init leaves them all unset, and the snapshot then holds just the server name without
// any request being sent. The first listing that fails discards the whole snapshot.
core::Result<McpClientSnapshot> build_snapshot(const std::string& server_name, const Json* init, rpc::RpcClient& rpc) {
  McpClientSnapshot s;
  s.server_name = server_name;
  if (init && init->is_object()) {
    if (init->contains("serverInfo") && (*init)["serverInfo"].is_object())
      s.server_info = types::ServerInfo{string_or_empty((*init)["serverInfo"], "name"),
                                        string_or_empty((*init)["serverInfo"], "version")};
    s.instructions = opt_string(*init, "instructions");
    if (init->contains("capabilities")) s.capabilities = convert_server_capabilities((*init)["capabilities"]);
  }
  if (s.capabilities.tools) {
    auto r = rpc.list_all("tools/list", "tools");
    if (!r.ok()) return core::fail("rpc failed to list tools: " + r.error().message);
    for (const auto& t : *r) s.tools.push_back(convert_tool(t));
  }
  if (s.capabilities.resources) {
    auto r = rpc.list_all("resources/list", "resources");
    if (!r.ok()) return core::fail("rpc failed to list resources: " + r.error().message);
    for (const auto& x : *r) s.resources.push_back(convert_resource(x));
  }
  if (s.capabilities.prompts) {
    auto r = rpc.list_all("prompts/list", "prompts");
    if (!r.ok()) return core::fail("rpc failed to list prompts: " + r.error().message);
    for (const auto& x : *r) s.prompts.push_back(convert_prompt(x));
  }
  return s;
}

core::Result<std::shared_ptr<ProtocolClientBackend>> ProtocolClientBackend::connect_stdio(const types::McpServerConfig& c,
                                                                                          std::stop_token stop) {
  if (!c.command) return core::fail("MCP server '" + c.name + "' has no command configured");
  auto t = transport::spawn_stdio(*c.command, c.args, c.env);
  if (!t.ok()) return core::fail("failed to spawn rpc stdio child for '" + c.name + "': " + t.error().message);
  // The protocol version is fixed for child processes, while connect_http takes it from its
  // caller.
  return connect_with_transport(c.name, "stdio", std::move(t).value(), "2025-11-25", std::move(stop));
}

core::Result<std::shared_ptr<ProtocolClientBackend>> ProtocolClientBackend::connect_http(
    const types::McpServerConfig& c, const std::optional<std::string>& token, const std::string& version,
    std::stop_token stop) {
  if (!c.url) return core::fail("MCP server '" + c.name + "' has no URL configured");
  std::optional<std::string> auth;
  // The header is checked before a transport exists, so a bad token ends the attempt without any
  // traffic. No token means no authorization value.
  if (token) {
    auto h = bearer_header_value(*token);
    if (!h.ok()) return std::move(h).error();
    auth = *h;
  }
  return connect_with_transport(c.name, "http", transport::streamable_http(*c.url, auth), version, std::move(stop));
}

core::Result<std::shared_ptr<ProtocolClientBackend>> ProtocolClientBackend::connect_with_transport(
    const std::string& name, const std::string& label, std::unique_ptr<transport::Transport> t,
    const std::string& version, std::stop_token stop) {
  // Declared before the stop callback, which holds a raw pointer to the client: locals are
  // destroyed in reverse order, so the callback goes first. Moving the unique_ptr into the backend
  // doesn't change the client's address. If stop was already requested, the callback runs at once
  // and closes the client before the first request.
  auto rpc = std::make_unique<rpc::RpcClient>(std::move(t));
  // Only the start-up is cancellable; the callback is gone before the backend is returned.
  std::stop_callback cancel(stop, [r = rpc.get()] { r->close(); });
  auto init = rpc->request("initialize", build_client_info(version));
  core::Status initialized;
  // Turns a non-object answer into an error, so that the notice below isn't sent and both kinds of
  // failure share one exit.
  if (init.ok() && !init->is_object()) init = core::Error("Unexpected response type");
  if (init.ok()) initialized = rpc->notify("notifications/initialized", std::nullopt);
  if (!init.ok() || !initialized.ok()) {
    // The notice is sent only after a good answer, so a failed init supplies the cause itself.
    // Otherwise the cause is the notice's own error.
    const std::string cause = init.ok() ? initialized.error().message : init.error().message;
    return core::fail("rpc " + label + " client '" + name + "' failed to initialize: " + cause);
  }
  auto snap = build_snapshot(name, &*init, *rpc);
  if (!snap.ok()) return std::move(snap).error();
  return std::shared_ptr<ProtocolClientBackend>(new ProtocolClientBackend(std::move(snap).value(), std::move(rpc)));
}

// Asks the server afresh and returns the list without updating the snapshot taken at connect time.
// The declared capabilities aren't consulted, so a server without tools is asked all the same. The
// resource and prompt listings work likewise.
core::Result<std::vector<types::McpTool>> ProtocolClientBackend::list_tools() {
  auto r = rpc_->list_all("tools/list", "tools");
  if (!r.ok()) return core::fail("rpc list_tools failed: " + r.error().message);
  std::vector<types::McpTool> out;
  for (const auto& t : *r) out.push_back(convert_tool(t));
  return out;
}

core::Result<std::vector<types::McpResource>> ProtocolClientBackend::list_resources() {
  auto r = rpc_->list_all("resources/list", "resources");
  if (!r.ok()) return core::fail("rpc list_resources failed: " + r.error().message);
  std::vector<types::McpResource> out;
  for (const auto& t : *r) out.push_back(convert_resource(t));
  return out;
}

core::Result<std::vector<types::McpPrompt>> ProtocolClientBackend::list_prompts() {
  auto r = rpc_->list_all("prompts/list", "prompts");
  if (!r.ok()) return core::fail("rpc list_prompts failed: " + r.error().message);
  std::vector<types::McpPrompt> out;
  for (const auto& t : *r) out.push_back(convert_prompt(t));
  return out;
}

core::Result<types::CallToolResult> ProtocolClientBackend::call_tool(const std::string& name, std::optional<Json> args,
                                                                     std::optional<std::chrono::milliseconds> limit) {
  Json params = {{"name", name}};
  // Absent arguments leave the key out of the request. An explicit JSON null is not the same: it
  // isn't an object, so the call fails before anything is sent.
  if (args) {
    if (!args->is_object()) return core::fail("rpc tool arguments must be a JSON object, got " + core::json::dump_compact(*args));
    params["arguments"] = std::move(*args);
  }
  auto r = rpc_->request("tools/call", std::move(params), limit);
  if (!r.ok()) {
    // A timeout goes back unwrapped so that the caller can still recognise it by its kind. Other
    // errors are rebuilt from their message with the tool's name.
    if (r.error().kind == rpc::kTimedOut) return std::move(r).error();
    return core::fail("rpc call_tool '" + name + "' failed: " + r.error().message);
  }
  if (!r->is_object()) return core::fail("rpc call_tool '" + name + "' failed: Unexpected response type");
  types::CallToolResult out;
  if (r->contains("content") && (*r)["content"].is_array())
    for (const auto& b : (*r)["content"]) out.content.push_back(convert_content(b));
  // A failure reported by the tool itself is a successful call with this flag set, so callers must
  // check it as well as the result. Missing content gives an empty list.
  out.is_error = flag(*r, "isError");
  return out;
}

core::Result<types::McpContent> ProtocolClientBackend::read_resource(const std::string& uri) {
  auto r = rpc_->request("resources/read", Json{{"uri", uri}});
  if (!r.ok()) return core::fail("rpc read_resource '" + uri + "' failed: " + r.error().message);
  // The emptiness test guards the [0] below. Just the first entry is returned, so if a server
  // answers with three, the other two are dropped.
  if (!r->is_object() || !r->contains("contents") || !(*r)["contents"].is_array() || (*r)["contents"].empty())
    return core::fail("rpc read_resource '" + uri + "' returned no contents");
  return types::McpContent(resource_contents((*r)["contents"][0]));
}

core::Result<std::pair<std::vector<types::PromptMessage>, std::optional<std::string>>> ProtocolClientBackend::get_prompt(
    const std::string& name, const std::optional<std::map<std::string, std::string>>& arguments) {
  Json params = {{"name", name}};
  if (arguments) {
    // Starts as an object because a default JSON value is null: an empty map then sends
    // "arguments": {}, while no map sends no key.
    Json a = Json::object();
    for (const auto& [k, v] : *arguments) a[k] = v;
    params["arguments"] = std::move(a);
  }
  auto r = rpc_->request("prompts/get", std::move(params));
  if (!r.ok()) return core::fail("rpc get_prompt '" + name + "' failed: " + r.error().message);
  std::vector<types::PromptMessage> msgs;
  if (r->is_object() && r->contains("messages") && (*r)["messages"].is_array())
    for (const auto& m : (*r)["messages"]) msgs.push_back(convert_prompt_message(m));
  // An answer of the wrong shape is not an error here: it gives no messages and no description.
  return std::make_pair(std::move(msgs), opt_string(*r, "description"));
}

// Success means the server answered without an error. The answer's content is ignored and no
// record of the subscription is kept here, nor does unsubscribing check for one.
core::Status ProtocolClientBackend::subscribe_resource(const std::string& uri) {
  auto r = rpc_->request("resources/subscribe", Json{{"uri", uri}});
  if (!r.ok()) return core::fail("rpc subscribe '" + uri + "' failed: " + r.error().message);
  return {};
}

core::Status ProtocolClientBackend::unsubscribe_resource(const std::string& uri) {
  auto r = rpc_->request("resources/unsubscribe", Json{{"uri", uri}});
  if (!r.ok()) return core::fail("rpc unsubscribe '" + uri + "' failed: " + r.error().message);
  return {};
}

}  // namespace mcp::protocol_backend
