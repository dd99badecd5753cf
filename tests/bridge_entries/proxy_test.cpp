// Webhook requests replayed against the local API, and local event streams relayed upstream.
#include "canned_server.hpp"
#include "core/base64.hpp"
#include "relay_fixture.hpp"

namespace relay_tests {
namespace {

using namespace std::chrono_literals;

// Tests choose the local side themselves, either the real API server or a `CannedServer` set as
// the base URL, and then call `connect`. Replies and events are both read back from the relay's
// record of received frames.
class ProxyTest : public RelayTest {
 protected:
  // A session with both app-API entries assigned.
  void connect(fake_ws::FakeWebSocketServer& relay) {
    // The port is known only once the relay exists, so the config is written here, before the
    // session thread starts.
    write_config(relay.port(), Json::parse(R"({"share":{"enabled":true}})"));
    start_session();
    // Frames sent later name these entries, so no test may go on until both have been assigned.
    ASSERT_TRUE(eventually([&] { return reg_->api_entry.get().has_value() && reg_->stream_entry.get().has_value(); }));
  }
  // Sends one webhook request frame and waits for its reply.
  std::optional<Json> call(fake_ws::FakeWebSocketServer& relay, Json request) {
    std::string id;
    relay.send({fake_ws::Frame::text(webhook_frame(std::move(request), id).dump())});
    return wait_frame(relay, [&](const Json& f) { return is_reply_to(f, id); });
  }
  // Returns as soon as the frame is sent, without waiting for the stream to open. `sid` is present
  // even when empty, as the global kinds leave it.
  void subscribe(fake_ws::FakeWebSocketServer& relay, const std::string& upstream, const std::string& kind,
                 const std::string& sid = "") {
    Json f = {{"type", "channel.inbound"}, {"transport", "socket"}, {"entry_id", "E-stream"}, {"upstream_id", upstream},
              {"body", {{"type", kind}, {"sid", sid}}}};
    relay.send({fake_ws::Frame::text(f.dump())});
  }
  // Event frames the relay got for `upstream` whose data holds `marker`.
  size_t events_for(fake_ws::FakeWebSocketServer& relay, const std::string& upstream, const std::string& marker) {
    size_t n = 0;
    for (const auto& f : frames(relay))
      if (f.is_object() && f.value("upstream_id", "") == upstream && f["body"]["data"].get<std::string>().find(marker) != std::string::npos)
        ++n;
    return n;
  }
  // Emits global events carrying `marker` until `upstream` has relayed one.
  bool emit_until_relayed(fake_ws::FakeWebSocketServer& relay, const std::string& upstream, const std::string& marker) {
    // An event emitted before the upstream's stream is open is lost, so emission is repeated on
    // every poll. The same marker may thus arrive several times, and only its presence can be
    // checked, not an exact count.
    return eventually([&] {
      app_->bus().emit_global("session.updated", {{"marker", marker}});
      return events_for(relay, upstream, marker) > 0;
    });
  }
};

TEST_F(ProxyTest, RequestsReachTheLocalApiWithThePassword) {
  start_local_server("pw-1");
  ::setenv("TOLVANE_SERVER_PASSWORD", "pw-1", 1);
  fake_ws::FakeWebSocketServer relay({.script = assigning_relay()});
  connect(relay);
  auto health = call(relay, {{"path", "/api/health"}});
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["status"], 200);
  // The dump shows that content-type is the sole header in the reply.
  EXPECT_EQ((*health)["headers"].dump(), R"({"content-type":"application/json"})");
  EXPECT_EQ((*health)["body"]["status"], "ok");
  std::vector<std::string> keys;
  // Iterating the reply gives its members in order, so the comparison below checks order as well
  // as presence.
  for (const auto& [k, v] : health->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "entry_id", "request_id", "status", "headers", "body"}));

  // A Base64 envelope body is decoded and sent with its own content type.
  auto made = call(relay, {{"method", "POST"}, {"path", "/api/sessions"},
                           {"body", {{"_encoding", "base64"}, {"data", core::base64_encode(R"({"title":"Via relay"})")},
                                     {"content_type", "application/json"}}}});
  ASSERT_TRUE(made);
  // The title can come back only if the decoded bytes were sent as JSON; the envelope itself has
  // no title.
  EXPECT_EQ((*made)["body"]["title"], "Via relay") << made->dump();

  // Without the password the same request is refused by the local server.
  ::unsetenv("TOLVANE_SERVER_PASSWORD");
  // The session is still the same one, so a 401 here shows that the password is looked up per
  // request. The local server's refusal is passed on as its own status, not turned into a 502.
  auto refused = call(relay, {{"path", "/api/health"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["status"], 401);
}

TEST_F(ProxyTest, HeadersMethodsAndBodiesAsTheLocalServerSeesThem) {
  CannedServer local(http_answer(200, "7"));
  // The trailing slashes must be dropped before the path is added: the request line expected below
  // is "/x", not "///x".
  app_->server_base_url.set("http://127.0.0.1:" + std::to_string(local.port()) + "//");
  ::setenv("TOLVANE_SERVER_PASSWORD", "pw", 1);
  fake_ws::FakeWebSocketServer relay({.script = assigning_relay()});
  connect(relay);
  // Of these headers, X-Company-Id and authorization pass through unchanged. The cookie, the
  // numeric x-num, x and host are dropped, and x-tolvane-internal is replaced by the proxy's own
  // value of 1. The unknown method FOOBAR is kept, as it is still a valid token.
  auto r = call(relay, {{"method", "FOOBAR"}, {"path", "/x"}, {"query", "a=1&b=2"},
                        {"headers", {{"X-Company-Id", "c1"}, {"cookie", "k=v"}, {"x-tolvane-internal", "0"}, {"x-num", 5},
                                     {"authorization", "Bearer outside"}, {"x", "1"}, {"host", "evil"}}}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["body"], 7) << "a JSON number answer is the body itself";
  // A space can't be part of an HTTP method, so this one falls back to GET, and the missing path
  // becomes "/".
  auto r2 = call(relay, {{"method", "GE T"}, {"body", "text"}});
  ASSERT_TRUE(r2);
  ::unsetenv("TOLVANE_SERVER_PASSWORD");
  ASSERT_TRUE(eventually([&] { return local.requests().size() == 2; }));
  std::string head = local.requests()[0];
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "FOOBAR /x?a=1&b=2 HTTP/1.1");
  // The second search starts just past the first hit, so a leftover copy carrying the caller's "0"
  // would be found.
  size_t first = head.find("x-tolvane-internal: 1\r\n");
  EXPECT_NE(first, std::string::npos) << head;
  EXPECT_EQ(head.find("x-tolvane-internal", first + 1), std::string::npos) << "exactly once";
  EXPECT_NE(head.find("X-Company-Id: c1\r\n"), std::string::npos);
  size_t outside = head.find("authorization: Bearer outside\r\n");
  // Basic credentials encode "user:password"; the user name is empty here, hence the leading
  // colon.
  size_t password = head.find("authorization: " + core::base64_encode(":pw").insert(0, "Basic ") + "\r\n");
  ASSERT_NE(outside, std::string::npos) << head;
  ASSERT_NE(password, std::string::npos) << head;
  // Both authorization lines are sent, the caller's first and the server password after it.
  EXPECT_LT(outside, password);
  // "\r\nx:" is tied to the start of a line so that it matches only a header named exactly x. The
  // host is looked up by its value, because the request has a Host header of its own anyway.
  for (const char* gone : {"cookie", "x-num", "\r\nx:", "evil"}) EXPECT_EQ(head.find(gone), std::string::npos) << gone;
  std::string second = local.requests()[1];
  EXPECT_EQ(second.substr(0, second.find("\r\n")), "GET / HTTP/1.1");
}

TEST_F(ProxyTest, RepliesForOtherAnswers) {
  struct Case {
    std::string answer;
    int status;
    std::string content_type;
    std::string data;
  };
  // The first answer has neither a type nor a body: the reply falls back to application/json with
  // empty data. The second isn't JSON, so its 13 bytes, final CRLF included, must survive the
  // Base64 envelope unchanged.
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", 204, "application/json", ""},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\nConnection: close\r\n\r\n<p>page</p>\r\n", 200,
       "text/html", "<p>page</p>\r\n"},
  };
  fake_ws::FakeWebSocketServer relay({.script = assigning_relay()});
  connect(relay);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    CannedServer local(c.answer);
    // The base URL changes while the session is running, so each request has to use the current
    // value.
    app_->server_base_url.set("http://127.0.0.1:" + std::to_string(local.port()));
    auto r = call(relay, {{"path", "/"}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["status"], c.status);
    EXPECT_EQ((*r)["headers"]["content-type"], c.content_type);
    // The members stand in the order the proxy writes them, because the dumps are compared as
    // text.
    Json envelope = {{"content_type", c.content_type}, {"data", core::base64_encode(c.data)}, {"_encoding", "base64"}};
    EXPECT_EQ((*r)["body"].dump(), envelope.dump());
  }
}

TEST_F(ProxyTest, RequestsNeverLeaveTheLocalServer) {
  // Two listeners on different loopback addresses: one is the configured local server, the other
  // must never be contacted.
  CannedServer elsewhere(http_answer(200, "{}"), "127.0.0.2");
  CannedServer local(http_answer(200, "{}"));
  app_->server_base_url.set("http://127.0.0.1:" + std::to_string(local.port()));
  ::setenv("TOLVANE_SERVER_PASSWORD", "pw", 1);
  fake_ws::FakeWebSocketServer relay({.script = assigning_relay()});
  // Capture begins before the session thread starts and is read only after that thread has
  // finished, so no log line is missed.
  testing::internal::CaptureStderr();
  connect(relay);
  std::string other = "@127.0.0.2:" + std::to_string(elsewhere.port()) + "/x";
  auto r = call(relay, {{"path", other}});
  ::unsetenv("TOLVANE_SERVER_PASSWORD");
  ASSERT_TRUE(r);
  // The id is copied from the reply because it comes from a running counter; `call` has already
  // matched it to the request.
  EXPECT_EQ(r->dump(), R"({"type":"entry.outbound","entry_id":"E-api","request_id":")" + (*r)["request_id"].get<std::string>() +
                           R"(","status":502,"headers":{"content-type":"application/json"},"body":{"error":"local proxy error: path must begin with /"}})");
  // Written out as it is, this value would end its line and add a second header, x-b. The request
  // is answered with 502, and the check on `local` below shows that nothing was sent.
  auto bad_header = call(relay, {{"path", "/"}, {"headers", {{"x-a", "1\r\nx-b: 2"}}}});
  ASSERT_TRUE(bad_header);
  EXPECT_EQ((*bad_header)["status"], 502);
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_TRUE(local.requests().empty());
  // The local server gone: the reply says why.
  app_->server_base_url.set("http://127.0.0.1:1");
  auto down = call(relay, {{"path", "/api/health"}});
  ASSERT_TRUE(down);
  EXPECT_EQ((*down)["status"], 502);
  // Only the prefix is checked, since the rest describes the connection failure.
  EXPECT_EQ((*down)["body"]["error"].get<std::string>().rfind("local proxy error: ", 0), 0u);
  reg_->request_stop();
  ASSERT_TRUE(session_ended());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[bridge-entries] app-API proxy error: path must begin with /\n"), std::string::npos) << err;
}

// U1, U2 and U3 are each stopped in a different way, while "ctl" is left alone as proof that
// events still flow.
TEST_F(ProxyTest, EventStreamsRelayUntilStopped) {
  start_local_server();
  fake_ws::FakeWebSocketServer relay({.script = assigning_relay()});
  testing::internal::CaptureStderr();
  connect(relay);
  subscribe(relay, "U1", "subscribe_global");
  subscribe(relay, "U2", "subscribe_global");
  subscribe(relay, "U3", "subscribe_global");
  subscribe(relay, "ctl", "subscribe_global");
  // All the streams must be seen working first; otherwise later silence could just mean that one
  // had never opened.
  ASSERT_TRUE(emit_until_relayed(relay, "U1", "m1"));
  ASSERT_TRUE(emit_until_relayed(relay, "U2", "m1"));
  ASSERT_TRUE(emit_until_relayed(relay, "U3", "m1"));
  auto frame = wait_frame(relay, [](const Json& f) {
    return f.value("upstream_id", "") == "U1" && f["body"]["data"].get<std::string>().find("m1") != std::string::npos;
  });
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["entry_id"], "E-stream");
  EXPECT_EQ((*frame)["body"]["event"], "session.updated");
  ASSERT_TRUE((*frame)["body"]["data"].is_string());
  EXPECT_EQ(Json::parse((*frame)["body"]["data"].get<std::string>())["marker"], "m1");

  // Unsubscribe, the relay's "upstream down" and a second subscribe each stop a relay.
  subscribe(relay, "U1", "unsubscribe");
  relay.send({fake_ws::Frame::text(R"({"type":"entry.upstream.down","upstream_id":"U2"})")});
  subscribe(relay, "U3", "subscribe_global");
  // Four relays less U1 and U2 leaves two: ctl and the new U3. The running tasks are counted too,
  // because the map holds one entry per upstream and wouldn't show a replaced U3 task that is
  // still alive.
  ASSERT_TRUE(eventually([&] { return reg_->relays.with([](auto& m) { return m.size() == 2; }) && reg_->tasks.running() == 2; }));
  ASSERT_TRUE(emit_until_relayed(relay, "ctl", "m2"));
  ASSERT_TRUE(emit_until_relayed(relay, "U3", "m2"));
  // One event now: each relay still running forwards it once.
  app_->bus().emit_global("session.updated", {{"marker", "m3"}});
  // m3 is emitted just once, so exact counts are possible here, unlike for the repeated m1 and m2.
  ASSERT_TRUE(eventually([&] { return events_for(relay, "ctl", "m3") == 1 && events_for(relay, "U3", "m3") == 1; }));
  std::this_thread::sleep_for(100ms);  // lets a relay that was not stopped forward it as well
  // m1 is left out because U1 and U2 rightly received it before they were stopped.
  EXPECT_EQ(events_for(relay, "U1", "m2") + events_for(relay, "U1", "m3"), 0u);
  EXPECT_EQ(events_for(relay, "U2", "m2") + events_for(relay, "U2", "m3"), 0u);
  EXPECT_EQ(events_for(relay, "U3", "m3"), 1u) << "one relay under U3, not two";
  reg_->request_stop();
  ASSERT_TRUE(session_ended());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[bridge-entries] stream subscribe frame: entry=E-stream body={\"type\":\"subscribe_global\",\"sid\":\"\"}\n"),
            std::string::npos)
      << err;
}

TEST_F(ProxyTest, EventStreamBlocksBecomeFrames) {
  // Six blocks give five frames. The comment and id lines before "a" are ignored, and "lonely" is
  // dropped for having no event name. "b" has no data and gets {}, "c" keeps only its last data
  // line, 2, and "d" shows that CRLF line ends work. "e" lacks the closing blank line and is sent
  // when the stream ends.
  std::string body =
      ": keep-alive\nid: 5\n"
      "event: a\ndata: {\"x\":1}\n\n"
      "data: lonely\n\n"
      "event: b\n\n"
      "event: c\ndata: 1\ndata: 2\n\n"
      "event: d\r\ndata: {\"y\":2}\r\n\r\n"
      "event: e\ndata: end\n";
  // There is no Content-Length, so the closing of the connection marks the end of the stream.
  CannedServer local("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + body);
  app_->server_base_url.set("http://127.0.0.1:" + std::to_string(local.port()));
  fake_ws::FakeWebSocketServer relay({.script = assigning_relay()});
  testing::internal::CaptureStderr();
  connect(relay);
  subscribe(relay, "S", "subscribe", "sess-1");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", R"({"x":1})"}, {"b", "{}"}, {"c", "2"}, {"d", R"({"y":2})"}, {"e", "end"}};
  std::vector<std::pair<std::string, std::string>> got;
  ASSERT_TRUE(eventually([&] {
    // `frames` returns the whole history on each poll, so the list is rebuilt to avoid duplicates.
    got.clear();
    for (const auto& f : frames(relay))
      if (f.is_object() && f.value("upstream_id", "") == "S") got.emplace_back(f["body"]["event"], f["body"]["data"]);
    // `>=` lets a surplus frame end the wait and then show up in the comparison, instead of
    // causing a timeout.
    return got.size() >= want.size();
  }));
  EXPECT_EQ(got, want);
  ASSERT_EQ(local.requests().size(), 1u);
  // A subscription with a session id reads that session's own event path, with the id placed in
  // the URL.
  EXPECT_EQ(local.requests()[0].rfind("GET /api/sessions/sess-1/events HTTP/1.1\r\n", 0), 0u);
  reg_->request_stop();
  ASSERT_TRUE(session_ended());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[bridge-entries] SSE relay: upstream S stream ended (sid=sess-1, global=false)\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace relay_tests
