// Helpers of the tool-server tests: the stdio test server's configuration and a scratch folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "mcp/types.hpp"

namespace mcp_test {

inline std::string server_script() { return std::string(TOLVANE_TEST_DATA) + "/servers/stdio_server.py"; }

// A stdio server record running the test server with `flags`.
inline mcp::types::McpServerConfig stdio_config(std::string name, std::vector<std::string> flags = {}) {
  mcp::types::McpServerConfig c;
  c.name = std::move(name);
  c.command = "python3";
  c.args.push_back(server_script());
  for (auto& f : flags) c.args.push_back(std::move(f));
  return c;
}

}  // namespace mcp_test
