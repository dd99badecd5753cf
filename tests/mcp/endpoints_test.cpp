// The tool-server endpoints through the API router over a real application state: the
// status list in byte order, one server's tools, connect, disconnect and the sign-in refusals.
#include <gtest/gtest.h>

#include "api/http/routes.hpp"
#include "api/state.hpp"
#include "app_state/app_state.hpp"
#include "support.hpp"
#include "test_support.hpp"

using core::json::Json;

namespace {

// Each test writes server config files below a temporary data directory, builds an application
// state over it with open(), and sends requests straight to the router without a socket. Config
// files are written before the open() that is to see them. Outcomes such as a failed connect still
// answer 200, so the tests read them from the body. TearDown stops the services before the base
// fixture is torn down.
class McpEndpoints : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    testing_support::DataDirTest::SetUp();
    conf = dir() / "config" / "ai" / "mcp";
    std::filesystem::create_directories(conf);
  }
  void open() {
    app = app_state::AppState::new_in_dir(dir());
    st = api::ApiState::make(app);
  }
  void TearDown() override {
    // A test that ends before open() has no state to stop.
    if (app) app->services.stop_all();
    testing_support::DataDirTest::TearDown();
  }
  // The text in extra lands after the top-level keys, so it may add further keys or begin a table.
  void server(const std::string& file, const std::string& name, const std::string& extra = "") {
    testing_support::write_file(conf / (file + ".toml"), "name = \"" + name + "\"\ncommand = \"python3\"\nargs = [\"" +
                                                             mcp_test::server_script() + "\", \"--one-tool\"]\n" + extra);
  }
  Json call(const std::string& method, const std::string& path) {
    api::Request r;
    r.method = method;
    r.target = path;
    // The path is passed still percent-encoded, so decoding a name is left to the code behind the
    // router.
    r.path = path;
    auto res = api::router(st).handle(r);
    EXPECT_EQ(res.status, 200) << path << res.body;
    return core::json::parse(res.body).value();
  }
  std::filesystem::path conf;
  std::shared_ptr<app_state::AppState> app;
  api::ApiState st;
};

}  // namespace

TEST_F(McpEndpoints, StatusListToolsConnectAndDisconnect) {
  open();
  EXPECT_EQ(call("GET", "/api/mcp").dump(), R"({"servers":[]})");
  // The first state's services are stopped before open() replaces it.
  app->services.stop_all();

  server("b", "beta");
  server("a1", "Alpha");
  server("a2", "my server");
  testing_support::write_file(conf / "broken.toml", "name = \"alpha\"\ncommand = \"/nonexistent/server\"\n");
  open();
  // The first list request after open() connects the servers, and the lines this prints are kept
  // out of the test's output.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Json list = call("GET", "/api/mcp");
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  std::vector<std::string> names;
  for (const auto& e : list["servers"]) names.push_back(e["name"]);
  // Upper case sorts before lower case in byte order, so Alpha and alpha stay two servers. File
  // order would have put "my server" second.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta", "my server"}));
  EXPECT_EQ(list["servers"][0].dump(),
            R"j({"name":"Alpha","status":"connected (1 tool)","tool_count":1,"tools":["mcp_Alpha_echo"]})j");
  EXPECT_EQ(list["servers"][1]["status"], "disconnected (failed to spawn rpc stdio child for 'alpha': No such file or directory)");
  EXPECT_EQ(list["servers"][1]["tool_count"], 0);
  EXPECT_EQ(list["servers"][1]["tools"], Json::array());

  // The space becomes an underscore in the tool name but stays in the description.
  Json tools = call("GET", "/api/mcp/my%20server");
  EXPECT_EQ(tools["connected"], true);
  EXPECT_EQ(tools["tools"][0]["name"], "mcp_my_server_echo");
  EXPECT_EQ(tools["tools"][0]["description"], "[MCP my server] Echoes its text");
  EXPECT_EQ(tools["tools"][0]["parameters"]["type"], "object");
  EXPECT_EQ(call("GET", "/api/mcp/nobody").dump(),
            R"j({"server":"nobody","connected":false,"error":"disconnected (not configured)"})j");

  EXPECT_EQ(call("DELETE", "/api/mcp/beta").dump(), R"({"server":"beta","ok":true,"status":"disconnected"})");
  // Index 2 is beta. It stays in the list, and listing does not connect it again.
  EXPECT_EQ(call("GET", "/api/mcp")["servers"][2]["status"], "disconnected");
  EXPECT_EQ(call("POST", "/api/mcp/beta/connect").dump(), R"({"server":"beta","ok":true})");
  EXPECT_EQ(call("POST", "/api/mcp/ghost/connect").dump(), R"({"server":"ghost","ok":false,"error":"Unknown MCP server: ghost"})");
  testing::internal::CaptureStderr();
  // The answer is a fixed sentence; the spawn error itself shows in the status text.
  EXPECT_EQ(call("POST", "/api/mcp/alpha/connect")["error"], "MCP server 'alpha' failed to connect");
  testing::internal::GetCapturedStderr();
}

TEST_F(McpEndpoints, SignInNeedsAServerWithAUrl) {
  server("s", "local");
  open();
  // One name is configured with a command only and the other not at all; both get the same
  // refusal.
  for (const std::string name : {"local", "ghost"}) {
    Json r = call("POST", "/api/mcp/" + name + "/auth");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "MCP server '" + name + "' has no URL configured (OAuth only applies to http/sse servers)");
  }
}
