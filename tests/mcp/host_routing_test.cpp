// Tool-server calls from agent code: the host function hands "mcp_" names to the manager's
// routing, which here runs over in-process doubles of the client interface that record what
// they were called with.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "agent/host/host_functions.hpp"
#include "core/tempfile.hpp"
#include "executor/exec.hpp"
#include "mcp/backend.hpp"
#include "mcp/client.hpp"
#include "mcp/manager.hpp"
#include "tools/tools.hpp"

namespace {

using core::json::Json;
using mcp::manager::McpManager;

// A server with a fixed tool list: a call of an announced tool answers "{server}:{tool}
// {arguments}", any other name fails as an unknown tool; "bad" answers an error result.
class DoubleBackend : public mcp::backend::McpClientBackend {
 public:
  DoubleBackend(std::string server, std::vector<std::string> tools) : server_(std::move(server)), tools_(std::move(tools)) {}

  std::vector<std::string> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }

  mcp::backend::McpBackendKind kind() const override { return mcp::backend::McpBackendKind::Protocol; }
  mcp::backend::McpClientSnapshot snapshot() const override {
    mcp::backend::McpClientSnapshot s;
    s.server_name = server_;
    for (const auto& t : tools_) s.tools.push_back({t, std::nullopt, Json::object()});
    return s;
  }
  core::Result<std::vector<mcp::types::McpTool>> list_tools() override { return snapshot().tools; }
  core::Result<mcp::types::CallToolResult> call_tool(const std::string& name, std::optional<Json> arguments,
                                                     std::optional<std::chrono::milliseconds>) override {
    {
      std::lock_guard g(mu_);
      calls_.push_back(name);
    }
    if (std::find(tools_.begin(), tools_.end(), name) == tools_.end())
      return core::Error("MCP server '" + server_ + "': tool '" + name + "' call failed: Unknown tool: " + name);
    mcp::types::CallToolResult r;
    if (name == "bad") {
      r.is_error = true;
      r.content.push_back(mcp::types::TextContent{"it broke"});
      return r;
    }
    r.content.push_back(mcp::types::TextContent{server_ + ":" + name + " " + (arguments ? arguments->dump() : "none")});
    return r;
  }
  core::Result<std::vector<mcp::types::McpResource>> list_resources() override { return core::Error("none"); }
  core::Result<mcp::types::McpContent> read_resource(const std::string&) override { return core::Error("none"); }
  core::Result<std::vector<mcp::types::McpPrompt>> list_prompts() override { return core::Error("none"); }
  core::Result<std::pair<std::vector<mcp::types::PromptMessage>, std::optional<std::string>>> get_prompt(
      const std::string&, const std::optional<std::map<std::string, std::string>>&) override {
    return core::Error("none");
  }
  core::Status subscribe_resource(const std::string&) override { return core::Error("none"); }
  core::Status unsubscribe_resource(const std::string&) override { return core::Error("none"); }
  std::unique_ptr<mcp::notifications::NotificationStream> subscribe_to_notifications() override { return nullptr; }
  void close() override {}

 private:
  std::string server_;
  std::vector<std::string> tools_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class HostRouting : public ::testing::Test {
 protected:
  std::string run(const std::string& code) {
    agent::host::HostContext hc;
    hc.tools = std::make_shared<tools::Tools>(tools::ToolContext{}, nullptr, nullptr, "s", "m");
    hc.mcp_call_tool = [this](const std::string& name, const std::optional<Json>& args) {
      return manager.call_tool(name, args);
    };
    executor::exec::PythonExecutor ex;
    auto r = ex.execute(code, agent::host::make_host_function(hc));
    if (!r.ok()) return "ERR " + r.error().message;
    std::string out = r->output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::shared_ptr<DoubleBackend> add(const std::string& server, std::vector<std::string> tools) {
    auto b = std::make_shared<DoubleBackend>(server, std::move(tools));
    manager.insert_client(server, mcp::client::McpClient::from_backend(b));
    return b;
  }

  core::TempDir tmp = core::TempDir::create("mcp-host").value();
  McpManager manager{tmp.path()};
};

TEST_F(HostRouting, LongestPrefixAnnouncedNameRetryAndFailures) {
  auto git = add("git", {"status"});
  auto hub = add("git hub", {"list"});
  auto srv = add("srv", {"get-issue", "bad"});

  EXPECT_EQ(run("print(mcp_git_hub_list(page=2))"), R"(git hub:list {"page":2})");
  EXPECT_EQ(run("print(mcp_git_status())"), "git:status none");
  EXPECT_EQ(hub->calls(), std::vector<std::string>{"list"});
  EXPECT_EQ(git->calls(), std::vector<std::string>{"status"});

  // The first call under the safe name fails; the announced get-issue answers.
  EXPECT_EQ(run("print(mcp_srv_get_issue('7'))"), R"(srv:get-issue {"arguments":"7"})");
  EXPECT_EQ((srv->calls()), (std::vector<std::string>{"get_issue", "get-issue"}));

  // An error result under the announced name fails the call with its text, with no retry.
  EXPECT_EQ(run("mcp_srv_bad()"), "ERR Code execution error: \nMCP tool 'mcp_srv_bad' failed: it broke");
  EXPECT_EQ(srv->calls().size(), 3u);

  EXPECT_EQ(run("mcp_other_x(1)"),
            "ERR Code execution error: \nMCP tool 'mcp_other_x' failed: No MCP server found for tool 'mcp_other_x'. "
            "Connected servers: []");
}

// The same road against the reference server over stdio: a keyword call, a call retried
// under the server's hyphenated name, and a name no server owns.
TEST_F(HostRouting, AgentCodeReachesTheReferenceServer) {
  std::ofstream(tmp.path() / "everything.toml")
      << "name = \"everything\"\ncommand = \"node\"\nargs = [\"" << MCP_REFERENCE_SERVER << "\", \"stdio\"]\n";
  manager.reload_configs();
  testing::internal::CaptureStdout();
  manager.ensure_connected();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(run("print(mcp_everything_echo(message='hi'))"), "Echo: hi");
  EXPECT_NE(run("print(mcp_everything_get_sum(a=2, b=3))").find('5'), std::string::npos);
  EXPECT_EQ(run("mcp_nobody_echo()"),
            "ERR Code execution error: \nMCP tool 'mcp_nobody_echo' failed: No MCP server found for tool "
            "'mcp_nobody_echo'. Connected servers: [everything]");
  manager.close_all();
}

}  // namespace
