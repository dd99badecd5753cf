// tv.http against recording loopback servers: origins, method, headers, bodies, cookies,
// the response record, redirects left unfollowed, the time and size bounds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "core/json.hpp"
#include "skill_fixture.hpp"
#include "skills/embedded/call.hpp"
#include "skills/embedded/helpers.hpp"

using core::json::Json;
namespace se = skills::embedded;

namespace {

// Accepts connections, keeps each request whole (head and Content-Length body) and answers
// with a fixed text.
class Recorder {
 public:
  // `delay`: how long each answer waits after its request came in.
  explicit Recorder(std::string answer, std::chrono::milliseconds delay = {})
      : answer_(std::move(answer)), delay_(delay) {
    // The socket is closed on exec, so that a child process cannot keep the port open.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which lets the kernel pick a free one; getsockname
    // then fills in the real number. Recorders can so run side by side without clashing.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because loop() uses the listening socket at once.
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  // The thread has to end before the socket is closed, since loop() still polls it; a closed
  // number could already belong to another file. An idle loop notices the stop within its 20 ms
  // poll.
  ~Recorder() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, because the server thread may append at the same moment.
  std::vector<std::string> requests() {
    std::lock_guard g(mu_);
    return requests_;
  }

 private:
  // Serves one connection at a time and one request on each: read it, store it, wait for the
  // delay, answer, close.
  void loop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout brings the loop back to its stop check when nobody connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // Stays at npos until the head is complete, then holds the full length of the request, so
      // the loop knows when the body has arrived.
      size_t want = std::string::npos;
      while (want == std::string::npos || req.size() < want) {
        pollfd q{c, POLLIN, 0};
        // A client that goes silent for 2 s ends the reading; what came in so far is still stored
        // and answered.
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        auto end = req.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          size_t body = 0;
          std::string head = req.substr(0, end);
          // Header names may come in any case. This changes a copy, so the stored request keeps
          // its bytes as sent.
          for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          // The searched name with its colon and space is 16 characters long, so the number starts
          // right after it. Without the header the body counts as empty.
          if (auto cl = head.find("content-length: "); cl != std::string::npos)
            body = std::stoul(head.substr(cl + 16));
          // The 4 is the blank line after the head: with the head ending at 50 and a body of 3
          // bytes, 57 bytes are wanted.
          want = end + 4 + body;
        }
      }
      {
        // Stored before the answer goes out, so a test that has its response finds the request in
        // requests().
        std::lock_guard g(mu_);
        requests_.push_back(req);
      }
      // Waits in steps of 5 ms, so that a stop does not have to sit out the whole delay. With no
      // delay the loop ends at once.
      for (auto until = std::chrono::steady_clock::now() + delay_;
           std::chrono::steady_clock::now() < until && !st.stop_requested();)
        ::poll(nullptr, 0, 5);
      (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::string answer_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> requests_;
  // Declared last, so the members that loop() uses are built before the thread and destroyed after
  // it.
  std::jthread thread_;
};

// Builds a complete response. Each header passed in must end with its own line break, because the
// next one is joined on directly. The length is the body's size in bytes, and "Connection: close"
// matches the Recorder, which closes after one answer.
std::string answer(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers + "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A skill whose adapter has just a home address, which makes that origin the one tv.http may
// reach. An empty home allows none.
struct HttpSkill {
  SkillDir dir;
  explicit HttpSkill(const std::string& home) {
    dir.skill.adapter = skills::adapter::WebAdapter{};
    dir.skill.adapter->platform.home = home;
  }
  // Runs tv.http(url, opts) in an endpoint and returns the response record.
  Json http(const std::string& url, const std::string& opts_js = "undefined") {
    // Dumping the URL as JSON turns it into a quoted script string. The options go in as plain
    // source text, so a case can pass anything JavaScript can write, such as undefined. Each call
    // overwrites the same endpoint file.
    dir.write("server/endpoints/h.js", "return await tv.http(" + Json(url).dump() + ", " + opts_js + ");");
    auto r = se::call_endpoint_blocking(dir.skill, "h", Json::object(), Json::object(), {});
    // A call that fails as a whole comes back under a key of its own, so it cannot be mistaken for
    // an error record from tv.http.
    return r.ok() ? r.value() : Json{{"call_error", r.error().message}};
  }
};

// Scheme and host are lower-cased, and the port disappears when it is the scheme's default (443
// for https, 80 for http). URLs of file and data have the opaque origin "null". The second half
// shows the same rule at work in tv.http.
TEST(TvHttpOrigin, WhatwgOrigins) {
  struct Case { const char* url; const char* origin; };
  for (auto c : std::vector<Case>{
           {"HTTPS://Demo.TEST:443/a/b?q=1", "https://demo.test"},
           {"https://demo.test:8443/", "https://demo.test:8443"},
           {"http://demo.test/", "http://demo.test"},
           {"http://demo.test:80", "http://demo.test"},
           {"http://[::1]:8080/x", "http://[::1]:8080"},
           {"file:///etc/passwd", "null"},
           {"data:text/plain,hi", "null"},
       }) {
    EXPECT_EQ(se::url_origin(c.url).value_or("(none)"), c.origin) << c.url;
  }
  // Without a scheme there is no origin at all, which tv.http reports as a bad URL and not as a
  // forbidden one.
  EXPECT_FALSE(se::url_origin("demo.test/path"));
  // The host matches in both URLs below; a different port or scheme alone is enough for a refusal.
  HttpSkill s("https://demo.test");
  for (auto url : {"https://demo.test:8443/x", "http://demo.test/x"})
    EXPECT_EQ(s.http(url)["error"], std::string("tv.http: origin not allowed: ") + se::url_origin(url).value());
  EXPECT_EQ(s.http("demo.test/path")["error"], "tv.http: bad url 'demo.test/path'");
  HttpSkill none("");
  EXPECT_EQ(none.http("https://demo.test/")["error"], "tv.http: origin not allowed: https://demo.test");
}

std::string head_of(const std::string& req) { return req.substr(0, req.find("\r\n\r\n")); }
// Needs a request whose head arrived whole; the 4 skips the blank line.
std::string body_of(const std::string& req) { return req.substr(req.find("\r\n\r\n") + 4); }

// Runs one request per row against the same server and compares what arrived on the wire.
TEST(TvHttp, RequestsAsSent) {
  Recorder srv(answer(200, "Content-Type: text/plain\r\n", "ok"));
  HttpSkill s(srv.origin());
  struct Case {
    std::string opts;
    std::string first_line;
    // Compared with a lower-cased head, so these must be written in lower case.
    std::vector<std::string> in_head;
    std::vector<std::string> not_in_head;
    std::string body;
  };
  // Methods are upper-cased, and one that is no string falls back to GET. Headers are dropped when
  // the value is a number or holds a line break. body_b64 wins over body. Cookies are sorted by
  // name, so b and a arrive as "a=1; b=2", and the numeric one is left out. A cookie header given
  // by the script replaces them, even when its own value is unusable and nothing is sent.
  for (const auto& c : std::vector<Case>{
           {"undefined", "GET /p HTTP/1.1", {}, {"cookie:"}, ""},
           {"{method: 'post', body: 'hé'}", "POST /p HTTP/1.1", {}, {}, "hé"},
           {"{method: 5}", "GET /p HTTP/1.1", {}, {}, ""},
           {"{headers: {'X-Num': 1, 'X-Lf': 'a\\nb', 'X-Acc': 'caf\\u00e9', 'X-Ok': 'v'}}", "GET /p HTTP/1.1",
            {"x-ok: v", "x-acc: caf\xc3\xa9"}, {"x-num", "x-lf"}, ""},
           {"{method: 'PUT', body_b64: ' aGk= ', body: 'ignored'}", "PUT /p HTTP/1.1", {}, {}, "hi"},
           {"{cookies: {b: '2', a: '1', n: 3}}", "GET /p HTTP/1.1", {"cookie: a=1; b=2"}, {}, ""},
           {"{cookies: {n: 3}}", "GET /p HTTP/1.1", {}, {"cookie:"}, ""},
           {"{cookies: {a: '1'}, headers: {cookie: 'mine=1'}}", "GET /p HTTP/1.1", {"cookie: mine=1"},
            {"a=1"}, ""},
           {"{cookies: {a: '1'}, headers: {Cookie: 2}}", "GET /p HTTP/1.1", {}, {"cookie:"}, ""},
           {"{body: {x: 1}}", "GET /p HTTP/1.1", {}, {"content-length: 1", "content-type"}, ""},
       }) {
    // The server is shared by all rows, so the count taken before the call tells which request
    // belongs to this one.
    size_t before = srv.requests().size();
    Json rec = s.http(srv.origin() + "/p", c.opts);
    ASSERT_EQ(rec["ok"], true) << c.opts << " " << rec.dump();
    auto reqs = srv.requests();
    // Exactly one more also means that the request was not repeated.
    ASSERT_EQ(reqs.size(), before + 1) << c.opts;
    std::string head = head_of(reqs.back());
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(head.starts_with(c.first_line)) << c.opts << "\n" << head;
    for (const auto& h : c.in_head) EXPECT_NE(lower.find(h), std::string::npos) << c.opts << " wants " << h << "\n" << head;
    for (const auto& h : c.not_in_head) EXPECT_EQ(lower.find(h), std::string::npos) << c.opts << " has " << h << "\n" << head;
    EXPECT_EQ(body_of(reqs.back()), c.body) << c.opts;
  }
  // The method is upper-cased before it is checked, so the message shows 'G ET'.
  EXPECT_EQ(s.http(srv.origin(), "{method: 'g et'}")["error"], "tv.http: bad method 'G ET'");
  // Two bytes need the padded form "aGk="; without the padding the text is refused.
  EXPECT_EQ(s.http(srv.origin(), "{body_b64: 'aGk'}")["error"], "tv.http: body_b64 is not valid base64");
}

// The header names of a request head, lower-cased and sorted.
std::vector<std::string> header_names(const std::string& head) {
  std::vector<std::string> names;
  // Starting at the first line break skips the request line, which has no header name.
  size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    size_t start = at + 2, end = head.find("\r\n", start);
    // The head comes without its final blank line, so the last header has no line break after it
    // and runs to the end of the text.
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string name = line.substr(0, line.find(':'));
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    names.push_back(name);
    // Becomes npos after the last header, which ends the loop.
    at = end;
  }
  // Sorting makes the comparison independent of the order of sending. Repeated names stay in the
  // list, so a header sent twice shows up.
  std::sort(names.begin(), names.end());
  return names;
}

// Compares the complete list of header names, so a default added by the HTTP client, such as a
// user agent or a content type, fails the test.
TEST(TvHttp, SendsOnlyTheScriptsHeadersAndEveryBodyItGives) {
  Recorder srv(answer(200, "Content-Type: text/plain\r\n", "ok"));
  HttpSkill s(srv.origin());
  struct Case {
    std::string opts;
    std::string first_line;
    std::vector<std::string> names;  // sorted; Host and the body's length are the client's own
    std::string body;
  };
  // A body is sent with GET as well. POST without a body and DELETE with an empty one still
  // announce a length, while a plain GET does not.
  for (const auto& c : std::vector<Case>{
           {"undefined", "GET /p HTTP/1.1", {"host"}, ""},
           {"{method: 'PUT', body: '{}'}", "PUT /p HTTP/1.1", {"content-length", "host"}, "{}"},
           {"{method: 'POST'}", "POST /p HTTP/1.1", {"content-length", "host"}, ""},
           {"{method: 'POST', body: 'a=1'}", "POST /p HTTP/1.1", {"content-length", "host"}, "a=1"},
           {"{method: 'GET', body: 'q'}", "GET /p HTTP/1.1", {"content-length", "host"}, "q"},
           {"{method: 'DELETE', body: ''}", "DELETE /p HTTP/1.1", {"content-length", "host"}, ""},
           {"{method: 'PATCH', body_b64: 'aGk='}", "PATCH /p HTTP/1.1", {"content-length", "host"}, "hi"},
           {"{method: 'POST', body: '{}', headers: {'Content-Type': 'application/json', Accept: 'text/x'}}",
            "POST /p HTTP/1.1", {"accept", "content-length", "content-type", "host"}, "{}"},
       }) {
    size_t before = srv.requests().size();
    Json rec = s.http(srv.origin() + "/p", c.opts);
    ASSERT_EQ(rec["ok"], true) << c.opts << " " << rec.dump();
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), before + 1) << c.opts;
    const std::string head = head_of(reqs.back());
    EXPECT_TRUE(head.starts_with(c.first_line)) << c.opts << "\n" << head;
    EXPECT_EQ(header_names(head), c.names) << c.opts << "\n" << head;
    EXPECT_EQ(body_of(reqs.back()), c.body) << c.opts;
  }
}

// Shows when a body becomes text and when it becomes base64 with a byte count, then how the
// response headers are recorded.
TEST(TvHttp, ResponseRecords) {
  struct Case { std::string answer; std::string want; };
  // A status of 500 is still ok, because an answer arrived. Plain text and JSON come back as text,
  // and a charset after the type does not matter. The type is compared case-sensitively, so
  // APPLICATION/JSON is returned as base64, as is a body without a type. A byte that is not valid
  // UTF-8 turns into U+FFFD in text.
  for (const auto& c : std::vector<Case>{
           {answer(500, "Content-Type: text/plain\r\n", "oops"), R"({"ok":true,"status":500,"text":"oops"})"},
           {answer(200, "Content-Type: application/json; charset=utf-8\r\n", "{\"a\":1}"),
            R"({"ok":true,"status":200,"text":"{\"a\":1}"})"},
           {answer(200, "Content-Type: image/png\r\n", "\x89PNG"), R"({"ok":true,"status":200,"b64":"iVBORw==","bytes":4})"},
           {answer(200, "Content-Type: APPLICATION/JSON\r\n", "{}"), R"({"ok":true,"status":200,"b64":"e30=","bytes":2})"},
           {answer(200, "", "ab"), R"({"ok":true,"status":200,"b64":"YWI=","bytes":2})"},
           {answer(200, "Content-Type: image/png\r\n", ""), R"({"ok":true,"status":200,"b64":"","bytes":0})"},
           {answer(200, "Content-Type: text/plain\r\n", "\xff"), R"({"ok":true,"status":200,"text":"\uFFFD"})"},
       }) {
    Recorder srv(c.answer);
    HttpSkill s(srv.origin());
    Json rec = s.http(srv.origin() + "/");
    // The headers would repeat in each row; they are checked on their own below.
    rec.erase("headers");
    EXPECT_EQ(rec, Json::parse(c.want)) << c.answer;
  }
  Recorder srv(answer(200, "Content-Type: text/plain\r\nSet-Cookie: a=1\r\nX-Bin: caf\xc3\xa9\r\nSet-Cookie: b=2\r\n", ""));
  HttpSkill s(srv.origin());
  Json h = s.http(srv.origin() + "/")["headers"];
  // Repeated headers are joined with a line break. A comma would be ambiguous, since cookie dates
  // contain commas.
  EXPECT_EQ(h["set-cookie"], "a=1\nb=2");
  // A value with bytes outside ASCII is left out of the record.
  EXPECT_FALSE(h.contains("x-bin"));
  // The first header sent is also the first in the record, though connection and content-length
  // sort before it.
  EXPECT_EQ(h.begin().key(), "content-type");
}

// The second server has another port and so another origin, which the skill may not reach. The
// script gets the 302 with its location and can decide for itself.
TEST(TvHttp, RedirectsAreAnsweredNotFollowed) {
  // Created first, because its port is part of the other server's answer.
  Recorder target(answer(200, "Content-Type: text/plain\r\n", "secret"));
  Recorder allowed(answer(302, "Location: " + target.origin() + "/admin\r\nContent-Type: text/plain\r\n", ""));
  HttpSkill s(allowed.origin());
  Json rec = s.http(allowed.origin() + "/go");
  EXPECT_EQ(rec["status"], 302);
  EXPECT_EQ(rec["headers"]["location"], target.origin() + "/admin");
  // The status alone would not show a request made on the side; the empty list does.
  EXPECT_TRUE(target.requests().empty());
}

// Lowers both limits to 300 ms and 16 bytes, so that a silent server and an answer one byte too
// long can be tested quickly.
TEST(TvHttp, TimeAndSizeBounds) {
  // A listener that accepts (in the kernel's backlog) and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 again: the kernel chooses, and getsockname reports the number used below. The kernel
  // completes the connection by itself, so the time runs out while waiting for the answer and not
  // while connecting.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // These limits stay in force for later calls until they are set again.
  se::set_http_limits({std::chrono::milliseconds(300), 16});
  HttpSkill s(origin);
  Json rec = s.http(origin + "/");
  EXPECT_EQ(rec["ok"], false);
  EXPECT_TRUE(rec["error"].get<std::string>().starts_with("tv.http: ")) << rec.dump();
  ::close(fd);

  // At 17 bytes this is one over the limit, while the 16 bytes of the next server fit exactly.
  Recorder big(answer(200, "Content-Type: text/plain\r\n", std::string(17, 'x')));
  Recorder fits(answer(200, "Content-Type: text/plain\r\n", std::string(16, 'x')));
  HttpSkill b(big.origin()), f(fits.origin());
  EXPECT_EQ(b.http(big.origin())["error"], "tv.http: body read failed: response larger than 16 bytes");
  EXPECT_EQ(f.http(fits.origin())["text"], std::string(16, 'x'));
  // Default values go back in, so that later tests do not run with the tiny limits. The check
  // below expects 128 MiB, or 134217728 bytes.
  se::set_http_limits({});
  EXPECT_EQ(se::http_limits().max_body, 128ull << 20);
}

}  // namespace

// Covers two ways to end a call: 250 ms of running time used up, and a stop requested from
// outside. The engine must then take another call.
TEST(EndpointLimits, RunningTooLongOrStoppedEndsACallAndTheNextOneRuns) {
  using namespace std::chrono_literals;
  // Each answer takes 700 ms, far more than the 250 ms a call may run, so the test can tell
  // waiting from running.
  Recorder slow(answer(200, "Content-Type: text/plain\r\n", "late"), 700ms);
  HttpSkill s(slow.origin());
  const std::string wait_twice = "const a = await tv.http(" + Json(slow.origin() + "/a").dump() +
                                 "); const b = await tv.http(" + Json(slow.origin() + "/b").dump() +
                                 "); return {ok: true, text: a.text + b.text};";
  struct Case {
    std::string body;
    std::chrono::milliseconds stop_after;  // zero: nobody stops the call
    std::string want;                      // the failure, or the result's text
  };
  // The first three rows use up the running time in different ways. A catch in the script cannot
  // swallow the timeout, and a loop that awaits null does not escape it either, although it gives
  // up control on each round. The last two rows stop a busy call and a waiting one.
  for (const auto& c : std::vector<Case>{
           {"while (true) {}", 0ms, "endpoint timed out after 0.25 s"},
           {"try { for (;;) {} } catch (e) { return {ok: true}; }", 0ms, "endpoint timed out after 0.25 s"},
           {"let n = 0; for (;;) { await null; n++; }", 0ms, "endpoint timed out after 0.25 s"},
           // 1.4 s of waiting for answers is not running time.
           {wait_twice, 0ms, "latelate"},
           {"while (true) {}", 50ms, "endpoint stopped"},
           {wait_twice, 50ms, "endpoint stopped"},
       }) {
    s.dir.write("server/endpoints/e.js", c.body);
    // Declared before the thread that uses it by reference, so the thread is joined before the
    // stop source is destroyed.
    std::stop_source stop;
    std::jthread stopper;
    if (c.stop_after.count() > 0)
      stopper = std::jthread([&, after = c.stop_after] {
        // At 50 ms the stop comes well before the 250 ms limit, so the expected failure is
        // "stopped" and not "timed out".
        std::this_thread::sleep_for(after);
        stop.request_stop();
      });
    const auto t0 = std::chrono::steady_clock::now();
    auto r = se::call_endpoint(s.dir.skill, "e", Json::object(), Json::object(), {}, {250ms, stop.get_token()});
    // A loose bound that leaves room for the row with 1.4 s of waiting on slow machines.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.body;
    // Puts the result's text or the failure's message into one string, so one column of the table
    // serves both outcomes.
    EXPECT_EQ(r.ok() ? r.value().value("text", "") : r.error().message, c.want) << c.body;
    // The engine stays usable: the next call runs as usual.
    s.dir.write("server/endpoints/next.js", "return {ok: true, n: args.x + 1};");
    EXPECT_EQ(se::call_endpoint(s.dir.skill, "next", Json{{"x", 1}}, Json::object(), {}).value(),
              (Json{{"ok", true}, {"n", 2}}));
  }
}

// The limit of 60 s and the empty stop token leave stop_running_calls() as what ends this endless
// script in good time.
TEST(EndpointLimits, StoppingTheProcessEndsRunningCalls) {
  using namespace std::chrono_literals;
  SkillDir dir;
  dir.write("server/endpoints/spin.js", "while (true) {}");
  // The call blocks its thread, so it runs in another one. The future waits for that thread when
  // it is destroyed, before the folder declared above it goes away.
  auto call = std::async(std::launch::async, [&] {
    return se::call_endpoint(dir.skill, "spin", Json::object(), Json::object(), {}, {60s, {}});
  });
  // Asked until the call has registered and taken the stop.
  while (call.wait_for(10ms) != std::future_status::ready) se::stop_running_calls();
  auto r = call.get();
  // Has to be fatal, because the error is read right after it.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "endpoint stopped");
}
