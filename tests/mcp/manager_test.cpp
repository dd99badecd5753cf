// The manager: tool definitions, routing with its retry, status texts, connecting by name,
// the once-only pass and the registration's hooks and stop.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agent/runner/types.hpp"
#include "app_state/services.hpp"
#include "core/tempfile.hpp"
#include "mcp/manager.hpp"
#include "mcp/mod.hpp"
#include "support.hpp"
#include "test_support.hpp"

using namespace mcp;
using core::json::Json;
using manager::McpManager;
using testing_support::write_file;

namespace {

// A config file running the test server; SERVER_ID tells the servers apart.
void add_server(const std::filesystem::path& dir, const std::string& file, const std::string& name,
                const std::vector<std::string>& flags = {}) {
  // With the flag --init-error this gives ["<script>", "--init-error"]. Flags are quoted without
  // escaping, so they must not hold quotes or backslashes.
  std::string args = "[\"" + mcp_test::server_script() + "\"";
  for (const auto& f : flags) args += ", \"" + f + "\"";
  args += "]";
  // The env table comes last, since any key after its header would belong to it.
  write_file(dir / (file + ".toml"), "name = \"" + name + "\"\ncommand = \"python3\"\nargs = " + args +
                                         "\n[env]\nSERVER_ID = \"" + name + "\"\n");
}

// Folds both outcomes into one string so that a test can compare them directly. Arguments default
// to an empty object, which is not the same as sending none.
std::string call(const McpManager& m, const std::string& name, std::optional<Json> args = Json::object()) {
  auto r = m.call_tool(name, args);
  return r.ok() ? *r : "error: " + r.error().message;
}

class McpManagerTest : public ::testing::Test {
 protected:
  // Declared before dir, because members are initialised in this order and dir is taken from it.
  core::TempDir tmp = core::TempDir::create("mcp").value();
  std::filesystem::path dir = tmp.path();
};

}  // namespace

TEST_F(McpManagerTest, RoutingLongestPrefixRetryUnderOwnNameAndNoRetry) {
  // The names a and a_b overlap on purpose: both are a prefix of what follows "mcp_" in
  // mcp_a_b_env.
  add_server(dir, "a", "a");
  add_server(dir, "ab", "a_b");
  add_server(dir, "files", "files");
  McpManager m(dir);
  m.reload_configs();
  testing::internal::CaptureStdout();
  m.ensure_connected();
  testing::internal::GetCapturedStdout();

  const std::pair<std::string, std::string> cases[] = {
      {"mcp_a_b_env", "a_b"},
      {"mcp_a_env", "a"},
      {"mcp_files_env", "files"},
  };
  // The env tool returns the SERVER_ID of the process that answered. For mcp_a_b_env, server a
  // would be left with the tool b_env, but the longer match a_b wins and is asked for env.
  for (const auto& [name, want] : cases) EXPECT_EQ(call(m, name, Json{{"name", "SERVER_ID"}}), want) << name;

  // read_file is flagged by the server; the retry under read-file answers.
  EXPECT_EQ(call(m, "mcp_files_read_file", Json{{"p", 1}}), "read {\"p\": 1}");
  // The tool is literally "list" / no tool sanitizes to "nosuch": the first error stands.
  EXPECT_EQ(call(m, "mcp_files_list"),
            "error: MCP server 'files': tool 'list' call failed: rpc call_tool 'list' failed: Mcp error: -32602: Unknown tool: list");
  // The reported error names nosuch as it was asked for, with the server's own code and text
  // behind the manager's prefixes.
  EXPECT_EQ(call(m, "mcp_files_nosuch"),
            "error: MCP server 'files': tool 'nosuch' call failed: rpc call_tool 'nosuch' failed: Mcp error: -32602: Unknown tool: nosuch");
  // A result flagged as an error comes back as its bare text, without the server and tool prefix
  // that a failed request gets.
  EXPECT_EQ(call(m, "mcp_files_flagged"), "error: it went wrong");
  EXPECT_EQ(call(m, "mcp_other_echo"), "error: No MCP server found for tool 'mcp_other_echo'. Connected servers: [a, a_b, files]");

  auto defs = m.all_tool_definitions();
  // Three servers with ten tools each.
  ASSERT_EQ(defs.size(), 30u);
  auto it = std::find_if(defs.begin(), defs.end(), [](const llm::ToolDef& d) { return d.name == "mcp_files_read_file"; });
  ASSERT_NE(it, defs.end());
  EXPECT_EQ(it->description, "[MCP files] Reads a file");
  auto bare = std::find_if(defs.begin(), defs.end(), [](const llm::ToolDef& d) { return d.name == "mcp_files_list"; });
  ASSERT_NE(bare, defs.end());
  // A tool without a description still gets the server tag, including its trailing blank.
  EXPECT_EQ(bare->description, "[MCP files] ");
  m.close_all();
}

TEST_F(McpManagerTest, StatusTextsAndNotFoundWithNothingConnected) {
  add_server(dir, "s1", "s1");
  add_server(dir, "s2", "s2");
  McpManager m(dir);
  m.reload_configs();
  // A configured server that was never tried has no reason to show, which sets it apart from an
  // unknown name.
  EXPECT_EQ(m.server_status("s1").display(), "disconnected");
  EXPECT_EQ(m.server_status("zz").display(), "disconnected (not configured)");
  // The names in this message come from the configuration, so both servers appear although neither
  // is connected.
  EXPECT_EQ(call(m, "mcp_s1_echo"), "error: No MCP server found for tool 'mcp_s1_echo'. Connected servers: [s1, s2]");
  // This manager has loaded no configuration, so the list is empty.
  EXPECT_EQ(call(McpManager(dir / "none"), "mcp_x_y"), "error: No MCP server found for tool 'mcp_x_y'. Connected servers: []");

  // Two failed passes that do not go through connect_named keep both errors; the older shows.
  auto broken = mcp_test::stdio_config("s1", {"--init-error"});
  testing::internal::CaptureStderr();
  m.connect_server(broken);
  broken.args.push_back("--stderr");
  broken.args.push_back("x");
  // The second attempt fails at the spawn, which gives it a different error from the first.
  broken.command = "/nonexistent/prog";
  m.connect_server(broken);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("mcp: server 's1' failed to connect (transport stdio): rpc stdio client 's1' failed to initialize: "
                     "Mcp error: -32000: not today\n"),
            std::string::npos);
  // A direct connect_server adds its error to those already kept. The status takes the first of
  // them, so the refused initialize shows and not the failed spawn.
  EXPECT_EQ(m.connect_errors().size(), 2u);
  EXPECT_EQ(m.server_status("s1").display(),
            "disconnected (rpc stdio client 's1' failed to initialize: Mcp error: -32000: not today)");

  testing::internal::CaptureStdout();
  m.connect_server(mcp_test::stdio_config("s1", {"--one-tool"}));
  // The log line has "1 tools" while the status text has "1 tool"; the two are formatted
  // separately.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "mcp: server 's1' connected (1 tools, transport stdio)\n");
  EXPECT_EQ(m.server_status("s1").display(), "connected (1 tool)");
  m.disconnect("s1");
  // Disconnecting a server that is already gone does nothing.
  m.disconnect("s1");
  // Neither the direct connect nor the disconnect cleared the kept errors, so the old reason shows
  // again once the client is gone.
  EXPECT_EQ(m.server_status("s1").display(),
            "disconnected (rpc stdio client 's1' failed to initialize: Mcp error: -32000: not today)");
}

TEST_F(McpManagerTest, ConnectNamedUnknownFailingAndSucceeding) {
  add_server(dir, "good", "good", {"--one-tool"});
  add_server(dir, "bad", "bad", {"--init-error"});
  McpManager m(dir);
  m.reload_configs();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();

  auto unknown = m.connect_named("nobody");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "Unknown MCP server: nobody");
  // An unknown name is refused before any attempt and leaves no error behind.
  EXPECT_TRUE(m.connect_errors().empty());

  // Two direct passes leave two errors for bad. connect_named drops them before its own attempt,
  // so exactly one is left afterwards.
  m.connect_server(*m.config("bad"));
  m.connect_server(*m.config("bad"));
  auto failed = m.connect_named("bad");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "MCP server 'bad' failed to connect");
  EXPECT_EQ(m.connect_errors().size(), 1u);

  // A connected server whose reconnection fails ends up disconnected with one error.
  ASSERT_TRUE(m.connect_named("good").ok());
  // Puts a working client under the name bad, since its own config can never connect. The failed
  // reconnection must remove this client rather than leave it in use.
  m.insert_client("bad", m.client("good"));
  EXPECT_FALSE(m.connect_named("bad").ok());
  EXPECT_FALSE(m.client("bad"));
  EXPECT_EQ(m.connect_errors().size(), 1u);

  // Success clears every error of the server.
  m.connect_server(*m.config("good"));
  auto cfg = *m.config("good");
  // Only this copy is changed. The manager keeps the working config, which connect_named uses
  // below.
  cfg.command = "/nonexistent/prog";
  m.connect_server(cfg);
  m.connect_server(cfg);
  ASSERT_TRUE(m.connect_named("good").ok());
  // The error for bad may still be there, so the list is searched by name rather than expected to
  // be empty.
  for (const auto& [n, e] : m.connect_errors()) EXPECT_NE(n, "good");
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  m.close_all();
}

TEST_F(McpManagerTest, EnsureConnectedRunsOncePerManager) {
  add_server(dir, "slow", "slow", {"--stderr", "starting"});
  McpManager m(dir);
  m.reload_configs();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Two threads ask for the pass at about the same time. One of them runs it, and no second
  // connection may come of it.
  auto first = std::async(std::launch::async, [&] { m.ensure_connected(); });
  auto second = std::async(std::launch::async, [&] { m.ensure_connected(); });
  first.get();
  second.get();
  add_server(dir, "late", "late");
  // The reload makes late a configured server, but the pass has already been spent, so the call
  // after it does not connect late.
  m.reload_configs();
  m.ensure_connected();
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  size_t lines = 0;
  // Each successful connection prints one such line, so the count is the number of connections
  // made.
  for (size_t p = 0; (p = out.find("mcp: server", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(m.client("slow"));
  EXPECT_FALSE(m.client("late"));
  // The text lacks "(not configured)", which shows that the reload did take effect.
  EXPECT_EQ(m.server_status("late").display(), "disconnected");
  m.close_all();
}

TEST_F(McpManagerTest, RegistrationFillsTheRunHooksAndStopReapsTheChildren) {
  // The registration is given the data directory and finds its config files in this folder below
  // it.
  std::filesystem::create_directories(dir / "config" / "ai" / "mcp");
  add_server(dir / "config" / "ai" / "mcp", "srv", "srv");
  app_state::Services services;
  ASSERT_TRUE(services.add(mcp::registration(dir)).ok());
  agent::runner::RunHooks hooks;
  services.contribute(hooks);
  // An unset hook would throw when called, so the three are checked first.
  ASSERT_TRUE(hooks.mcp_ensure_connected && hooks.mcp_tool_defs && hooks.mcp_call_tool);
  testing::internal::CaptureStdout();
  // The definitions come from connected servers, so this has to run before they are asked for.
  hooks.mcp_ensure_connected();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(hooks.mcp_tool_defs().size(), 10u);
  auto r = hooks.mcp_call_tool("mcp_srv_echo", Json{{"text", "hooked"}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "echo: hooked");

  auto mgr = services.get<McpManager>(app_state::service_name::mcp);
  ASSERT_TRUE(mgr);
  auto held = mgr->client("srv");  // a handle held elsewhere does not keep the child alive
  services.stop_all();
  // Stopping drops the manager's own handle as well as ending the process.
  EXPECT_FALSE(mgr->client("srv"));
  // The call on the surviving handle returns an error instead of waiting for an answer that cannot
  // come.
  auto after = held->call_tool("echo", std::nullopt);
  ASSERT_FALSE(after.ok());
  EXPECT_NE(after.error().message.find("Transport closed"), std::string::npos);
}

namespace {
// Waits up to ten seconds for `done`, checking every few milliseconds.
template <class F>
bool eventually(F done) {
  // 2000 rounds of 5 ms make the ten seconds; time spent in done() comes on top.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, for a change that came during the final sleep.
  return done();
}
}  // namespace

TEST_F(McpManagerTest, BackgroundPassConnectsAndLaterPassesReturnAtOnce) {
  std::filesystem::create_directories(dir / "config" / "ai" / "mcp");
  add_server(dir / "config" / "ai" / "mcp", "srv", "srv", {"--one-tool"});
  app_state::Services services;
  ASSERT_TRUE(services.add(mcp::registration(dir)).ok());
  auto mgr = services.get<McpManager>(app_state::service_name::mcp);
  testing::internal::CaptureStdout();
  // Returns without waiting for the connection, which is why the test polls for the client.
  mgr->start_connect_all();
  mgr->start_connect_all();  // the pass runs once
  ASSERT_TRUE(eventually([&] { return mgr->client("srv") != nullptr; }));
  // Kept to compare by identity: a second connection would put a different client object here.
  auto first = mgr->client("srv");
  mgr->ensure_connected();  // already done by the background pass: nothing is replaced
  EXPECT_EQ(mgr->client("srv"), first);
  services.stop_all();
  // The capture spans both starts and the later pass, so a single line means a single connection.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "mcp: server 'srv' connected (1 tools, transport stdio)\n");
}

TEST_F(McpManagerTest, StopEndsABackgroundPassStuckOnASilentServer) {
  const auto cfg_dir = dir / "config" / "ai" / "mcp";
  std::filesystem::create_directories(cfg_dir);
  // The silent server writes here once something reaches it. A file with content therefore shows
  // that its process is up and the handshake has begun.
  const auto log = dir / "silent.log";
  // The silent server comes first by file and by name, so the pass is held up before it gets to
  // b_good.
  add_server(cfg_dir, "a", "a_silent", {"--silent", "--log", log.string()});
  add_server(cfg_dir, "b", "b_good", {"--one-tool"});
  app_state::Services services;
  ASSERT_TRUE(services.add(mcp::registration(dir)).ok());
  auto mgr = services.get<McpManager>(app_state::service_name::mcp);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  mgr->start_connect_all();
  // The pass is waiting for the silent server's answer to initialize.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(log) && std::filesystem::file_size(log) > 0; }));
  const auto t0 = std::chrono::steady_clock::now();
  // Stopping closes the connection under the pending handshake. That wait then fails with
  // "Transport closed" and the pass can end, well before any connect limit would free it.
  services.stop_all();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");  // the server after the stuck one was never tried
  EXPECT_NE(err.find("mcp: server 'a_silent' failed to connect (transport stdio): rpc stdio client 'a_silent' failed to "
                     "initialize: Transport closed\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(mgr->client("b_good"));
  mgr->start_connect_all();  // nothing starts after the stop
  // No reason is shown, because b_good was never tried, neither by the interrupted pass nor by the
  // start after the stop.
  EXPECT_EQ(mgr->server_status("b_good").display(), "disconnected");
}

TEST_F(McpManagerTest, ASilentServerRunsOutOfTimeAndThePassGoesOn) {
  // A server that never answers initialize is given up at the limit; the server after it
  // still connects.
  add_server(dir, "a", "a_silent", {"--silent"});
  add_server(dir, "b", "b_good", {"--one-tool"});
  McpManager m(dir);
  m.reload_configs();
  // Set before the pass so that it applies to it. The limit counts for one server, so the silent
  // one does not use up the time of the next.
  m.set_connect_limit(std::chrono::milliseconds(1500));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto t0 = std::chrono::steady_clock::now();
  m.ensure_connected();
  const auto took = std::chrono::steady_clock::now() - t0;
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // Leaves 3.5 seconds beyond the limit for starting the processes and connecting the good server.
  EXPECT_LT(took, std::chrono::seconds(5));
  // The limit appears in seconds, so 1500 ms reads as 1.5 s.
  EXPECT_EQ(m.server_status("a_silent").display(), "disconnected (no answer to initialize within 1.5 s)");
  EXPECT_NE(err.find("mcp: server 'a_silent' failed to connect (transport stdio): no answer to initialize within 1.5 s\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(m.server_status("b_good").display(), "connected (1 tool)");
  // Successes go to standard output and failures to standard error, so only the good server shows
  // here.
  EXPECT_EQ(out, "mcp: server 'b_good' connected (1 tools, transport stdio)\n");
  m.close_all();
}

TEST_F(McpManagerTest, AServerWhoseProcessEndsIsDisconnectedUntilItReconnects) {
  struct Case {
    const char* args;
    const char* reason;
  };
  // The two ways a process can end are worded differently: an exit code for the first, a signal
  // number for the second.
  for (const auto& c : {Case{"{\"code\": 3}", "the server process exited with code 3"},
                        Case{"{\"signal\": 9}", "the server process was killed by signal 9"}}) {
    // Both rounds use the same directory, so the second writes the same file again and starts with
    // a new manager.
    add_server(dir, "srv", "srv", {"--one-tool"});
    McpManager m(dir);
    m.reload_configs();
    testing::internal::CaptureStdout();
    m.ensure_connected();
    testing::internal::GetCapturedStdout();
    // One tool is announced, yet the exit tool below can still be called, because routing goes by
    // the server's name.
    ASSERT_EQ(m.all_tool_definitions().size(), 1u);
    testing::internal::CaptureStderr();
    // The call in flight fails with the reason; afterwards the server is disconnected with it.
    EXPECT_EQ(call(m, "mcp_srv_exit", Json::parse(c.args)),
              std::string("error: MCP server 'srv': tool 'exit' call failed: rpc call_tool 'exit' failed: ") + c.reason);
    // The reason is kept with the server after the failed call, so status and later calls can
    // report it.
    EXPECT_EQ(m.server_status("srv").display(), std::string("disconnected (") + c.reason + ")");
    // The tools are withdrawn with the connection, so a model would no longer be offered them.
    EXPECT_TRUE(m.all_tool_definitions().empty());
    EXPECT_FALSE(m.client("srv"));
    // With a reason on record the call reports it, instead of saying that no server was found.
    EXPECT_EQ(call(m, "mcp_srv_echo"), std::string("error: MCP server 'srv' is disconnected (") + c.reason + ")");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("mcp: server 'srv' disconnected: ") + c.reason + "\n"), std::string::npos) << err;

    testing::internal::CaptureStdout();
    // Reconnecting starts a new process and clears the reason, so the status and the tool list are
    // back as they were before the exit.
    ASSERT_TRUE(m.connect_named("srv").ok());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(m.server_status("srv").display(), "connected (1 tool)");
    EXPECT_EQ(m.all_tool_definitions().size(), 1u);
    EXPECT_EQ(call(m, "mcp_srv_echo", Json{{"text", "back"}}), "echo: back");
    m.close_all();
  }
}
