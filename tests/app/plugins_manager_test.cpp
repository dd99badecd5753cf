// The real manager with a python plugin: the plugin starts with the manager, a turn of the
// fake model calls its tool, and a manager killed with SIGKILL leaves the plugin running for
// the next manager to take over on the same port.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "manager_fixture.hpp"
#include "plugins/helpers.hpp"

namespace {

using testing_support::FakeReply;
using testing_support::FakeToolCall;
using Json = core::json::Json;

// No such process, or only its zombie is left.
bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

class PluginsManagerTest : public ManagerWithFakeTest {
 protected:
  fs::path plugin() { return dir() / "config" / "plugins" / "pyecho"; }
  void SetUp() override {
    ManagerWithFakeTest::SetUp();
    testing_support::write_file(
        plugin() / ".claude-plugin" / "plugin.json",
        R"({"name":"pyecho","tolvane":{"apiAlias":"/pyecho","runtime":{"type":"python","entry":"server.py"}}})");
    testing_support::write_file(
        plugin() / "tools.json",
        R"([{"name":"echo","description":"Echoes its arguments.","parameters":{"type":"object","properties":{"text":{"type":"string"}}}}])");
    testing_support::write_file(plugin() / "setup.sh", "true\n");
    fs::copy_file(testing_support::fixture_dir() / ".." / "plugins" / "services" / "server.py", plugin() / "server.py");
  }
  Json plugin_state() {
    auto v = core::json::parse(testing_support::read_file(dir() / "data" / "plugins.json"));
    return v && v->contains("pyecho") ? (*v)["pyecho"] : Json::object();
  }
  bool started() {
    Json st = plugin_state();
    return st.value("port", 0) != 0 && st.contains("pid") && st["pid"].is_number() && st.value("last_error", "x").empty() &&
           plugins::probe_healthy(st.value("port", 0));
  }
};

TEST_F(PluginsManagerTest, ATurnCallsThePluginToolAndARestartTakesTheOrphanOver) {
  script_steps({FakeReply::text("").with_tool_call(FakeToolCall{"c1", "echo", R"({"text":"from the turn"})"})});
  start_manager();
  ASSERT_TRUE(eventually([&] { return started(); })) << plugin_state();
  const int port = plugin_state()["port"];
  const int first_pid = plugin_state()["pid"];

  // The alias forwards to the plugin: the rest of the path with its query, method and body.
  Json echoed = call("POST", "/pyecho/some/where?q=1", Json{{"k", "v"}});
  EXPECT_EQ(echoed["result"]["path"], "/some/where?q=1") << echoed;
  EXPECT_EQ(echoed["result"]["method"], "POST");
  EXPECT_EQ(echoed["result"]["body"], R"({"k":"v"})");
  EXPECT_TRUE(echoed["result"]["authorization"].is_null());

  const std::string sid = call("POST", "/api/sessions")["id"];
  say(sid, "Echo something through the plugin.");
  EXPECT_TRUE(sent_to_model().find("\"echo\"") != std::string::npos);
  const std::string files = session_files();
  EXPECT_NE(files.find("/tools/echo"), std::string::npos) << files;
  EXPECT_NE(files.find(stored("from the turn")), std::string::npos);

  // The manager dies without a word; its plugin keeps answering on its port.
  ::kill(manager_->pid(), SIGKILL);
  (void)manager_->wait();
  ASSERT_TRUE(wait_manager_down());
  ASSERT_TRUE(plugins::probe_healthy(static_cast<uint16_t>(port)));

  start_manager(true, {}, core::process::Stdio::Null, core::process::Stdio::Pipe);
  const std::string err = read_until(manager_->stderr_fd(), "orphan on port", 30);
  EXPECT_NE(err.find("[plugins] taking over stale service 'pyecho' (orphan on port " + std::to_string(port) + ")"),
            std::string::npos)
      << err;
  ASSERT_TRUE(eventually([&] { return started() && plugin_state()["pid"] != first_pid; })) << plugin_state();
  EXPECT_EQ(plugin_state()["port"], port);
  EXPECT_TRUE(eventually([&] { return process_gone(first_pid); }));
}

}  // namespace
