// Connecting over stdio against the test server: the initialize exchange, the snapshot, tool
// calls and their failures, what the server sends on its own, limits and shutdown.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/tempfile.hpp"
#include "mcp/client.hpp"
#include "mcp/mod.hpp"
#include "mcp/protocol_backend.hpp"
#include "support.hpp"
#include "test_support.hpp"

using namespace mcp;
using client::McpClient;
using core::json::Json;
using mcp_test::stdio_config;

namespace {

std::shared_ptr<McpClient> connect_ok(const types::McpServerConfig& c) {
  auto r = McpClient::connect(c, std::nullopt);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? *r : nullptr;
}

std::string text_of(const core::Result<types::CallToolResult>& r) {
  if (!r.ok()) return "error: " + r.error().message;
  return mcp_result_to_string(*r);
}

}  // namespace

TEST(McpStdio, InitializeParamsSnapshotAndPagedTools) {
  auto tmp = core::TempDir::create("mcp").value();
  const auto log = tmp.path() / "log.jsonl";
  // Three pages make the client follow page cursors before it can return the tool list.
  auto c = connect_ok(stdio_config("py", {"--log", log.string(), "--pages", "3"}));
  ASSERT_TRUE(c);
  // The server is still running when its log is read, so this relies on both the initialize
  // request and the initialized notification having been written by the time connect returns.
  auto lines = testing_support::read_file(log);
  // The log holds one JSON message per line, and the first one must be the initialize request.
  auto first = core::json::parse(lines.substr(0, lines.find('\n')));
  ASSERT_TRUE(first.ok());
  // Comparing the dumped text rather than single fields pins the key order as well, and makes an
  // extra capability or client field fail the test.
  EXPECT_EQ(core::json::dump_compact((*first)["params"]),
            R"({"protocolVersion":"2025-11-25","capabilities":{"roots":{"listChanged":false}},"clientInfo":{"name":"TolVane","version":"1.20.0"}})");
  EXPECT_NE(lines.find("\"notifications/initialized\""), std::string::npos);

  EXPECT_EQ(c->server_name, "py");
  // Ten tools, with echo first and huge last, show that the pages were joined in order.
  ASSERT_EQ(c->tools.size(), 10u);
  EXPECT_EQ(c->tools[0].name, "echo");
  EXPECT_EQ(c->tools[9].name, "huge");
  // A missing description stays unset instead of turning into an empty string.
  EXPECT_FALSE(c->tools[2].description);
  ASSERT_TRUE(c->server_info);
  EXPECT_EQ(c->server_info->name, "py-test");
  EXPECT_EQ(c->instructions, "be nice");
  ASSERT_TRUE(c->capabilities.resources);
  EXPECT_TRUE(c->capabilities.resources->subscribe);
  EXPECT_FALSE(c->capabilities.resources->list_changed);
  ASSERT_TRUE(c->capabilities.tools);
  EXPECT_TRUE(c->capabilities.tools->list_changed);
  EXPECT_TRUE(c->capabilities.logging && c->capabilities.logging->is_object());
  ASSERT_EQ(c->resources.size(), 1u);
  EXPECT_EQ(core::json::dump_compact(*c->resources[0].annotations), R"({"priority":0.5})");
  ASSERT_EQ(c->prompts.size(), 1u);
  EXPECT_TRUE(c->prompts[0].arguments[0].required);
  EXPECT_FALSE(c->prompts[0].arguments[1].required);
  EXPECT_EQ(c->backend->kind(), backend::McpBackendKind::Protocol);
}

TEST(McpStdio, ToolsOnlyServerIsListedOnce) {
  auto tmp = core::TempDir::create("mcp").value();
  const auto log = tmp.path() / "log.jsonl";
  auto c = connect_ok(stdio_config("t", {"--tools-only", "--log", log.string()}));
  ASSERT_TRUE(c);
  auto lines = testing_support::read_file(log);
  EXPECT_NE(lines.find("tools/list"), std::string::npos);
  // Only lists whose capability the server announced may be requested. The search covers the whole
  // log, so a stray request at any point of the connect would show up here.
  EXPECT_EQ(lines.find("resources/list"), std::string::npos);
  EXPECT_EQ(lines.find("prompts/list"), std::string::npos);
  EXPECT_FALSE(c->capabilities.resources);
  EXPECT_FALSE(c->capabilities.prompts);
}

// The cases fail at different stages: checking the configuration, spawning the child, the
// initialize exchange and listing. Messages in the table are compared whole, so the server name
// and the wording of each stage are part of what is tested.
TEST(McpStdio, ConnectFailuresTable) {
  // A URL alone does not select HTTP: with the type left at its default the record is treated as
  // stdio and fails for want of a command.
  types::McpServerConfig no_cmd;
  no_cmd.name = "nc";
  no_cmd.url = "http://127.0.0.1:1/";
  types::McpServerConfig missing = no_cmd;
  missing.name = "mp";
  missing.command = "/nonexistent/mcp-server-program";
  // The transport type is matched case-sensitively, so this is refused although the command itself
  // would run.
  types::McpServerConfig upper = stdio_config("up");
  upper.type = "Stdio";
  // An explicit empty type is not the same as leaving the type alone: stdio_config on its own
  // connects, while "" is refused.
  types::McpServerConfig empty_type = stdio_config("et");
  empty_type.type = "";
  // The type decides the transport even when a working command is present, so the missing URL is
  // what gets reported.
  types::McpServerConfig http_no_url = stdio_config("hn");
  http_no_url.type = "http";
  types::McpServerConfig sse = stdio_config("ss");
  sse.type = "sse";
  sse.url = "http://127.0.0.1:1/sse";

  const std::pair<types::McpServerConfig, std::string> cases[] = {
      {no_cmd, "MCP server 'nc' has no command configured"},
      {missing, "failed to spawn rpc stdio child for 'mp': No such file or directory"},
      {upper, "MCP server 'up': unsupported transport type 'Stdio'"},
      {empty_type, "MCP server 'et': unsupported transport type ''"},
      {http_no_url, "MCP server 'hn' has no URL configured"},
      {stdio_config("ie", {"--init-error"}), "rpc stdio client 'ie' failed to initialize: Mcp error: -32000: not today"},
      {stdio_config("fr", {"--failing-resources"}),
       "rpc failed to list resources: Mcp error: -32603: resources are broken({\"why\":\"test\"})"},
      {stdio_config("rc", {"--repeat-cursor"}), "rpc failed to list tools: the server repeated the page cursor 'again'"},
  };
  for (const auto& [cfg, want] : cases) {
    // Capturing keeps the children's stderr out of the test output. It is released before the
    // assertion, because a failed ASSERT leaves the function and googletest allows one stderr
    // capture at a time.
    testing::internal::CaptureStderr();
    auto r = McpClient::connect(cfg, std::string("tok"));
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok()) << cfg.name;
    EXPECT_EQ(r.error().message, want);
  }
  // Kept out of the table because only the start of the message is fixed; what follows the last
  // colon is the reason the connection attempt gave.
  auto refused = McpClient::connect(sse, std::string("tok"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.starts_with("MCP server 'ss': failed to open legacy SSE stream 'http://127.0.0.1:1/sse': "))
      << refused.error().message;
}

TEST(McpStdio, ChildSeesConfiguredEnvArgsAndStderrPassesThrough) {
  ::setenv("MCPT_KEEP", "kept", 1);
  ::setenv("MCPT_OVER", "mine", 1);
  // A shell would split "a b" and expand "$HOME". Getting both back unchanged from the args tool
  // shows that arguments reach the child as they are.
  auto cfg = stdio_config("e", {"a b", "$HOME", "--stderr", "child says hi"});
  // Configured variables are laid over the inherited environment: MCPT_OVER changes from "mine" to
  // "theirs", while MCPT_KEEP, which is not listed, still arrives as "kept".
  cfg.env = {{"MCPT_OVER", "theirs"}};
  // The capture has to begin before the child starts, or its early stderr output would be missed.
  testing::internal::CaptureStderr();
  auto c = connect_ok(cfg);
  ASSERT_TRUE(c);
  EXPECT_EQ(text_of(c->call_tool("env", Json{{"name", "MCPT_OVER"}})), "theirs");
  EXPECT_EQ(text_of(c->call_tool("env", Json{{"name", "MCPT_KEEP"}})), "kept");
  EXPECT_EQ(text_of(c->call_tool("args", Json::object())),
            "[\"a b\", \"$HOME\", \"--stderr\", \"child says hi\"]");
  // The client is destroyed while the capture is still on, so output written during shutdown is
  // covered too.
  c.reset();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("child says hi"), std::string::npos);
}

TEST(McpStdio, ToolCallsResultsAndRefusals) {
  auto c = connect_ok(stdio_config("py"));
  ASSERT_TRUE(c);
  EXPECT_EQ(text_of(c->call_tool("echo", Json{{"text", "hi"}})), "echo: hi");
  // Absent arguments and an empty object are different requests, and the server can tell them
  // apart.
  EXPECT_EQ(text_of(c->call_tool("arguments", std::nullopt)), "no arguments");
  EXPECT_EQ(text_of(c->call_tool("arguments", Json::object())), "has arguments");

  // A tool that reports its own failure still gives an ok Result, with is_error set. The Result
  // holds an error only when the call itself could not be completed.
  auto flagged = c->call_tool("flagged", std::nullopt);
  ASSERT_TRUE(flagged.ok());
  EXPECT_TRUE(flagged->is_error);
  EXPECT_FALSE(c->call_tool("echo", std::nullopt)->is_error);

  auto mixed = c->call_tool("mixed", std::nullopt);
  ASSERT_TRUE(mixed.ok());
  // Six content items give eight lines: each embedded resource adds a second line, its text or its
  // binary type. The image preview stops after 32 base64 characters.
  EXPECT_EQ(mcp_result_to_string(*mixed),
            "hello\n[Image: image/png | base64 preview: " + std::string(32, 'A') +
                "…]\n[Audio: audio/wav | base64 bytes omitted]\n[Resource: file:///a.txt]\nalpha\n"
                "[Resource: file:///b.bin]\n[Binary resource: application/octet-stream]\n[Resource: file:///c]");
  // A resource link shares its type with embedded resources and is told apart by having neither
  // text nor blob. It is the last item, index 5.
  auto& link = std::get<types::ResourceContent>(mixed->content[5]);
  EXPECT_EQ(link.mime_type, "text/x-c");
  EXPECT_FALSE(link.text || link.blob);

  // An explicit JSON null is refused, unlike the absent arguments above. These messages carry no
  // "Mcp error" code, in contrast to the server's own refusal of an unknown tool below.
  const std::pair<Json, std::string> refused[] = {{Json(nullptr), "null"}, {Json::array({1}), "[1]"}, {Json("x"), "\"x\""}};
  for (const auto& [args, shown] : refused)
    EXPECT_EQ(text_of(c->call_tool("echo", args)),
              "error: MCP server 'py': tool 'echo' call failed: rpc tool arguments must be a JSON object, got " + shown);
  EXPECT_EQ(text_of(c->call_tool("nope", std::nullopt)),
            "error: MCP server 'py': tool 'nope' call failed: rpc call_tool 'nope' failed: Mcp error: -32602: Unknown tool: nope");

  // A default-constructed client has no backend, and calling it must give an error instead of
  // following a null pointer.
  McpClient bare;
  bare.server_name = "bare";
  EXPECT_EQ(text_of(bare.call_tool("echo", std::nullopt)), "error: MCP client backend missing");
}

// The ask tool makes the server send a request of its own while the tool call is still open, and
// returns the client's answer as text. The client must therefore answer while waiting for its own
// result, or neither side could go on.
TEST(McpStdio, ServerRequestsGetTheirAnswers) {
  auto c = connect_ok(stdio_config("py"));
  ASSERT_TRUE(c);
  const std::pair<std::string, std::string> asks[] = {
      {"ping", R"({"result": {}})"},
      {"roots/list", R"({"result": {"roots": []}})"},
      {"elicitation/create", R"({"result": {"action": "decline"}})"},
      {"sampling/createMessage", R"({"error": {"code": -32601, "message": "sampling/createMessage"}})"},
      {"x/y", R"({"error": {"code": -32601, "message": "x/y"}})"},
  };
  for (const auto& [method, want] : asks)
    EXPECT_EQ(text_of(c->call_tool("ask", Json{{"method", method}, {"params", {{"a", 1}}}})), want) << method;
  // Refusing a request must leave the connection usable.
  EXPECT_EQ(text_of(c->call_tool("echo", Json{{"text", "after"}})), "echo: after");
}

TEST(McpStdio, ConcurrentCallsEachGetTheirOwnAnswer) {
  auto c = connect_ok(stdio_config("py"));
  ASSERT_TRUE(c);
  // The slow call shares the connection with the echo calls, so answers can arrive in another
  // order than the requests and must be matched to their callers. The futures are destroyed before
  // c and wait for their threads, which keeps the reference capture valid.
  auto slow = std::async(std::launch::async, [&] { return text_of(c->call_tool("slow", Json{{"seconds", 0.2}})); });
  std::vector<std::future<std::string>> quick;
  for (int i = 0; i < 8; ++i)
    quick.push_back(std::async(std::launch::async, [&, i] {
      // Each text is different, so a swapped answer would be noticed. The index is captured by
      // value because the loop moves on while the thread runs.
      return text_of(c->call_tool("echo", Json{{"text", std::to_string(i)}}));
    }));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(quick[i].get(), "echo: " + std::to_string(i));
  EXPECT_EQ(slow.get(), "slow done");
}

TEST(McpStdio, TimeLimitedCallIsAbandonedAndTheConnectionGoesOn) {
  auto c = connect_ok(stdio_config("py"));
  ASSERT_TRUE(c);
  // An empty optional means that time ran out: the tool needs 300 ms and gets 30. A call that ends
  // in time yields a Result, which may itself hold an error.
  EXPECT_FALSE(c->call_tool_within("slow", Json{{"seconds", 0.3}}, std::chrono::milliseconds(30)).has_value());
  // The late answer to the abandoned call must not be taken for this one's. The 5 s limit leaves
  // room for the server to finish the slow call first.
  auto later = c->call_tool_within("echo", Json{{"text", "x"}}, std::chrono::milliseconds(5000));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(text_of(*later), "echo: x");
}

TEST(McpStdio, OversizedLineFailsTheConnection) {
  auto c = connect_ok(stdio_config("py"));
  ASSERT_TRUE(c);
  // A line over the limit ends the waiting call with an error that names the limit.
  EXPECT_EQ(text_of(c->call_tool("huge", std::nullopt)),
            "error: MCP server 'py': tool 'huge' call failed: rpc call_tool 'huge' failed: message larger than 64 MiB");
}

TEST(McpStdio, ClosedConnectionFailsLaterCalls) {
  auto c = connect_ok(stdio_config("py"));
  ASSERT_TRUE(c);
  // Closing the backend leaves the client object in place, so later calls report the closed
  // transport.
  c->backend->close();
  EXPECT_EQ(text_of(c->call_tool("echo", std::nullopt)),
            "error: MCP server 'py': tool 'echo' call failed: rpc call_tool 'echo' failed: Transport closed");
  // Snapshots can still be taken after closing, and each is a separate value: clearing the tools
  // of one leaves all ten in the other.
  auto s1 = c->backend->snapshot(), s2 = c->backend->snapshot();
  s1.tools.clear();
  EXPECT_EQ(s2.tools.size(), 10u);
}
