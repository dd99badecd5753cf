// Tool servers in the built executable: `tolvane manager` with a working and a broken stdio
// server; a fake-provider turn calls a server's tool and the answer lands in the session.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/process.hpp"
#include "fake_provider.hpp"
#include "http_client.hpp"
#include "process_support.hpp"
#include "stores/providers.hpp"
#include "support.hpp"
#include "test_support.hpp"

namespace {

using core::json::Json;
using namespace std::chrono_literals;
using testing_support::FakeProvider;
using testing_support::FakeReply;
namespace fs = std::filesystem;

class McpManagerE2e : public testing_support::DataDirTest {
 protected:
  void TearDown() override {
    manager_.reset();
    reaper_.kill_all();
    DataDirTest::TearDown();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  Json post(const std::string& path, const Json& body) {
    test_client::Call c;
    c.method = "POST";
    c.url = url(path);
    c.headers = {"Content-Type: application/json"};
    c.body = body.dump();
    c.send_body = true;
    auto r = test_client::request(c);
    EXPECT_EQ(r.status, 200) << path << r.body << r.error;
    auto j = core::json::parse(r.body);
    return j.ok() ? *j : Json();
  }
  std::string session_files() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir() / "activity" / "sessions", ec))
      if (e.is_regular_file()) {
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
      }
    return all;
  }
  void add_fake_model() {
    stores::providers::ProviderStore store(dir() / "config");
    auto p = store.create_provider("fake", fake.base_url(), "sk-test");
    store.add_model(p.id, "fake-model", "Fake Model");
  }
  // Starts `tolvane manager` and reads its standard output until the line that starts with
  // `connected` (the background connect-all pass reached that server); returns what it read.
  std::string start_manager_until(const std::string& connected) {
    core::process::Options o;
    o.argv = {TOLVANE_BINARY, "manager", "--port", std::to_string(port_), "--hostname", "127.0.0.1"};
    o.env_set = {{"TOLVANE_DATA_DIR", dir().string()}, {"HOME", dir().string()}};
    o.out = core::process::Stdio::Pipe;
    o.err = core::process::Stdio::Null;
    auto child = core::process::spawn(o);
    EXPECT_TRUE(child.ok()) << child.error().message;
    if (!child.ok()) return "";
    manager_.emplace(std::move(child.value()));
    reaper_.add_pid(manager_->pid());
    bool up = false;
    for (int i = 0; i < 1500 && !up; ++i) {
      up = test_client::get(url("/api/health")).status == 200;
      if (!up) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(up);
    std::string out;
    for (int i = 0; i < 2000 && out.find(connected) == std::string::npos; ++i) {
      pollfd p{manager_->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(manager_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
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
    Json session = post("/api/sessions", Json::object());
    const std::string sid = session["id"];
    post("/api/chat", Json{{"session_id", sid}, {"content", "use the server"}, {"model_id", "fake-model"},
                           {"enabled_memory", false}});
  }
  uint16_t port_ = testing_support::free_port();
  // A member, so that it is torn down only after TearDown has killed the manager that calls it.
  FakeProvider fake;
  std::optional<core::process::Child> manager_;
  testing_support::Reaper reaper_;
};

TEST_F(McpManagerE2e, ATurnCallsAServerToolAndTheTextIsStored) {
  const fs::path conf = dir() / "config" / "ai" / "mcp";
  fs::create_directories(conf);
  testing_support::write_file(conf / "srv.toml", "command = \"python3\"\nargs = [\"" + mcp_test::server_script() + "\"]\n");
  testing_support::write_file(conf / "broken.toml", "command = \"/nonexistent/mcp-server\"\n");

  auto streams = std::make_shared<std::atomic<int>>(0);
  FakeReply calls = FakeReply::text("");
  calls.with_tool_call({"m1", "mcp_srv_echo", R"({"text":"from the turn"})"})
      .with_tool_call({"m2", "mcp_broken_echo", "{}"});
  fake.on_request([streams, calls](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    if (!r.stream) return FakeReply::text("CONTINUE");
    if ((*streams)++ == 0) return calls;
    return FakeReply::text("done");
  });
  add_fake_model();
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
      session_files_holding({"echo: from the turn", "No MCP server found for tool 'mcp_broken_echo'"});
  EXPECT_NE(files.find("echo: from the turn"), std::string::npos) << files;
  EXPECT_NE(files.find("No MCP server found for tool 'mcp_broken_echo'. Connected servers: [broken, srv]"),
            std::string::npos);
  // The model was offered the server's tools under their prefixed names.
  std::string sent;
  for (const auto& r : fake.requests()) sent += r.body;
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
  auto streams = std::make_shared<std::atomic<int>>(0);
  fake.on_request([streams, calls](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    if (!r.stream) return FakeReply::text("CONTINUE");
    if ((*streams)++ == 0) return calls;
    return FakeReply::text("done");
  });
  add_fake_model();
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

}  // namespace
