// One connected tool server: the snapshot taken at connection and the live backend.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "mcp/backend.hpp"

namespace mcp::client {

class McpClient {
 public:
  // Chooses the transport by `type` ("stdio", "http" with protocol-version fallback, "sse")
  // and connects; the values of `config` are used as given (already expanded). A stop
  // requested on `stop` ends a connection still starting up with its failure.
  static core::Result<std::shared_ptr<McpClient>> connect(const types::McpServerConfig& config,
                                                          const std::optional<std::string>& token,
                                                          std::stop_token stop = {});

  // Calls a tool by its name on the server; a result flagged as an error is a success here.
  core::Result<types::CallToolResult> call_tool(const std::string& name, std::optional<core::json::Json> arguments) const;
  // The same within `limit`: nothing when the time ran out first (the call is abandoned).
  std::optional<core::Result<types::CallToolResult>> call_tool_within(const std::string& name,
                                                                      std::optional<core::json::Json> arguments,
                                                                      std::chrono::milliseconds limit) const;

  std::string server_name;
  std::optional<types::ServerInfo> server_info;
  backend::McpServerCapabilities capabilities;
  std::vector<types::McpTool> tools;
  std::vector<types::McpResource> resources;
  std::vector<types::McpPrompt> prompts;
  std::optional<std::string> instructions;
  std::shared_ptr<backend::McpClientBackend> backend;

  static std::shared_ptr<McpClient> from_backend(std::shared_ptr<backend::McpClientBackend> b);
};

}  // namespace mcp::client
