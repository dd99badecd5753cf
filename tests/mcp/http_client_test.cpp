// Streamable HTTP against a loopback fake: headers on the wire, the session id, JSON and
// event-stream answers, the protocol-version fallback and oversized bodies.
#include <httplib.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "mcp/client.hpp"
#include "mcp/mod.hpp"

using namespace mcp;
using core::json::Json;

namespace {

// The tests run the real client against a small HTTP server on its own thread, which notes the
// headers of each POST in a Seen before choosing an answer. Its switches are set before the client
// connects, because connecting already sends initialize and tools/list. The optional fields keep a
// header that was not sent apart from one sent empty. A test reads the record back through locked
// copies once the calls have returned.
struct Seen {
  std::string method;
  std::optional<std::string> authorization, session, version;
};

// The constructor returns only when the server is listening, and the destructor stops it and joins
// its thread. The mutex guards the record, the delete count and the refused versions, which the
// test and the server's threads share.
class FakeHttpServer {
 public:
  // Atomic or locked: the server's threads read them.
  std::atomic<bool> event_stream = false;  // answer requests as event streams
  std::atomic<bool> huge = false;          // tools/call answers with an oversized body
  void refuse_versions(std::set<std::string> versions) {  // initialize with these answers 400
    std::lock_guard g(mu_);
    refused_versions_ = std::move(versions);
  }

  FakeHttpServer() {
    srv_.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    srv_.Delete("/mcp", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard g(mu_);
      ++deletes_;
      res.status = 200;
    });
    // Binding before the thread starts fixes the port, so url() is right as soon as the
    // constructor returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() before the listener runs would be lost and the join would wait for ever.
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~FakeHttpServer() {
    // The listener must be told to stop first, or the join would never return.
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  std::vector<Seen> seen() {
    std::lock_guard g(mu_);
    return seen_;
  }
  int deletes() {
    std::lock_guard g(mu_);
    return deletes_;
  }

 private:
  // Runs on the server's threads. A refused initialize is recorded too, so seen() holds failed
  // attempts as well as the successful one.
  void handle(const httplib::Request& req, httplib::Response& res) {
    auto msg = core::json::parse(req.body).value();
    const std::string method = msg.value("method", "");
    {
      std::lock_guard g(mu_);
      Seen s{method, {}, {}, {}};
      if (req.has_header("Authorization")) s.authorization = req.get_header_value("Authorization");
      if (req.has_header("Mcp-Session-Id")) s.session = req.get_header_value("Mcp-Session-Id");
      if (req.has_header("MCP-Protocol-Version")) s.version = req.get_header_value("MCP-Protocol-Version");
      seen_.push_back(s);
    }
    // A message without an id is a notification: it gets 202 and no JSON-RPC reply.
    if (!msg.contains("id")) {
      res.status = 202;
      return;
    }
    // Stays null for a method not handled below, which is then answered with a null result.
    Json result;
    if (method == "initialize") {
      const std::string v = msg["params"]["protocolVersion"];
      bool refused = false;
      {
        std::lock_guard g(mu_);
        refused = refused_versions_.count(v) > 0;
      }
      if (refused) {
        res.status = 400;
        res.set_content("Bad Request: Unsupported protocol version " + v, "text/plain");
        return;
      }
      // The id is handed out on a successful initialize only; later requests are expected to send
      // it back.
      res.set_header("Mcp-Session-Id", "sess-1");
      // The offered version is echoed, so the version agreed on is the first one not refused.
      result = {{"protocolVersion", v}, {"capabilities", {{"tools", Json::object()}}}, {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      result = {{"tools", Json::array({{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}})}};
    } else if (method == "tools/call") {
      if (huge) {
        // That is 67108864 + 10 bytes, just past 64 MiB. The blanks hold no JSON value, but the
        // test expects the size to be reported, not a parse error.
        res.set_content(std::string((64u << 20) + 10, ' '), "application/json");
        return;
      }
      result = {{"content", Json::array({{{"type", "text"}, {"text", "echo: " + msg["params"]["arguments"]["text"].get<std::string>()}}})}};
    }
    Json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}};
    // The stream form opens with a comment line and uses CRLF endings, both of which the client's
    // event parser has to accept. The blank line ends the event.
    if (event_stream)
      res.set_content(": comment\r\nevent: message\r\ndata: " + core::json::dump_compact(reply) + "\r\n\r\n", "text/event-stream");
    else
      res.set_content(core::json::dump_compact(reply), "application/json");
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  int deletes_ = 0;
  std::set<std::string> refused_versions_;
};

types::McpServerConfig http_config(const std::string& url) {
  types::McpServerConfig c;
  c.name = "web";
  c.type = "http";
  c.url = url;
  return c;
}

}  // namespace

TEST(McpHttp, JsonAndEventStreamAnswersWithSessionAndHeaders) {
  // A fresh server for each form starts with an empty record and no deletes.
  for (bool sse : {false, true}) {
    FakeHttpServer fake;
    fake.event_stream = sse;
    {
      testing::internal::CaptureStderr();
      // The client lives only in this inner block, so it is destroyed before the record and the
      // delete count are read.
      auto c = client::McpClient::connect(http_config(fake.url()), std::nullopt);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      ASSERT_TRUE(c.ok()) << c.error().message;
      ASSERT_EQ((*c)->tools.size(), 1u);
      auto r = (*c)->call_tool("echo", Json{{"text", "hi"}});
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(mcp_result_to_string(*r), "echo: hi");
    }
    auto seen = fake.seen();
    // The four are initialize, the initialized notification, tools/list and tools/call. A DELETE
    // has its own handler and is not recorded here.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "initialize");
    // Before the first answer there is neither a session nor an agreed version to send.
    EXPECT_FALSE(seen[0].session);
    EXPECT_FALSE(seen[0].version);
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_FALSE(seen[i].authorization) << i;
    for (size_t i = 1; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].session, "sess-1") << seen[i].method;
      EXPECT_EQ(seen[i].version, "2025-11-25") << seen[i].method;
    }
    // Destroying the client ends its session with one DELETE.
    EXPECT_EQ(fake.deletes(), 1);
  }
}

TEST(McpHttp, TokenIsSentAsBearer) {
  FakeHttpServer fake;
  auto c = client::McpClient::connect(http_config(fake.url()), std::string("s3cret"));
  ASSERT_TRUE(c.ok()) << c.error().message;
  // The token goes out from initialize on, not just after the session exists.
  for (const auto& s : fake.seen()) EXPECT_EQ(s.authorization, "Bearer s3cret") << s.method;
}

TEST(McpHttp, VersionFallbackTable) {
  struct Case {
    std::set<std::string> refused;
    // How many "; trying fallback" messages are expected on standard error.
    size_t lines;
    bool connects;
  };
  const Case cases[] = {
      {{}, 0, true},
      {{"2025-11-25", "2025-06-18"}, 2, true},
      {{"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"}, 4, false},
  };
  for (const auto& k : cases) {
    FakeHttpServer fake;
    fake.refuse_versions(k.refused);
    testing::internal::CaptureStderr();
    auto c = client::McpClient::connect(http_config(fake.url()), std::nullopt);
    const std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    // Stepping one past each match keeps find from returning the same place for ever.
    for (size_t p = 0; (p = err.find("; trying fallback\n", p)) != std::string::npos; ++p) ++lines;
    EXPECT_EQ(lines, k.lines);
    EXPECT_EQ(c.ok(), k.connects);
    if (k.lines >= 2) {
      // Only the first line is compared in full. Without a newline, npos + 1 wraps to 0 and the
      // empty string fails the comparison.
      EXPECT_EQ(err.substr(0, err.find('\n') + 1),
                "mcp: server 'web' does not support protocol version 2025-11-25 (rpc http client 'web' failed to initialize: "
                "Transport send error: HTTP status 400 Bad Request: Bad Request: Unsupported protocol version "
                "2025-11-25); trying fallback\n");
    }
    if (!k.connects) {
      EXPECT_EQ(c.error().message,
                "rpc http client 'web' failed to initialize: Transport send error: HTTP status 400 Bad Request: Bad "
                "Request: Unsupported protocol version 2024-11-05");
    }
    if (k.connects && k.lines == 2) {
      std::vector<std::string> versions;
      // Two versions were refused, so the third, 2025-03-26, is the one the request after the
      // handshake must carry.
      for (const auto& s : fake.seen())
        if (s.method == "tools/list") versions.push_back(s.version.value_or(""));
      EXPECT_EQ(versions, std::vector<std::string>{"2025-03-26"});
    }
  }
}

TEST(McpHttp, UnreachableServerFailsAtOnceWithoutFallback) {
  int port;
  {
    FakeHttpServer gone;
    port = std::stoi(gone.url().substr(17, gone.url().find('/', 17) - 17));
  }
  testing::internal::CaptureStderr();
  auto c = client::McpClient::connect(http_config("http://127.0.0.1:" + std::to_string(port) + "/mcp"), std::nullopt);
  // An empty standard error shows that a failed connection is not taken for a refused version.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(c.ok());
  // Only the start is compared, as the rest depends on how the connection failed.
  EXPECT_TRUE(c.error().message.starts_with("rpc http client 'web' failed to initialize: Transport send error: ")) << c.error().message;
}

TEST(McpHttp, OversizedBodyFailsTheRequest) {
  FakeHttpServer fake;
  // Only tools/call is affected, so the connection below still succeeds.
  fake.huge = true;
  auto c = client::McpClient::connect(http_config(fake.url()), std::nullopt);
  ASSERT_TRUE(c.ok());
  auto r = (*c)->call_tool("echo", Json{{"text", "x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "MCP server 'web': tool 'echo' call failed: rpc call_tool 'echo' failed: Transport send error: message larger than 64 MiB");
}
