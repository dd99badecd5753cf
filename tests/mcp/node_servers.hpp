// Tool servers run by node for the tests: the SDK-written test server (servers/sdk_server.mjs)
// and the reference server ("everything"), both from the lock-file install in the build tree.
// A network server is started on a free loopback port and waited for until it accepts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "mcp/types.hpp"
#include "process_support.hpp"

namespace mcp_test {

inline std::string sdk_server_script() { return std::string(TOLVANE_TEST_DATA) + "/servers/sdk_server.mjs"; }
inline std::string node_modules() { return MCP_NODE_MODULES; }
inline std::string everything_script() { return node_modules() + "/@modelcontextprotocol/server-everything/dist/index.js"; }

// A stdio record running the SDK test server with `flags`.
inline mcp::types::McpServerConfig sdk_stdio_config(std::string name, std::vector<std::string> flags = {}) {
  mcp::types::McpServerConfig c;
  c.name = std::move(name);
  c.command = "node";
  c.args = {sdk_server_script(), "--transport", "stdio"};
  for (auto& f : flags) c.args.push_back(std::move(f));
  c.env = {{"MCP_NODE_MODULES", node_modules()}};
  return c;
}

inline bool port_accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A node server listening on a loopback port; killed with its process group when it goes.
class NodeHttpServer {
 public:
  // The SDK test server in "http" or "sse" mode with `flags`.
  static NodeHttpServer sdk(const std::string& transport, std::vector<std::string> flags = {}) {
    const uint16_t port = testing_support::free_port();
    std::vector<std::string> argv = {"node", sdk_server_script(), "--transport", transport, "--port", std::to_string(port)};
    for (auto& f : flags) argv.push_back(std::move(f));
    return NodeHttpServer(std::move(argv), port, {});
  }
  // The reference server in "streamableHttp" or "sse" mode.
  static NodeHttpServer everything(const std::string& mode) {
    const uint16_t port = testing_support::free_port();
    return NodeHttpServer({"node", everything_script(), mode}, port, {{"PORT", std::to_string(port)}});
  }

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  NodeHttpServer(std::vector<std::string> argv, uint16_t port, std::vector<std::pair<std::string, std::string>> env)
      : port_(port) {
    core::process::Options o;
    o.argv = std::move(argv);
    o.env_set = std::move(env);
    o.env_set.emplace_back("MCP_NODE_MODULES", node_modules());
    o.out = core::process::Stdio::Null;
    o.err = core::process::Stdio::Null;
    auto c = core::process::spawn(o);
    if (!c.ok()) return;
    child_ = std::move(c).value();
    for (int i = 0; i < 300 && !ready_; ++i) {
      if (child_->try_wait()) return;
      ready_ = port_accepts(port_);
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  uint16_t port_;
  bool ready_ = false;
  std::optional<core::process::Child> child_;
};

}  // namespace mcp_test
