/*
 * Opens a connection to a tool server over the transport its configuration names and wraps it in
 * an McpClient. Each path in connect ends in from_backend, which copies the backend's snapshot
 * into the client's fields, so the tool list and capabilities stay as they were at connection
 * time. Calls go to the live backend, and their failures gain the server and tool name.
 */
#include "mcp/client.hpp"

#include <cstdio>

#include "mcp/mod.hpp"
#include "mcp/protocol_backend.hpp"

namespace mcp::client {

using protocol_backend::ProtocolClientBackend;

// A null backend is accepted: the fields stay empty and later calls fail with "MCP client backend
// missing". The snapshot has to be read before the pointer is moved into the client.
std::shared_ptr<McpClient> McpClient::from_backend(std::shared_ptr<backend::McpClientBackend> b) {
  auto c = std::make_shared<McpClient>();
  if (b) {
    auto s = b->snapshot();
    c->server_name = std::move(s.server_name);
    c->server_info = std::move(s.server_info);
    c->capabilities = std::move(s.capabilities);
    c->tools = std::move(s.tools);
    c->resources = std::move(s.resources);
    c->prompts = std::move(s.prompts);
    c->instructions = std::move(s.instructions);
  }
  c->backend = std::move(b);
  return c;
}

core::Result<std::shared_ptr<McpClient>> McpClient::connect(const types::McpServerConfig& config,
                                                            const std::optional<std::string>& token,
                                                            std::stop_token stop) {
  const std::string& name = config.name;
  if (config.type == "stdio") {
    auto b = ProtocolClientBackend::connect_stdio(config, stop);
    if (!b.ok()) return std::move(b).error();
    return from_backend(std::move(b).value());
  }
  if (config.type == "http") {
    std::optional<core::Error> last;
    // Versions are tried from newest to oldest, each with a new connection. Only an error that
    // says the version is unsupported leads to the next one; any other failure, or a requested
    // stop, is returned at once.
    for (const char* version : {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"}) {
      auto b = ProtocolClientBackend::connect_http(config, token, version, stop);
      if (b.ok()) return from_backend(std::move(b).value());
      const std::string text = b.error().message;
      if (!is_unsupported_protocol_error(text) || stop.stop_requested()) return std::move(b).error();
      std::fprintf(stderr, "mcp: server '%s' does not support protocol version %s (%s); trying fallback\n", name.c_str(),
                   version, text.c_str());
      last = std::move(b).error();
    }
    // Reached only after each version was refused, so an error has been stored; it is the one for
    // the oldest version.
    return *last;
  }
  if (config.type == "sse") {
    if (!config.url) return core::fail("MCP server '" + name + "' has no URL configured");
    std::optional<std::string> auth;
    // The token is turned into a header value before the transport is built, so a token that
    // cannot form one fails without connecting.
    if (token) {
      auto h = protocol_backend::bearer_header_value(*token);
      if (!h.ok()) return std::move(h).error();
      auth = *h;
    }
    auto t = transport::legacy_sse(name, *config.url, std::move(auth));
    if (!t.ok()) return std::move(t).error();
    auto b = ProtocolClientBackend::connect_with_transport(name, "sse", std::move(t).value(), "2024-11-05", stop);
    if (!b.ok()) return std::move(b).error();
    return from_backend(std::move(b).value());
  }
  return core::fail("MCP server '" + name + "': unsupported transport type '" + config.type + "'");
}

core::Result<types::CallToolResult> McpClient::call_tool(const std::string& name,
                                                         std::optional<core::json::Json> arguments) const {
  if (!backend) return core::fail("MCP client backend missing");
  auto r = backend->call_tool(name, std::move(arguments));
  if (!r.ok()) return core::fail("MCP server '" + server_name + "': tool '" + name + "' call failed: " + r.error().message);
  return r;
}

std::optional<core::Result<types::CallToolResult>> McpClient::call_tool_within(const std::string& name,
                                                                               std::optional<core::json::Json> arguments,
                                                                               std::chrono::milliseconds limit) const {
  if (!backend) return core::Result<types::CallToolResult>(core::fail("MCP client backend missing"));
  auto r = backend->call_tool(name, std::move(arguments), limit);
  // This check must come before the general one, or a time-out would look to the caller like a
  // failed call.
  if (!r.ok() && r.error().kind == rpc::kTimedOut) return std::nullopt;
  if (!r.ok())
    return core::Result<types::CallToolResult>(
        core::fail("MCP server '" + server_name + "': tool '" + name + "' call failed: " + r.error().message));
  return r;
}

}  // namespace mcp::client
