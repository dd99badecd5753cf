// Tool servers in the built executable: `tolvane manager` with a working and a broken stdio
// server; a fake-provider turn calls a server's tool and the answer lands in the session.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "http_client.hpp"
#include "manager_fixture.hpp"
#include "support.hpp"
#include "test_support.hpp"

namespace {

using core::json::Json;
using namespace std::chrono_literals;
using testing_support::FakeReply;
namespace fs = std::filesystem;

class McpManagerE2e : public ManagerWithFakeTest {
 protected:
  // Starts `tolvane manager` and reads its standard output until `connected` shows up (the
  // background connect-all pass reached that server); returns what it read.
  std::string start_manager_until(const std::string& connected) {
    start_manager(true, {}, core::process::Stdio::Pipe, core::process::Stdio::Null);
    if (!manager_ || HasFatalFailure()) return "";
    return read_until(manager_->stdout_fd(), connected, 20);
  }
  // Waits until the session files hold every one of `texts`; returns them.
  std::string session_files_holding(const std::vector<std::string>& texts) const {
    std::string files;
    for (int i = 0; i < 3000; ++i) {
      files = session_files();
      bool all = true;
      for (const auto& t : texts) all = all && files.find(t) != std::string::npos;
      if (all) break;
      std::this_thread::sleep_for(10ms);
    }
    return files;
  }
  // A turn in a new session with the fake model.
  void run_turn() {
    Json session = call("POST", "/api/sessions");
    const std::string sid = session["id"];
    call("POST", "/api/chat", Json{{"session_id", sid}, {"content", "use the server"}, {"model_id", "fake-model"},
                                   {"enabled_memory", false}});
  }
};

TEST_F(McpManagerE2e, ATurnCallsAServerToolAndTheTextIsStored) {
  const fs::path conf = dir() / "config" / "ai" / "mcp";
  fs::create_directories(conf);
  testing_support::write_file(conf / "srv.toml", "command = \"python3\"\nargs = [\"" + mcp_test::server_script() + "\"]\n");
  testing_support::write_file(conf / "broken.toml", "command = \"/nonexistent/mcp-server\"\n");

  FakeReply calls = FakeReply::text("");
  calls.with_tool_call({"m1", "mcp_srv_echo", R"({"text":"from the turn"})"})
      .with_tool_call({"m2", "mcp_broken_echo", "{}"});
  script_streamed(calls);
  // The server's start-up connects the configured servers in the background; the turn
  // starts once that pass has connected srv (a step sees only what is connected so far).
  const std::string out = start_manager_until("mcp: server 'srv' connected (10 tools, transport stdio)\n");
  ASSERT_NE(out.find("mcp: server 'srv' connected (10 tools, transport stdio)\n"), std::string::npos) << out;
  // The status endpoint shows what the background pass did.
  auto status = core::json::parse(test_client::get(url("/api/mcp")).body);
  ASSERT_TRUE(status.ok());
  const Json& servers = (*status)["servers"];
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0]["name"], "broken");
  EXPECT_TRUE(servers[0]["status"].get<std::string>().starts_with("disconnected (failed to spawn rpc stdio child for 'broken'"));
  EXPECT_EQ(servers[1]["status"], "connected (10 tools)");
  EXPECT_EQ(servers[1]["tools"][0], "mcp_srv_echo");

  run_turn();
  const std::string files =
      session_files_holding({"echo: from the turn", "MCP server 'broken' is disconnected (failed to spawn"});
  EXPECT_NE(files.find("echo: from the turn"), std::string::npos) << files;
  // A configured server that failed says why rather than not being found.
  EXPECT_NE(files.find("MCP server 'broken' is disconnected (failed to spawn rpc stdio child for 'broken'"),
            std::string::npos);
  // The model was offered the server's tools under their prefixed names.
  const std::string sent = sent_to_model();
  EXPECT_NE(sent.find("mcp_srv_read_file"), std::string::npos);
  EXPECT_NE(sent.find("[MCP srv] Echoes its text"), std::string::npos);
}

// The same with the reference server over stdio: the endpoints list its tools under our names,
// and a turn's call to its echo tool lands in the session.
TEST_F(McpManagerE2e, TheReferenceServerThroughTheEndpointsAndATurn) {
  const fs::path conf = dir() / "config" / "ai" / "mcp";
  fs::create_directories(conf);
  testing_support::write_file(conf / "everything.toml",
                              "command = \"node\"\nargs = [\"" + std::string(MCP_REFERENCE_SERVER) + "\", \"stdio\"]\n");
  testing_support::write_file(conf / "broken.toml", "command = \"/nonexistent/mcp-server\"\n");
  FakeReply calls = FakeReply::text("");
  calls.with_tool_call({"e1", "mcp_everything_echo", R"({"message":"from the turn"})"});
  script_streamed(calls);
  const std::string out = start_manager_until("mcp: server 'everything' connected (");
  ASSERT_NE(out.find("mcp: server 'everything' connected ("), std::string::npos) << out;

  auto status = core::json::parse(test_client::get(url("/api/mcp")).body);
  ASSERT_TRUE(status.ok());
  const Json& servers = (*status)["servers"];
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_TRUE(servers[0]["status"].get<std::string>().starts_with("disconnected (")) << servers[0];
  const Json& tools = servers[1]["tools"];
  ASSERT_GE(tools.size(), 10u);
  EXPECT_EQ(servers[1]["status"], "connected (" + std::to_string(tools.size()) + " tools)");
  bool echo = false;
  for (const auto& t : tools) {
    EXPECT_TRUE(t.get<std::string>().starts_with("mcp_everything_")) << t;
    echo = echo || t == "mcp_everything_echo";
  }
  EXPECT_TRUE(echo);
  // The stdout line counts the same tools.
  EXPECT_NE(out.find("mcp: server 'everything' connected (" + std::to_string(tools.size()) + " tools, transport stdio)"),
            std::string::npos)
      << out;

  run_turn();
  const std::string files = session_files_holding({"Echo: from the turn"});
  EXPECT_NE(files.find("Echo: from the turn"), std::string::npos) << files;
}

// The reference server after a server of our own that never answers: the start-up pass gives
// the silent one up at its limit and goes on; when the reference server's process dies, its
// status says so and its tools leave the model's prompt until it is connected again.
TEST_F(McpManagerE2e, ASilentServerIsGivenUpAndACrashedOneLeavesThePromptUntilItReconnects) {
  if (!fs::exists(MCP_REFERENCE_SERVER)) GTEST_SKIP() << "the reference server is not installed";
  const fs::path conf = dir() / "config" / "ai" / "mcp";
  fs::create_directories(conf);
  testing_support::write_file(conf / "a_silent.toml",
                              "command = \"python3\"\nargs = [\"" + mcp_test::server_script() + "\", \"--silent\"]\n");
  testing_support::write_file(conf / "everything.toml",
                              "command = \"node\"\nargs = [\"" + std::string(MCP_REFERENCE_SERVER) + "\", \"stdio\"]\n");
  FakeReply calls = FakeReply::text("");
  calls.with_tool_call({"e1", "mcp_everything_echo", R"({"message":"after the crash"})"});
  script_streamed(calls);
  start_manager(true, {{"TOLVANE_MCP_CONNECT_TIMEOUT", "5"}}, core::process::Stdio::Pipe, core::process::Stdio::Null);
  if (!manager_ || HasFatalFailure()) return;
  const std::string out = read_until(manager_->stdout_fd(), "mcp: server 'everything' connected (", 30);
  ASSERT_NE(out.find("mcp: server 'everything' connected ("), std::string::npos) << out;
  auto status = [&] { return core::json::parse(test_client::get(url("/api/mcp")).body).value()["servers"]; };
  Json servers = status();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0]["status"], "disconnected (no answer to initialize within 5 s)");
  EXPECT_TRUE(servers[1]["status"].get<std::string>().starts_with("connected (")) << servers[1];

  // The reference server's process (a child of the manager running its script) dies.
  pid_t server_pid = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string line((std::istreambuf_iterator<char>(cmd)), {});
    std::ifstream st(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(st)), {});
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || line.find(MCP_REFERENCE_SERVER) == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == manager_->pid()) server_pid = std::stoi(pid);
  }
  ASSERT_GT(server_pid, 0);
  ::kill(server_pid, SIGKILL);
  ASSERT_TRUE(eventually([&] {
    return status()[1]["status"] == "disconnected (the server process was killed by signal 9)";
  })) << status();
  EXPECT_EQ(status()[1]["tools"], Json::array());

  // A turn now offers none of its tools; a call the model still makes says why it fails.
  run_turn();
  const std::string files = session_files_holding({"MCP server 'everything' is disconnected"});
  EXPECT_NE(files.find("MCP server 'everything' is disconnected (the server process was killed by signal 9)"),
            std::string::npos)
      << files;
  EXPECT_EQ(sent_to_model().find("[MCP everything]"), std::string::npos);

  // Connected again, its tools are back.
  EXPECT_EQ(call("POST", "/api/mcp/everything/connect")["ok"], true);
  servers = status();
  EXPECT_TRUE(servers[1]["status"].get<std::string>().starts_with("connected (")) << servers[1];
  EXPECT_GE(servers[1]["tools"].size(), 10u);
}

}  // namespace
