// The client against a server written with the official TypeScript SDK, over each of the three
// transports: the snapshot with tools over three pages, tool calls and their content kinds, the
// answers to the server's own requests, the notifications it sends, and the failures of a
// broken listing and of a server that knows only the older protocol versions.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/tempfile.hpp"
#include "mcp/client.hpp"
#include "mcp/mod.hpp"
#include "node_servers.hpp"
#include "test_support.hpp"

using namespace mcp;
using client::McpClient;
using core::json::Json;
using namespace std::chrono_literals;

namespace {

// Folds both outcomes into one string, so a test can compare a call with a single EXPECT_EQ. Only
// a failed call gets the "error: " prefix. A result the tool itself flagged as an error comes out
// as plain text, so is_error has to be checked apart.
std::string text_of(const core::Result<types::CallToolResult>& r) {
  if (!r.ok()) return "error: " + r.error().message;
  return mcp_result_to_string(*r);
}

// One SDK server on one transport, with the client's record for it.
struct Served {
  // Stays empty for stdio, where the config alone describes the server. For http and sse it holds
  // the server that config.url was taken from.
  std::optional<mcp_test::NodeHttpServer> server;
  types::McpServerConfig config;
};

// The transport string does double duty: it selects the server and becomes config.type, so it has
// to be one of "stdio", "http" and "sse". Flags go to the server unchanged.
Served serve(const std::string& transport, const std::string& name, std::vector<std::string> flags) {
  Served s;
  if (transport == "stdio") {
    s.config = mcp_test::sdk_stdio_config(name, std::move(flags));
    return s;
  }
  s.server.emplace(mcp_test::NodeHttpServer::sdk(transport, std::move(flags)));
  // An EXPECT, because an ASSERT compiles only in a function returning void. A server that is not
  // ready is reported here and the caller still gets a record.
  EXPECT_TRUE(s.server->ready()) << transport;
  s.config.name = name;
  s.config.type = transport;
  s.config.url = s.server->url(transport == "sse" ? "/sse" : "/mcp");
  return s;
}

// Keeps the order in which the server wrote its messages, which lets callers take seen[0] for the
// initialize request. An empty log gives an empty vector, so callers check for that before
// indexing.
std::vector<Json> logged(const std::filesystem::path& log) {
  std::vector<Json> out;
  const std::string text = testing_support::read_file(log);
  for (size_t p = 0; p < text.size();) {
    const size_t nl = text.find('\n', p);
    out.push_back(core::json::parse(text.substr(p, nl - p)).value());
    p = nl + 1;
  }
  return out;
}

// The parameter is the transport name. Members are destroyed in reverse order, so served_ goes
// before tmp_, the directory its log is written to.
class SdkServer : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { tmp_.emplace(core::TempDir::create("mcp-sdk").value()); }
  std::filesystem::path log() const { return tmp_->path() / "log.jsonl"; }
  // Adds the log flag to the test's own flags and keeps the server in served_, so that it lasts as
  // long as the fixture and not just this call. A failed connection gives nullptr, hence the
  // ASSERT_TRUE(c) at each call. The error message is read only when the expectation fails, that
  // is, when there is an error.
  std::shared_ptr<McpClient> connect(std::vector<std::string> flags = {}) {
    flags.push_back("--log");
    flags.push_back(log().string());
    served_ = serve(GetParam(), "sdk", std::move(flags));
    auto r = McpClient::connect(served_.config, std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : nullptr;
  }
  std::optional<core::TempDir> tmp_;
  Served served_;
};

}  // namespace

TEST_P(SdkServer, SnapshotWithToolsOverThreePages) {
  auto c = connect({"--pages", "3"});
  ASSERT_TRUE(c);
  std::vector<std::string> names;
  for (const auto& t : c->tools) names.push_back(t.name);
  // The pages are joined in the order they were asked for; the indexes into tools below depend on
  // it.
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "flagged", "mixed", "notify", "ask", "read-file"}));
  EXPECT_EQ(c->tools[0].description, "Echoes its text");
  // Index 2 is "mixed", which has no description: the field stays empty and is not filled with a
  // default text.
  EXPECT_FALSE(c->tools[2].description);
  ASSERT_TRUE(c->server_info);
  EXPECT_EQ(c->server_info->name, "sdk-test");
  EXPECT_EQ(c->instructions, "be nice");
  ASSERT_TRUE(c->capabilities.tools && c->capabilities.resources && c->capabilities.prompts);
  EXPECT_TRUE(c->capabilities.tools->list_changed);
  EXPECT_TRUE(c->capabilities.resources->subscribe);
  ASSERT_EQ(c->resources.size(), 1u);
  EXPECT_EQ(core::json::dump_compact(*c->resources[0].annotations), R"({"priority":0.5})");
  ASSERT_EQ(c->prompts.size(), 1u);
  ASSERT_EQ(c->prompts[0].arguments.size(), 2u);
  EXPECT_TRUE(c->prompts[0].arguments[0].required);
  EXPECT_FALSE(c->prompts[0].arguments[1].required);

  // What the server received: the initialize params, then the three pages asked in order.
  auto seen = logged(log());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0]["method"], "initialize");
  // Roots are the one capability the client announces, without change notices.
  EXPECT_EQ(core::json::dump_compact(seen[0]["params"]["capabilities"]), R"({"roots":{"listChanged":false}})");
  // The first version offered depends on the transport: the legacy event stream starts at the
  // older one, stdio and http at the newest listed here.
  const std::string version = GetParam() == "sse" ? "2024-11-05" : "2025-11-25";
  EXPECT_EQ(seen[0]["params"]["protocolVersion"], version);
  // "-" marks a request without a cursor, whether params is absent or merely lacks it. Three pages
  // therefore read "-", "1", "2": the first is asked for without a cursor, each later one with a
  // cursor of its own.
  std::vector<std::string> cursors;
  for (const auto& m : seen)
    if (m.value("method", "") == "tools/list")
      cursors.push_back(m.contains("params") && m["params"].contains("cursor") ? m["params"]["cursor"].get<std::string>() : "-");
  EXPECT_EQ(cursors, (std::vector<std::string>{"-", "1", "2"}));
}

TEST_P(SdkServer, ToolCallsContentKindsAndRefusals) {
  auto c = connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(text_of(c->call_tool("echo", Json{{"text", "hi"}})), "echo: hi");
  // A tool that reports failure still answers the request, so the call is ok() and the failure
  // shows only in is_error. Compare "nope" below, where the request itself is refused and ok() is
  // false.
  auto flagged = c->call_tool("flagged", std::nullopt);
  ASSERT_TRUE(flagged.ok());
  EXPECT_TRUE(flagged->is_error);
  EXPECT_EQ(mcp_result_to_string(*flagged), "it went wrong");
  EXPECT_FALSE(c->call_tool("echo", std::nullopt)->is_error);

  // One line or more per content item: an image shows its type and the first 32 base64 characters,
  // audio only its type, a text resource its URI and then its text, a binary one its URI and type.
  // The last item has nothing but a URI.
  EXPECT_EQ(text_of(c->call_tool("mixed", std::nullopt)),
            "hello\n[Image: image/png | base64 preview: " + std::string(32, 'A') +
                "…]\n[Audio: audio/wav | base64 bytes omitted]\n[Resource: file:///a.txt]\nalpha\n"
                "[Resource: file:///b.bin]\n[Binary resource: application/octet-stream]\n[Resource: file:///c]");
  // The message is built in layers: server and tool name, then the rpc step, then the server's own
  // code and text.
  EXPECT_EQ(text_of(c->call_tool("nope", std::nullopt)),
            "error: MCP server 'sdk': tool 'nope' call failed: rpc call_tool 'nope' failed: Mcp error: -32602: Unknown tool: nope");

  // Two calls at once on the one client each get their own answer.
  auto a = std::async(std::launch::async, [&] { return text_of(c->call_tool("echo", Json{{"text", "a"}})); });
  // launch::async gives each call its own thread. The default policy may defer the work until
  // get(), and the calls would then run one after the other.
  auto b = std::async(std::launch::async, [&] { return text_of(c->call_tool("echo", Json{{"text", "b"}})); });
  EXPECT_EQ(a.get(), "echo: a");
  EXPECT_EQ(b.get(), "echo: b");
}

TEST_P(SdkServer, ServerRequestsGetTheirAnswers) {
  auto c = connect();
  ASSERT_TRUE(c);
  // The "ask" tool makes the server send the named method to the client and returns the client's
  // answer as text. Elicitation is declined, while sampling is treated like the made-up "x/y":
  // error -32601 with the method name as its message.
  const std::pair<std::string, std::string> asks[] = {
      {"ping", R"({"result":{}})"},
      {"roots/list", R"({"result":{"roots":[]}})"},
      {"elicitation/create", R"({"result":{"action":"decline"}})"},
      {"sampling/createMessage", R"({"error":{"code":-32601,"message":"sampling/createMessage"}})"},
      {"x/y", R"({"error":{"code":-32601,"message":"x/y"}})"},
  };
  for (const auto& [method, want] : asks)
    EXPECT_EQ(text_of(c->call_tool("ask", Json{{"method", method}, {"params", {{"a", 1}}}})), want) << method;
}

TEST_P(SdkServer, NotificationsPassedOnSharedAndBounded) {
  auto c = connect();
  ASSERT_TRUE(c);
  // The ASSERT inside leaves only this lambda; the test itself goes on after a failure.
  auto notify = [&](const Json& notices) {
    auto r = c->call_tool("notify", Json{{"notices", notices}});
    ASSERT_TRUE(r.ok()) << r.error().message;
  };
  auto changed = [](const std::string& what) { return Json{{"method", "notifications/" + what + "/list_changed"}}; };

  // Sent before anyone subscribed: the first subscription gets them, in order, in their
  // passed-on form; the log and progress notices reach no one.
  notify(Json::array({
      Json{{"method", "notifications/message"}, {"params", {{"level", "info"}, {"data", "log"}}}},
      Json{{"method", "notifications/progress"}, {"params", {{"progressToken", 1}, {"progress", 5}}}},
      Json{{"method", "notifications/resources/updated"}, {"params", {{"uri", "file:///a"}, {"title", "A"}}}},
      changed("tools"),
      changed("prompts"),
  }));
  auto first = c->backend->subscribe_to_notifications();
  // Reading stops after 300 ms without a notice, so a surplus notice arriving within that time
  // would be caught as well.
  std::vector<std::string> got;
  while (auto v = first->next(300ms)) got.push_back(core::json::dump_compact(*v));
  // The title sent with the resource update is gone: just the uri is passed on.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"file:///a"}})",
                     R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})",
                     R"({"jsonrpc":"2.0","method":"notifications/prompts/list_changed"})",
                 }));

  // Two subscriptions share three notices, each delivered once.
  auto second = c->backend->subscribe_to_notifications();
  notify(Json::array({changed("tools"), changed("prompts"), changed("resources")}));
  std::vector<std::string> all;
  // Which subscription receives which notice is not fixed, so both are drained into one list, and
  // it is sorted before comparing.
  for (auto* s : {first.get(), second.get()})
    while (auto v = s->next(300ms)) all.push_back((*v)["method"]);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"notifications/prompts/list_changed", "notifications/resources/list_changed",
                                           "notifications/tools/list_changed"}));
  // Without this the second subscription would take a share of the notices below, and neither the
  // count nor the order seen by the first would hold.
  second.reset();

  // A subscriber that does not read holds at 100; nothing is lost behind it.
  Json many = Json::array();
  // 150 is 50 more than a subscriber holds, so the last 50 have to wait until reading makes room.
  for (int i = 0; i < 150; ++i)
    many.push_back(Json{{"method", "notifications/resources/updated"}, {"params", {{"uri", std::to_string(i)}}}});
  notify(many);
  // Waits up to 400 times 5 ms, about 2 s, for the buffer to fill. The further 20 ms leave time
  // for it to run past 100, which the exact comparison would then show.
  for (int i = 0; i < 400 && first->buffered() < 100; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(first->buffered(), 100u);
  for (int i = 0; i < 150; ++i) ASSERT_EQ((*first->next(5s))["params"]["uri"], std::to_string(i)) << i;

  // The streams end with the connection.
  c->backend->close();
  EXPECT_FALSE(first->next(5s));
  // next() comes back empty on a timeout too; ended() is what tells the two apart.
  EXPECT_TRUE(first->ended());
}

// Each value is also the suffix of the test's name, where gtest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Transports, SdkServer, testing::Values("stdio", "http", "sse"),
                         [](const auto& info) { return info.param; });

TEST(SdkServerOnly, ToolsOnlyServerIsAskedForToolsAlone) {
  auto tmp = core::TempDir::create("mcp-sdk").value();
  const auto log = tmp.path() / "log.jsonl";
  auto c = McpClient::connect(mcp_test::sdk_stdio_config("t", {"--tools-only", "--log", log.string()}), std::nullopt);
  ASSERT_TRUE(c.ok()) << c.error().message;
  std::vector<std::string> methods;
  for (const auto& m : logged(log)) methods.push_back(m.value("method", "-"));
  // The exact list shows that no resources/list or prompts/list goes out to a server that did not
  // announce those capabilities.
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list"}));
  EXPECT_FALSE((*c)->capabilities.resources);
  EXPECT_FALSE((*c)->capabilities.prompts);
  EXPECT_EQ((*c)->tools.size(), 6u);
}

TEST(SdkServerOnly, FailingResourceListingFailsTheConnection) {
  for (const std::string transport : {"stdio", "http"}) {
    auto s = serve(transport, "fr", {"--failing-resources"});
    auto r = McpClient::connect(s.config, std::nullopt);
    ASSERT_FALSE(r.ok()) << transport;
    // The error's data object is appended in parentheses after the message. One failed listing
    // makes the whole connect fail; no client with partial contents is returned.
    EXPECT_EQ(r.error().message, "rpc failed to list resources: Mcp error: -32603: resources are broken({\"why\":\"test\"})");
  }
}

TEST(SdkServerOnly, HttpServerRefusingTheFirstTwoVersions) {
  auto tmp = core::TempDir::create("mcp-sdk").value();
  const auto log = tmp.path() / "log.jsonl";
  auto s = serve("http", "old", {"--refuse", "2025-11-25,2025-06-18", "--log", log.string()});
  testing::internal::CaptureStderr();
  auto c = McpClient::connect(s.config, std::nullopt);
  // The capture ends before the first ASSERT, so a failing test does not leave stderr redirected.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c.ok()) << c.error().message;
  // The refusal's body is quoted as the server sent it: the SDK's JSON-RPC error object.
  auto line = [](const std::string& v) {
    return "mcp: server 'old' does not support protocol version " + v +
           " (rpc http client 'old' failed to initialize: Transport send error: HTTP status 400 Bad Request: "
           "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32000,\"message\":\"Bad Request: Unsupported protocol version " +
           v + "\"},\"id\":null}); trying fallback\n";
  };
  // One line per refused version and nothing else: 2025-11-25, then 2025-06-18, after which
  // 2025-03-26 is accepted silently.
  EXPECT_EQ(err, line("2025-11-25") + line("2025-06-18"));
  // Only the accepted attempt reached the SDK's transport, and the session works on it.
  auto seen = logged(log);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0]["params"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(text_of((*c)->call_tool("echo", Json{{"text", "old"}})), "echo: old");
}
