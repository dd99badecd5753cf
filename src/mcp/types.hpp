// The records of the tool-server layer: a configured server, what a connected server offers,
// a tool call's result and a server's status.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace mcp::types {

using Json = core::json::Json;

// One configured tool server, as read from its TOML file.
struct McpServerConfig {
  std::string name;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;
  std::string type = "stdio";
};

struct ServerInfo {
  std::string name;
  std::string version;
};

struct McpTool {
  std::string name;
  std::optional<std::string> description;
  Json input_schema = Json::object();
};

struct McpPromptArgument {
  std::string name;
  std::optional<std::string> description;
  bool required = false;
};

struct McpPrompt {
  std::string name;
  std::optional<std::string> description;
  std::vector<McpPromptArgument> arguments;
};

struct McpResource {
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::optional<Json> annotations;
};

// One content item of a tool result.
struct TextContent {
  std::string text;
};
struct ImageContent {
  std::string data;  // base64 as the server sent it
  std::string mime_type;
};
struct ResourceContent {
  std::string uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
  std::optional<std::string> blob;  // base64 as sent
};
using McpContent = std::variant<TextContent, ImageContent, ResourceContent>;

struct CallToolResult {
  std::vector<McpContent> content;
  bool is_error = false;
};

// One message of a prompt; a resource is carried whole as JSON.
struct PromptMessage {
  std::string role;
  std::variant<TextContent, ImageContent, Json> content;
};

// A server's state in the manager, with its display text.
struct McpServerStatus {
  enum class State { Connected, Disconnected, Failed } state = State::Disconnected;
  size_t tools = 0;    // Connected
  std::string reason;  // Failed
  std::string display() const;
};

}  // namespace mcp::types
