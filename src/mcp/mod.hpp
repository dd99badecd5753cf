// Helpers of the tool-server layer: the configuration folder's loader, environment expansion,
// tool-name sanitizing, a tool result as text and the protocol-version fallback test.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/types.hpp"

namespace mcp {

// Every readable `*.toml` file of `dir` (not ending in ".disabled") as a record, in listing
// order; unreadable or malformed files are reported on standard error and left out.
std::vector<types::McpServerConfig> load_server_configs(const std::filesystem::path& dir);

// Replaces ${NAME} and ${NAME:-default} with the environment's values; unresolved references
// stay as written and inserted values are never scanned again.
std::string expand_env_vars(const std::string& text);
// A copy with command, args, env values and url expanded (name, type and env keys unchanged).
types::McpServerConfig expand_server_config(const types::McpServerConfig& config);

// Unicode letters, digits and "_" kept; every other character becomes one "_"; "" gives "_".
std::string sanitize_name(std::string_view name);
// "mcp_" + sanitized server + "_" + sanitized tool.
std::string prefixed_tool_name(std::string_view server, std::string_view tool);

// The content items of a result as one text, joined with line feeds.
std::string mcp_result_to_string(const types::CallToolResult& result);

// Whether a failed HTTP attempt reads as a rejected protocol version.
bool is_unsupported_protocol_error(std::string_view text);

// "404 Not Found": the status with its standard reason phrase (the number alone when unknown).
std::string http_status_text(int status);

}  // namespace mcp
