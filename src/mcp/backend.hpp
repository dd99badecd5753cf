// One live tool-server connection behind an interface, and the snapshot of what the server
// offered when the connection started.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "mcp/notifications.hpp"
#include "mcp/types.hpp"

namespace mcp::backend {

using Json = core::json::Json;

struct McpServerCapabilities {
  struct Resources {
    bool subscribe = false;
    bool list_changed = false;
  };
  struct ListChanged {
    bool list_changed = false;
  };
  std::optional<Json> logging;
  std::optional<Resources> resources;
  std::optional<ListChanged> tools;
  std::optional<ListChanged> prompts;
};

struct McpClientSnapshot {
  std::string server_name;
  std::optional<types::ServerInfo> server_info;
  McpServerCapabilities capabilities;
  std::vector<types::McpTool> tools;
  std::vector<types::McpResource> resources;
  std::vector<types::McpPrompt> prompts;
  std::optional<std::string> instructions;
};

enum class McpBackendKind { Protocol };

// Shared between threads; every operation may run concurrently with the others.
class McpClientBackend {
 public:
  virtual ~McpClientBackend() = default;
  virtual McpBackendKind kind() const = 0;
  virtual McpClientSnapshot snapshot() const = 0;
  virtual core::Result<std::vector<types::McpTool>> list_tools() = 0;
  // With `limit`, a call still open when it runs out fails with kind rpc::kTimedOut.
  virtual core::Result<types::CallToolResult> call_tool(const std::string& name, std::optional<Json> arguments,
                                                        std::optional<std::chrono::milliseconds> limit = std::nullopt) = 0;
  virtual core::Result<std::vector<types::McpResource>> list_resources() = 0;
  virtual core::Result<types::McpContent> read_resource(const std::string& uri) = 0;
  virtual core::Result<std::vector<types::McpPrompt>> list_prompts() = 0;
  virtual core::Result<std::pair<std::vector<types::PromptMessage>, std::optional<std::string>>> get_prompt(
      const std::string& name, const std::optional<std::map<std::string, std::string>>& arguments) = 0;
  virtual core::Status subscribe_resource(const std::string& uri) = 0;
  virtual core::Status unsubscribe_resource(const std::string& uri) = 0;
  // A new subscription to the connection's passed-on notifications; each notice reaches one
  // subscription. The stream ends when the connection does.
  virtual std::unique_ptr<notifications::NotificationStream> subscribe_to_notifications() = 0;
  // Ends the connection now (at shutdown); later operations fail with "Transport closed".
  virtual void close() = 0;
  // Why the connection has ended (the server closed it, its process exited, its stream
  // broke), or nothing while it is open.
  virtual std::optional<std::string> ended() const { return std::nullopt; }
};

}  // namespace mcp::backend
