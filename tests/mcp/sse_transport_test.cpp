// The legacy event-stream transport against a loopback server: endpoint discovery and its
// failures, the event-stream reading rules, the answers to a POST, and a whole client
// connection (handshake, tool list, call) over it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/clock.hpp"
#include "fake_sse_server.hpp"
#include "mcp/client.hpp"
#include "mcp/manager.hpp"
#include "mcp/oauth.hpp"
#include "mcp/transport.hpp"

using namespace mcp;
using namespace std::chrono_literals;

namespace {

// Turns the three outcomes of receive() into one string: an error, a message, or "<end>" once the
// transport is closed. It blocks while nothing is queued, so call it only when a message or a
// close is due.
std::string next(transport::Transport& t) {
  auto r = t.receive();
  if (!r.ok()) return "error: " + r.error().message;
  return r.value() ? **r : "<end>";
}

// The fixed name "legacy" appears in the error texts compared below. auth is the whole header
// value, such as "Bearer t", unlike McpClient::connect, which takes the bare token.
core::Result<std::unique_ptr<transport::Transport>> connect(FakeSseServer& srv, std::optional<std::string> auth = {}) {
  return transport::legacy_sse("legacy", srv.url(), std::move(auth));
}

}  // namespace

TEST(LegacySse, EndpointResolution) {
  // Surrounding blanks are trimmed, then the data is resolved as a URL reference. "msg" replaces
  // the last path segment and drops the base's query, "?s=2" keeps the path, and "//other:2/p"
  // keeps only the scheme. The result may name another host.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"http://h:1/sse", "/messages?sid=1", "http://h:1/messages?sid=1"},
      {"http://h:1/sse", " /messages/?sid=7 \n", "http://h:1/messages/?sid=7"},
      {"http://h:1/a/sse?x=1", "msg", "http://h:1/a/msg"},
      {"http://h:1/a/b/sse", "../m", "http://h:1/a/m"},
      {"http://h:1/sse", "?s=2", "http://h:1/sse?s=2"},
      {"http://h:1/sse", "//other:2/p", "http://other:2/p"},
      {"http://h:1/sse", "https://x.example/post", "https://x.example/post"},
  };
  for (const auto& [base, data, want] : cases) {
    auto r = transport::resolve_legacy_endpoint(base, data);
    ASSERT_TRUE(r.ok()) << data;
    EXPECT_EQ(*r, want) << data;
  }
  // Data that is blank after trimming is an error, although an empty reference would otherwise
  // resolve to the base URL itself.
  EXPECT_EQ(transport::resolve_legacy_endpoint("http://h/sse", "  \n").error().message,
            "legacy SSE endpoint event did not include a POST endpoint");
  EXPECT_TRUE(transport::resolve_legacy_endpoint("not a url", "/m").error().message.starts_with(
      "invalid legacy SSE base URL 'not a url': "));
}

TEST(LegacySse, EventStreamReadingRules) {
  FakeSseServer srv;
  // CRLF lines, a comment inside an event, no space / two spaces after the colon, an unnamed
  // event, a foreign-named event, a JSON message over several data lines, a blank-data event,
  // unknown fields, and a last event without its closing blank line.
  srv.set_prelude("event: endpoint\r\ndata: /messages?sid=1\r\n\r\n");
  // connect returns only after the endpoint event has been read, so the prelude has to be set
  // before it.
  auto t = connect(srv);
  ASSERT_TRUE(t.ok()) << t.error().message;
  // The data lines of one event are joined before parsing, so JSON may break between them. The
  // event name "tick" makes no difference, and the blank-data event yields nothing: the read after
  // "b" gives "c".
  srv.push(
      ":comment\n"
      "data:{\"jsonrpc\":\"2.0\",\n: inside\ndata: \"method\":\"a\"}\n\n"
      "event: tick\nid: 4\nretry: 10\ndata:  {\"jsonrpc\":\"2.0\",\"method\":\"b\"}\n\n"
      "event: message\ndata: \t \n\n"
      "data: {\"jsonrpc\":\"2.0\",\n"
      "data:   \"method\":\"c\"}\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"method\":\"\xE2\x82");
  srv.push("\xAC\"}");  // a character split across two chunks
  // The end of the stream completes the last event. The HTML standard's rules would discard an
  // event without its blank line; this reader delivers it.
  srv.end_stream();
  EXPECT_EQ(next(**t), R"({"jsonrpc":"2.0","method":"a"})");
  EXPECT_EQ(next(**t), R"({"jsonrpc":"2.0","method":"b"})");
  EXPECT_EQ(next(**t), R"({"jsonrpc":"2.0","method":"c"})");
  EXPECT_EQ(next(**t), "{\"jsonrpc\":\"2.0\",\"method\":\"\xE2\x82\xAC\"}");

  // The stream has ended, the POST path still works: a JSON answer lands in the queue.
  srv.answer({200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":{}})"});
  ASSERT_TRUE((*t)->send(R"({"jsonrpc":"2.0","id":1,"method":"x"})").ok());
  EXPECT_EQ(next(**t), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // The query of the announced endpoint is kept, since it carries the session id.
  EXPECT_EQ(srv.posts().at(0).path, "/messages?sid=1");
  // receive waits after the stream's end; close wakes it with the end.
  auto pending = std::async(std::launch::async, [&] { return next(**t); });
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  (*t)->close();
  EXPECT_EQ(pending.get(), "<end>");
}

TEST(LegacySse, ConnectFailures) {
  struct Case {
    std::string prelude;
    // Closes the stream after the prelude. It also serves as the expectation for stderr: a plain
    // close prints nothing, while the two cases that leave the stream open fail in the reading and
    // do print.
    bool end;
    std::string want;
  } cases[] = {
      {"", true, "legacy SSE stream closed before announcing endpoint"},
      {"event: endpoint\ndata:\n\n", false, "legacy SSE endpoint event did not include a POST endpoint"},
      {"event: ping\ndata: hello\n\n", false, "MCP server 'legacy': failed to parse legacy SSE JSON payload: "},
  };
  for (const auto& c : cases) {
    FakeSseServer srv;
    srv.set_prelude(c.prelude);
    if (c.end) srv.end_stream();
    testing::internal::CaptureStderr();
    auto t = connect(srv);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(t.ok()) << c.prelude;
    // Only the start is compared, because the JSON case goes on with the parser's own text. That
    // case also shows that an event named "ping" is read as a message even before the endpoint is
    // known.
    EXPECT_TRUE(t.error().message.starts_with(c.want)) << t.error().message;
    // Only a reading that failed writes a line.
    EXPECT_EQ(err.empty(), c.end) << err;
  }

  FakeSseServer missing;
  missing.set_get_answer(404, "no such stream");
  EXPECT_EQ(connect(missing).error().message, "MCP server 'legacy': legacy SSE stream returned HTTP 404 Not Found: no such stream");
  FakeSseServer denied;
  denied.set_get_answer(401, "");
  // With an empty body the message still ends in a colon and a space.
  EXPECT_EQ(connect(denied, "Bearer t").error().message, "MCP server 'legacy': legacy SSE stream returned HTTP 401 Unauthorized: ");
  EXPECT_EQ(denied.get_authorization(), "Bearer t");
}

TEST(LegacySse, NoEndpointTimesOutOnTheClock) {
  FakeSseServer srv;
  // A comment line keeps the stream open but is no event, so the wait for the endpoint goes on.
  srv.set_prelude(": waiting\n\n");
  core::ManualClock clock;
  // Runs on a thread of its own because the call blocks until this test moves the clock.
  auto fut = std::async(std::launch::async, [&] { return transport::legacy_sse("legacy", srv.url(), std::nullopt, clock); });
  while (clock.waiters() == 0) std::this_thread::sleep_for(1ms);
  // The loop above makes sure the wait has begun; time advanced earlier would not count towards
  // it. 9 s are not enough, and one more makes the 10 s limit.
  clock.advance(9s);
  EXPECT_EQ(fut.wait_for(20ms), std::future_status::timeout);
  clock.advance(1s);
  auto t = fut.get();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message, "MCP server 'legacy': timed out waiting for legacy SSE endpoint event");
}

TEST(LegacySse, AnswersToAPostAndEndpointRedirect) {
  FakeSseServer srv;
  srv.set_prelude("event: endpoint\ndata: " + srv.base() + "/first\n\n");
  auto t = connect(srv, "Bearer tok");
  ASSERT_TRUE(t.ok()) << t.error().message;
  const std::string msg = R"({"jsonrpc":"2.0","method":"n"})";

  // Neither a 202 nor a 200 with an empty body queues anything: the first message read below is
  // "s", from a later answer.
  srv.answer({202, "", ""});
  EXPECT_TRUE((*t)->send(msg).ok());
  srv.answer({200, "application/json", ""});
  EXPECT_TRUE((*t)->send(msg).ok());
  srv.answer({500, "text/plain", "oops"});
  // The failure is returned by send alone. The transport is not closed by it, as the sends that
  // follow show.
  EXPECT_EQ((*t)->send(msg).error().message, "MCP server 'legacy': HTTP 500 Internal Server Error from legacy SSE transport: oops");
  // An event-stream answer (with a charset) is read in the background.
  srv.answer({200, "text/event-stream; charset=utf-8", "data: {\"jsonrpc\":\"2.0\",\"method\":\"s\"}\n\n"});
  EXPECT_TRUE((*t)->send(msg).ok());
  EXPECT_EQ(next(**t), R"({"jsonrpc":"2.0","method":"s"})");
  // The same in capitals is not an event stream: its body fails as JSON.
  srv.answer({200, "TEXT/EVENT-STREAM", "data: {}\n\n"});
  EXPECT_TRUE((*t)->send(msg).error().message.starts_with("MCP server 'legacy': failed to parse legacy SSE JSON payload: "));

  // A second endpoint redirects the sends after it.
  srv.push("event: endpoint\ndata: /second\n\n");
  // The new endpoint arrives on the event stream while sends go out on their own path, so the
  // first few may still reach /first. Up to 200 tries, 5 ms apart, give it about a second.
  for (int i = 0; i < 200; ++i) {
    srv.answer({202, "", ""});
    ASSERT_TRUE((*t)->send(msg).ok());
    if (srv.posts().back().path == "/second") break;
    std::this_thread::sleep_for(5ms);
  }
  auto posts = srv.posts();
  EXPECT_EQ(posts.front().path, "/first");
  EXPECT_EQ(posts.back().path, "/second");
  // The authorization header goes with the sends to the second endpoint too.
  for (const auto& p : posts) EXPECT_EQ(p.authorization, "Bearer tok");
}

TEST(LegacySse, WholeClientOverTheTransport) {
  FakeSseServer srv;
  srv.set_prelude("event: endpoint\ndata: /messages?sid=9\n\n");
  types::McpServerConfig cfg;
  cfg.name = "old";
  cfg.type = "sse";
  cfg.url = srv.url();
  // The bare token becomes "Bearer tok" in the header checked below.
  auto c = client::McpClient::connect(cfg, std::string("tok"));
  ASSERT_TRUE(c.ok()) << c.error().message;
  ASSERT_EQ((*c)->tools.size(), 1u);
  EXPECT_EQ((*c)->tools[0].name, "echo");
  auto r = (*c)->call_tool("echo", core::json::Json{{"text", "hi"}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(std::get<types::TextContent>(r->content.at(0)).text, "echo: hi");
  // The first POST is the initialize request, which offers the older protocol version on this
  // transport.
  auto init = core::json::parse(srv.posts().at(0).body).value();
  EXPECT_EQ(init["params"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(srv.get_authorization(), "Bearer tok");

  // A line break cannot stand in a header value, so connect refuses the token with an error that
  // does not name the server.
  auto bad = client::McpClient::connect(cfg, std::string("a\nb"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "invalid bearer token header: failed to parse header value");
}

TEST(LegacySse, OversizedEventEndsTheReading) {
  FakeSseServer srv;
  srv.set_prelude("event: endpoint\ndata: /m\n\n");
  auto t = connect(srv);
  ASSERT_TRUE(t.ok()) << t.error().message;
  testing::internal::CaptureStderr();
  // 17 data lines of 1 MiB each: the event passes 16 MiB before its blank line.
  const std::string line = "data: " + std::string(1 << 20, 'x') + "\n";
  // The limit is on the event as a whole: each line is just over 1 MiB, and only their sum goes
  // past 16.
  for (int i = 0; i < 17; ++i) srv.push(line);
  srv.push("\n");
  srv.end_stream();
  // The listener stops with its line; the transport itself stays usable.
  std::string err;
  // Polls for up to 5 s. Captured text can be read only by ending the capture, so every 50 rounds,
  // about half a second, it is collected and a new capture begun. One is therefore active whenever
  // the loop ends, for the final read below.
  for (int i = 0; i < 500 && err.find("closed with error") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    if (i % 50 == 49) {
      err += testing::internal::GetCapturedStderr();
      testing::internal::CaptureStderr();
    }
  }
  err += testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("mcp: legacy SSE stream closed with error (legacy): failed reading SSE stream: event larger than 16 MiB\n"),
            std::string::npos)
      << err.substr(0, 300);
  srv.answer({200, "application/json", R"({"jsonrpc":"2.0","method":"still"})"});
  ASSERT_TRUE((*t)->send("{}").ok());
  EXPECT_EQ(next(**t), R"({"jsonrpc":"2.0","method":"still"})");
}

TEST(LegacySse, TheManagerSendsTheStoredToken) {
  FakeSseServer srv;
  srv.set_prelude("event: endpoint\ndata: /messages\n\n");
  // The process id in the name keeps test processes running at the same time out of each other's
  // tokens.
  const auto tokens = std::filesystem::temp_directory_path() / ("sse-tokens-" + std::to_string(::getpid()));
  ::setenv("TOLVANE_MCP_TOKENS_DIR", tokens.c_str(), 1);
  // Has to come after the variable is set, so that the token lands in the temporary directory. The
  // last field, "old", matches cfg.name below, the name the manager connects under.
  ASSERT_TRUE(oauth::store_mcp_token({"stored-at", std::nullopt, std::nullopt, std::nullopt, "old"}).ok());
  types::McpServerConfig cfg;
  cfg.name = "old";
  cfg.type = "sse";
  cfg.url = srv.url();
  // The test never creates this directory; the server reaches the manager through connect_server
  // and not from a config file.
  manager::McpManager m(tokens / "no-configs");
  testing::internal::CaptureStdout();
  m.connect_server(cfg);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "mcp: server 'old' connected (1 tools, transport sse)\n");
  EXPECT_EQ(srv.get_authorization(), "Bearer stored-at");
  // The stored token goes with every POST as well as with the GET that opens the stream.
  for (const auto& p : srv.posts()) EXPECT_EQ(p.authorization, "Bearer stored-at");
  m.close_all();
  ::unsetenv("TOLVANE_MCP_TOKENS_DIR");
  std::filesystem::remove_all(tokens);
}
