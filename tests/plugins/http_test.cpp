// tvp.http against loopback servers: the record forms, the method, header and content-type
// rules, the binary test, response headers, redirects, the time and body bounds, and the
// certificate switch against a self-signed TLS twin.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "canned_server.hpp"
#include "core/json.hpp"
#include "fake_websocket.hpp"
#include "js/engine.hpp"
#include "plugins/quickjs/bindings.hpp"
#include "plugins/quickjs/http.hpp"
#include "test_support.hpp"

namespace pq = plugins::quickjs;
using core::json::Json;

namespace {

// Canned HTTP answers go behind a loopback server, tv_http is called with a URL and a JSON init
// text, and the JSON record it returns is compared field by field. raw builds an answer whose
// Content-Length fits its body. Served keeps the server alive and pairs call(), which yields the
// record, with last(), which yields the request as the server received it, so both ends of one
// exchange can be checked. Limits set with set_plugin_http_limits outlast a call, so the test that
// changes them restores the defaults. The final test reaches the same code from script.
std::string raw(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// One object serves the same answer to request after request, which lets a test run many calls
// against it and count what arrived. url() is usable only while the object lives.
struct Served {
  CannedServer server;
  explicit Served(std::string answer) : server(std::move(answer)) {}
  std::string url(const std::string& path = "/x") const { return "http://127.0.0.1:" + std::to_string(server.port()) + path; }
  Json call(const std::string& init) { return core::json::parse(pq::tv_http(url(), init)).value(); }
  // Yields an empty string when no request has arrived, since back() on an empty list is
  // undefined.
  std::string last() { auto r = server.requests(); return r.empty() ? "" : r.back(); }
};

TEST(PluginHttp, RecordsAndBinaryTest) {
  Served nf(raw(404, "Content-Type: text/plain\r\n", "not found"));
  EXPECT_EQ(core::json::dump_compact(nf.call("{}")),
            R"({"ok":true,"status":404,"headers":{"content-type":"text/plain","content-length":"9","connection":"close"},"text":"not found"})");

  // The answer carries no Content-Type, so the choice of b64 over text rests on the body bytes
  // alone.
  std::string png = "\x89PNG\r\n\x1a\n" + std::string(20, 'x');
  Served img(raw(200, "", png));
  auto r = img.call("{}");
  ASSERT_TRUE(r.contains("b64")) << r.dump();
  EXPECT_FALSE(r.contains("text"));
  // A NUL at offset 2000 does not make the body binary: all 2002 bytes come back as text. The NUL
  // is built with a count because a literal would end at it.
  std::string late_nul = std::string(2000, 'a') + std::string(1, '\0') + "z";
  Served nul(raw(200, "", late_nul));
  EXPECT_EQ(nul.call("{}")["text"].get<std::string>(), late_nul);
  // A lone 0xE9 is not valid UTF-8, so it is replaced by U+FFFD, the three bytes EF BF BD.
  Served latin(raw(200, "", "caf\xe9"));
  EXPECT_EQ(latin.call("{}")["text"], "caf\xef\xbf\xbd");
  Served empty(raw(200, "", ""));
  EXPECT_EQ(empty.call("{}")["text"], "");

  // The header value with the stray 0xE9 byte drops its whole header, unlike the body, where only
  // the byte is replaced.
  Served cookies(raw(200, "Set-Cookie: a\r\nX-Odd: caf\xe9\r\nSet-Cookie: b\r\n", "ok"));
  auto h = cookies.call("{}")["headers"];
  EXPECT_EQ(h["set-cookie"], "b");
  EXPECT_FALSE(h.contains("x-odd"));
  EXPECT_EQ(h.begin().key(), "set-cookie");  // the first place, the last value
}

TEST(PluginHttp, MethodHeadersAndBody) {
  Served s(raw(200, "", "ok"));
  // has lists texts that must occur in the request as sent, lacks those that must not.
  struct Case { std::string init; std::vector<std::string> has, lacks; };
  // A body without a content type gets application/json, but a caller's own header of that name,
  // in any case, suppresses the default, even when its value is the number 5 and is not sent. A
  // body that is no string goes out as compact JSON: {"a":1} is 7 bytes, null is 4. An array as
  // init acts like an empty object. A header with a line feed in its value or a space in its name
  // is skipped while the call goes on.
  for (const auto& c : std::vector<Case>{
           {R"({"method":"post","body":"x"})", {"POST /x ", "Content-Type: application/json\r\n"}, {}},
           {R"({"method":"post","body":"x","headers":{"Content-Type":"text/plain"}})", {"Content-Type: text/plain\r\n"},
            {"application/json"}},
           {R"({"method":"post","body":"x","headers":{"CONTENT-TYPE":5}})", {"POST /x "}, {"Content-Type"}},
           {R"({"method":"put","body":{"a":1}})", {"PUT /x ", "Content-Type: application/json\r\n", "Content-Length: 7\r\n"}, {}},
           {R"({"method":"post","body":null})", {"Content-Length: 4\r\n"}, {}},
           {"{}", {"GET /x "}, {"Content-Type", "Content-Length"}},
           {"[]", {"GET /x "}, {"Content-Type", "Content-Length"}},
           {R"({"method":"delete"})", {"DELETE /x "}, {}},
           {R"({"headers":{"X-Ok":"1","X-Lf":"a\nb","Bad Name":"v"}})", {"X-Ok: 1\r\n"}, {"X-Lf", "Bad Name"}},
       }) {
    auto r = s.call(c.init);
    EXPECT_EQ(r["ok"], true) << c.init << " " << r.dump();
    // Read right after the call, as the server is shared by the cases and the newest request
    // belongs to this one.
    std::string req = s.last();
    for (const auto& x : c.has) EXPECT_NE(req.find(x), std::string::npos) << c.init << " wants " << x << "\n" << req;
    for (const auto& x : c.lacks) EXPECT_EQ(req.find(x), std::string::npos) << c.init << " lacks " << x << "\n" << req;
  }
  // The method is upper-cased before it is checked, so the error shows it in capitals.
  EXPECT_EQ(s.call(R"({"method":"bad method"})"), Json::parse(R"({"ok":false,"error":"bad method 'BAD METHOD'"})"));
  // An empty init is not JSON and ends in an error record, not in a default GET. Only the prefix
  // is compared, since the parser's own text follows it.
  auto bad = core::json::parse(pq::tv_http(s.url(), "")).value();
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["error"].get<std::string>().rfind("bad init: ", 0), 0u);
}

TEST(PluginHttp, RedirectsTimeAndBodyBounds) {
  // The relative Location leads back to this server, which redirects again without end.
  Served loop(raw(302, "Location: /again\r\n", ""));
  auto r = loop.call("{}");
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(loop.server.requests().size(), 11u);  // the first request and ten redirects

  // A listener that never answers: the whole-request limit ends the call.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections up to the backlog without an accept, so the client connects
  // and then waits for an answer. A limit on connecting alone would not end this call.
  ASSERT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  pq::PluginHttpLimits lim;
  lim.time = std::chrono::milliseconds(300);
  pq::set_plugin_http_limits(lim);
  auto t0 = std::chrono::steady_clock::now();
  auto slow = core::json::parse(pq::tv_http("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", "{}")).value();
  EXPECT_EQ(slow["ok"], false);
  // The bound is far above the 300 ms limit, so a slow machine passes while a call that hangs does
  // not.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10 * testing_support::kTimeScale));
  ::close(fd);

  // Starting from fresh defaults drops the 300 ms limit, which could otherwise end the large
  // transfer first.
  lim = pq::PluginHttpLimits{};
  lim.max_body = 1 << 20;
  pq::set_plugin_http_limits(lim);
  // 1,048,577 bytes, one more than the limit allows.
  Served big(raw(200, "", std::string((1 << 20) + 1, 'a')));
  EXPECT_EQ(big.call("{}"), Json::parse(R"({"ok":false,"error":"body: response larger than 1 MiB"})"));
  pq::set_plugin_http_limits({});
}

TEST(PluginHttp, CertificateSwitch) {
  fake_ws::Options o;
  o.tls = fake_ws::self_signed_identity();
  fake_ws::FakeWebSocketServer tls(o);
  std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/";
  auto run = [&](const std::string& init) { return core::json::parse(pq::tv_http(url, init)).value(); };
  // The word "certificate" has to be in the error, because an unverified call may fail too, for
  // reasons that come after TLS.
  auto refused = [](const Json& r) {
    return r["ok"] == false && r["error"].get<std::string>().find("certificate") != std::string::npos;
  };
  // Verified: the self-signed certificate is refused. Unverified: the exchange gets past TLS
  // (the WebSocket server then refuses a plain request in its own way).
  for (const char* verified : {"{}", R"({"insecure":false,"rejectUnauthorized":false})", R"({"rejectUnauthorized":true})",
                               R"({"dangerAcceptInvalidCerts":false,"rejectUnauthorized":false})"})
    EXPECT_TRUE(refused(run(verified))) << verified;
  // Either switch is enough by itself, and the string "yes" counts as true.
  for (const char* unverified : {R"({"insecure":true})", R"({"insecure":"yes","rejectUnauthorized":false})",
                                 R"({"dangerAcceptInvalidCerts":true})"})
    EXPECT_FALSE(refused(run(unverified))) << unverified << " " << run(unverified).dump();
}

TEST(PluginHttp, ThroughTheHostObject) {
  Served s(raw(200, "Content-Type: application/json\r\n", R"({"v":1})"));
  auto rt = js::Runtime::create().value();
  auto cx = js::Context::create(*rt).value();
  ASSERT_TRUE(pq::register_bindings(*cx, pq::BindingInputs{}).ok());
  // tvp.http resolves to the record as text, so the inner parse gives the record and the outer one
  // parses its text field, {"v":1}. Adding '' turns the 1 into the string that await_text is
  // compared with. Dumping the URL as JSON makes it a quoted script literal.
  auto p = cx->eval("(async () => JSON.parse(JSON.parse(await tvp.http(" + Json(s.url()).dump() + ", '{}')).text).v + '')()");
  ASSERT_TRUE(p.ok());
  auto t = cx->await_text(p.value());
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t.value(), "1");
}

}  // namespace
