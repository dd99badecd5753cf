// The manager against the MCP reference server ("everything", installed from the lock file
// in tests/mcp/reference): connecting over stdio, streamable HTTP and the legacy event-stream
// transport, its tool list under our names, and calls routed to it, including a tool whose
// name holds hyphens.
#include <gtest/gtest.h>

#include "core/tempfile.hpp"
#include "mcp/manager.hpp"
#include "node_servers.hpp"
#include "test_support.hpp"

namespace {

using core::json::Json;
using mcp::manager::McpManager;

class McpReferenceServer : public testing::TestWithParam<std::string> {};

TEST_P(McpReferenceServer, ConnectsListsAndCallsTools) {
  auto tmp = core::TempDir::create("mcp-ref").value();
  std::optional<mcp_test::NodeHttpServer> server;
  std::string record = "name = \"everything\"\n";
  if (GetParam() == "stdio") {
    record += "command = \"node\"\nargs = [\"" + std::string(MCP_REFERENCE_SERVER) + "\", \"stdio\"]\n";
  } else {
    server.emplace(mcp_test::NodeHttpServer::everything(GetParam()));
    ASSERT_TRUE(server->ready());
    const bool sse = GetParam() == "sse";
    record += std::string("type = \"") + (sse ? "sse" : "http") + "\"\nurl = \"" + server->url(sse ? "/sse" : "/mcp") + "\"\n";
  }
  testing_support::write_file(tmp.path() / "everything.toml", record);
  McpManager m(tmp.path());
  m.reload_configs();
  testing::internal::CaptureStdout();
  m.ensure_connected();
  const std::string pass = testing::internal::GetCapturedStdout();
  EXPECT_NE(pass.find("server 'everything' connected ("), std::string::npos) << pass;

  auto defs = m.all_tool_definitions();
  ASSERT_GE(defs.size(), 10u);
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.name);
  for (const char* want : {"mcp_everything_echo", "mcp_everything_get_sum", "mcp_everything_get_tiny_image"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  for (const auto& d : defs) {
    EXPECT_TRUE(d.name.starts_with("mcp_everything_")) << d.name;
    EXPECT_TRUE(d.description.starts_with("[MCP everything] ")) << d.description;
  }
  const std::string status = m.server_status("everything").display();
  EXPECT_EQ(status, "connected (" + std::to_string(defs.size()) + " tools)");

  auto echo = m.call_tool("mcp_everything_echo", Json{{"message", "hi"}});
  ASSERT_TRUE(echo.ok()) << echo.error().message;
  EXPECT_EQ(*echo, "Echo: hi");
  // Our name has "_" where the server's has "-": the call is retried under the server's name.
  auto sum = m.call_tool("mcp_everything_get_sum", Json{{"a", 2}, {"b", 3}});
  ASSERT_TRUE(sum.ok()) << sum.error().message;
  EXPECT_NE(sum->find('5'), std::string::npos) << *sum;
}

INSTANTIATE_TEST_SUITE_P(Transports, McpReferenceServer, testing::Values("stdio", "streamableHttp", "sse"),
                         [](const auto& info) { return info.param; });

}  // namespace
