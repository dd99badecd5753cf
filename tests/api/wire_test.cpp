// The server on the wire, driven over raw sockets the way broken, slow or hostile clients
// drive it: bodies that stop short, heads that never end, many unfinished connections from
// one peer, pipelined and kept-alive requests, malformed framing, streams whose client leaves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/http/router.hpp"
#include "api/http/server.hpp"
#include "api/http/wire.hpp"
#include "http_client.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Runs a real HttpServer on loopback with short time limits and talks to it over plain sockets, so
// a test decides which bytes arrive and when the client leaves. WireTest serves on a thread of its
// own, and its handlers leave traces in shared fields, which lets a test show that a refused
// request was never carried out. The read helpers have deadlines, so a silent server fails a test
// instead of hanging it. The last two tests call the sending and multipart functions directly,
// without a server.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a SIGPIPE
// that ends the process. The assertion also demands that one send takes the whole text.
void send_text(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }

// Everything the server sends until it closes the connection or `limit` passes.
std::string read_until_closed(int fd, std::chrono::milliseconds limit, bool* closed = nullptr) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The remaining time is worked out anew each round, so a server that trickles bytes cannot
    // stretch the limit. It is kept at 1 or more because poll takes a negative timeout as "wait
    // forever".
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (::poll(&p, 1, std::max(left, 1)) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative result covers a reset; both count as closed.
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  // Reached when time runs out or poll fails: the text so far is returned and the connection
  // counts as open.
  if (closed) *closed = false;
  return out;
}

// Reads until `count` whole answers with Content-Length bodies arrived.
std::string read_answers(int fd, int count) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + 5s;
  // Counts whole answers from the start of the text. With a head ending at offset 80 and a length
  // of 9, the next answer is looked for at 80 + 4 + 9 = 93.
  auto answers = [&] {
    int n = 0;
    size_t pos = 0;
    while (true) {
      size_t head = out.find("\r\n\r\n", pos);
      if (head == std::string::npos) return n;
      size_t cl = out.find("Content-Length: ", pos);
      // A length found past the end of this head belongs to a later answer, so this one has none
      // and counting stops.
      if (cl == std::string::npos || cl > head) return n;
      // 16 is the length of "Content-Length: "; stoul stops at the carriage return after the
      // digits.
      size_t len = std::stoul(out.substr(cl + 16));
      if (out.size() < head + 4 + len) return n;
      ++n;
      pos = head + 4 + len;
    }
  };
  // Too few answers are not reported here: callers look for the expected text in what came back.
  // Bytes beyond the last counted answer are returned too, so a later call will not see them.
  while (answers() < count && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class WireTest : public testing::Test {
 protected:
  void SetUp() override {
    // The trailing 1000 is the body limit that body_limit below reports to the server, which is
    // why a declared length of 5000 gets a 413.
    router_.route("POST", "/things", [this](api::Request& r) {
      ++created_;
      return api::Response::text(200, "made:" + r.body);
    }, 1000);
    router_.route("GET", "/ping", [](api::Request& r) { return api::Response::text(200, "pong" + r.path); }, 1000);
    router_.route("GET", "/p/{name}", [](api::Request& r) { return api::Response::text(200, "p:" + r.param("name")); }, 1000);
    // One frame, then nothing more to write: only the client's hang-up can end it.
    router_.route("GET", "/quiet-stream", [this](api::Request&) {
      return api::Response::event_stream([this](std::shared_ptr<api::StreamWriter> w) {
        w->write("event: hello\n\n");
        // The flag is set under the mutex the test waits with, so a change cannot slip in between
        // its check and its sleep.
        w->on_change([this] {
          std::lock_guard g(ended_mu_);
          stream_changed_ = true;
          ended_cv_.notify_all();
        });
        std::lock_guard g(ended_mu_);
        quiet_ = w;
      });
    }, 1000);
    api::ServerOptions o;
    // Short limits keep the tests that run into them quick; the reads that wait for the effect
    // allow 3 to 5 seconds.
    o.head_time = 300ms;
    o.body_pause = 300ms;
    o.unfinished_per_peer = 8;
    // The routes are all registered before the serving thread starts, so the table does not change
    // while requests use it.
    o.body_limit = [this](std::string_view m, std::string_view t) { return router_.body_limit(m, t); };
    o.handler = [this](api::Request& r) { return router_.handle(r); };
    auto bound = api::HttpServer::bind(std::move(o));
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    server_ = std::move(*bound);
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  void TearDown() override {
    // Stopping comes first because the join waits for serve() to return. Both happen before the
    // fields go, since the handlers hold this.
    server_->stop();
    thread_.join();
  }
  uint16_t port() const { return server_->port(); }
  std::string url(const std::string& p) const { return "http://127.0.0.1:" + std::to_string(port()) + p; }

  api::Router router_;
  std::unique_ptr<api::HttpServer> server_;
  std::thread thread_;
  // Atomic because the handler counts while the test thread reads.
  std::atomic<int> created_{0};
  std::mutex ended_mu_;
  std::condition_variable ended_cv_;
  // Guarded by ended_mu_, like quiet_.
  bool stream_changed_ = false;
  std::shared_ptr<api::StreamWriter> quiet_;
};

TEST_F(WireTest, BodiesThatStopShortAreNeverHandled) {
  struct Case {
    const char* name;
    std::string sent;
    bool close_early;  // the client goes away instead of pausing
  };
  // It promises 100 bytes, and the cases send ten of them. The chunked cases lack the closing zero
  // chunk, or announce "a", ten in hex, and send three bytes.
  const std::string length_head = "POST /things HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n";
  const std::string chunked_head = "POST /things HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases = {
      {"length, client closes", length_head + "only ten b", true},
      {"length, client pauses", length_head + "only ten b", false},
      {"chunked, client closes", chunked_head + "5\r\nhello\r\n", true},
      {"chunked, client pauses", chunked_head + "5\r\nhello\r\n", false},
      {"chunked, half a chunk", chunked_head + "a\r\nhel", false},
  };
  for (const auto& c : cases) {
    int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    send_text(fd, c.sent);
    // Only the sending side is shut down: the server sees the end of the input while the client
    // could still read an answer, so the empty text proves that none was sent.
    if (c.close_early) {
      ::shutdown(fd, SHUT_WR);
      bool closed = false;
      std::string got = read_until_closed(fd, 3s, &closed);
      EXPECT_TRUE(closed) << c.name;
      EXPECT_EQ(got, "") << c.name;
    } else {
      bool closed = false;
      std::string got = read_until_closed(fd, 3s, &closed);
      EXPECT_TRUE(closed) << c.name;
      // A client that pauses beyond the 300 ms of body_pause is still there to be told, so it gets
      // a 400 before the close.
      EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << c.name << ": " << got;
    }
    ::close(fd);
  }
  EXPECT_EQ(created_.load(), 0);
  // A whole body is carried out as usual, both ways of framing it.
  int fd = connect_to(port());
  send_text(fd, "POST /things HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_NE(read_answers(fd, 1).find("made:abc"), std::string::npos);
  // Same connection, other framing: chunks of 2 and 1 bytes make "abc", while the extension ";x=y"
  // and the trailer do not reach the body.
  send_text(fd, "POST /things HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1;x=y\r\nc\r\n0\r\nTrailer: z\r\n\r\n");
  EXPECT_NE(read_answers(fd, 1).find("made:abc"), std::string::npos);
  ::close(fd);
  EXPECT_EQ(created_.load(), 2);
}

TEST_F(WireTest, AHeadThatNeverEndsIsClosedAndOnePeerHoldsFewUnfinishedConnections) {
  int slow = connect_to(port());
  // The blank line that ends a head is missing, so head_time runs out and the connection closes
  // without an answer.
  send_text(slow, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  EXPECT_EQ(read_until_closed(slow, 5s, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ::close(slow);

  // Twenty unfinished connections from one address: the oldest past the bound are closed,
  // and a whole request from the same address is still answered at once.
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) {
    fds.push_back(connect_to(port()));
    send_text(fds.back(), "GET /ping HTTP/1.1\r\n");
  }
  auto r = test_client::get(url("/ping"));
  EXPECT_EQ(r.status, 200);
  // 0.25 s is less than the 300 ms of head_time, so the answer cannot have waited for the
  // unfinished heads to time out.
  EXPECT_LT(r.seconds, 0.25);
  int closed_count = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char b;
      if (::recv(fd, &b, 1, 0) <= 0) ++closed_count;  // closed with unread input: a reset
    }
    ::close(fd);
  }
  // 20 connections less the 8 allowed makes 12. More may be closed, because the remaining ones can
  // reach head_time during this loop.
  EXPECT_GE(closed_count, 12);
}

TEST_F(WireTest, KeptAliveAndPipelinedRequestsAreAnsweredInOrder) {
  int fd = connect_to(port());
  // Each answer is read before the next request goes out, all on one connection, so an early close
  // by the server fails the round after it.
  for (int i = 0; i < 100; ++i) {
    send_text(fd, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string got = read_answers(fd, 1);
    ASSERT_NE(got.find("pong/ping"), std::string::npos) << i << ": " << got;
    EXPECT_EQ(got.find("Connection: close"), std::string::npos);
  }
  // Three requests in one write, the last asking to close.
  send_text(fd,
            "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nPOST /things HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nhi"
            "GET /p/b%20c HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  bool closed = false;
  std::string got = read_until_closed(fd, 3s, &closed);
  EXPECT_TRUE(closed);
  // Offsets in the received bytes give the order of the answers; "p:b c" also shows %20 decoded in
  // the path parameter.
  size_t a = got.find("pong/ping"), b = got.find("made:hi"), c = got.find("p:b c");
  ASSERT_NE(a, std::string::npos) << got;
  ASSERT_NE(b, std::string::npos) << got;
  ASSERT_NE(c, std::string::npos) << got;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  ::close(fd);
}

TEST_F(WireTest, AStreamStopsAsSoonAsItsClientHangsUp) {
  int fd = connect_to(port());
  send_text(fd, "GET /quiet-stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string got;
  auto end = std::chrono::steady_clock::now() + 5s;
  // Read by hand, since the stream stays open and read_until_closed would use up its whole limit.
  while (got.find("event: hello") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(got.find("event: hello"), std::string::npos) << got;
  std::unique_lock lock(ended_mu_);
  ASSERT_TRUE(quiet_);
  EXPECT_FALSE(quiet_->closed());
  // Released before the close, because the change callback needs this mutex on the server's side.
  lock.unlock();
  // The stream never writes again, so only the hang-up itself can end it.
  ::close(fd);
  lock.lock();
  // The flag alone says only that something changed, so closed() is checked as well. The predicate
  // also covers a change that came before the wait began.
  EXPECT_TRUE(ended_cv_.wait_for(lock, 2s, [this] { return stream_changed_ && quiet_->closed(); }));
  EXPECT_FALSE(quiet_->write("event: late\n\n"));
}

TEST_F(WireTest, MalformedFramingIsRefused) {
  struct Case {
    std::string request;
    std::string status;
    std::string says = "";  // part of the error text, when the case checks it
  };
  // The chunk size 800 is hex for 2048, above the route's 1000, so the size line alone earns the
  // 413. The requests with a NUL carry the s suffix, since a plain literal turned into a string
  // would end at the NUL.
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", "400"},
      {"GET /ping HTTP/2.0\r\n\r\n", "505"},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nNo colon here\r\n\r\n", "400"},
      {"POST /things HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", "400"},
      {"POST /things HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "400"},
      {"POST /things HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n", "400"},
      {"POST /things HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n", "501"},
      {"POST /things HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400"},
      {"POST /things HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n\r\n", "413"},
      {"POST /things HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n", "413"},
      {"GET /ping HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", "431"},
      // Host: required once in HTTP/1.1, never twice (the good one first does not help).
      {"GET /ping HTTP/1.1\r\n\r\n", "400", "missing Host header"},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", "400", "more than one Host header"},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: 127.0.0.1\r\n\r\n", "400"},
      {"GET /ping HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", "400"},
      // NUL and bare CR inside a field value or the request line.
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\0b\r\n\r\n"s, "400", "invalid character in header field"},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\rb\r\n\r\n", "400", "invalid character in header field"},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: ab\r\r\n\r\n", "400"},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\rX-A: b\r\n\r\n", "400"},
      {"GET /pi\0ng HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"s, "400"},
  };
  for (const auto& c : cases) {
    // The send below ignores its result, unlike send_text, as the server may refuse and close
    // before it has taken a whole oversized head.
    int fd = connect_to(port());
    ::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    bool closed = false;
    std::string got = read_until_closed(fd, 3s, &closed);
    // Twelve characters are "HTTP/1.1 " plus the three digits of the status.
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + c.status) << c.request.substr(0, 60) << " -> " << got;
    EXPECT_TRUE(closed) << c.request.substr(0, 60);
    if (!c.says.empty()) EXPECT_NE(got.find("{\"error\":\"" + c.says + "\"}"), std::string::npos) << got;
    ::close(fd);
  }
  EXPECT_EQ(created_.load(), 0);
  // HTTP/1.0 needs no Host.
  int fd = connect_to(port());
  send_text(fd, "GET /ping HTTP/1.0\r\n\r\n");
  EXPECT_NE(read_until_closed(fd, 3s).find("pong/ping"), std::string::npos);
  ::close(fd);
}

// An answer's head and body written without being joined: through a send buffer far smaller
// than either, the writes stop at every kind of place (inside the head, at its end, inside
// the body) and the reader still gets exactly the head followed by the body.
TEST(WireSend, HeadAndBodyArriveWholeThroughASmallSendBuffer) {
  struct Case {
    size_t head, body;
  };
  // The sizes cover no body, a pair that fits the buffer, a head larger than it, a large body
  // behind a small head, and both large.
  for (Case c : {Case{40, 0}, Case{40, 3}, Case{9000, 5}, Case{300, 700000}, Case{70000, 250000}}) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int small = 4096;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string head(c.head, 'h'), body(c.body, 'b');
    for (size_t i = 0; i < head.size(); ++i) head[i] = static_cast<char>('A' + i % 26);
    // The head repeats every 26 capitals and the body every 23 small letters, so lost, doubled or
    // swapped stretches show up in the comparison.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    std::string got;
    // The reader needs its own thread: without anyone draining the socket, send_all would wait for
    // room that never comes.
    std::thread reader([&] {
      char buf[1500];  // small reads, so the writer keeps meeting a full buffer
      ssize_t n;
      while ((n = ::recv(sv[1], buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    EXPECT_TRUE(api::wire::send_all(sv[0], head, body, 5000)) << c.head << "+" << c.body;
    ::close(sv[0]);
    // The close above gives the reader its end of input; joining before it would wait forever. The
    // received text is compared only after the join, so the threads never share it.
    reader.join();
    ::close(sv[1]);
    EXPECT_EQ(got.size(), head.size() + body.size()) << c.head << "+" << c.body;
    // A plain truth check, so that a mismatch does not print hundreds of thousands of bytes.
    EXPECT_TRUE(got == head + body) << c.head << "+" << c.body;
  }
  // A peer that is gone: the write fails instead of waiting.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  EXPECT_FALSE(api::wire::send_all(sv[0], "HTTP/1.1 200 OK\r\n\r\n", std::string(100000, 'x'), 1000));
  ::close(sv[0]);
}

TEST(WireMultipart, PartsAndBrokenBodies) {
  std::vector<api::FormPart> parts;
  // The boundary is passed without its leading dashes: "b" matches the delimiter "--b" and the
  // closing "--b--".
  EXPECT_TRUE(api::wire::parse_multipart(
      "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n--b\r\nContent-Disposition: form-data; "
      "name=\"f\"; filename=\"x y.txt\"\r\nContent-Type: text/plain\r\n\r\nline1\r\nline2\r\n--b--\r\n",
      "b", parts));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "a");
  EXPECT_EQ(parts[0].content, "one");
  EXPECT_EQ(parts[1].filename, "x y.txt");
  EXPECT_EQ(parts[1].content_type, "text/plain");
  // The line break inside the content stays, while the one before the delimiter belongs to the
  // delimiter.
  EXPECT_EQ(parts[1].content, "line1\r\nline2");
  parts.clear();
  // Without a closing delimiter the body counts as broken, even though its first part has begun.
  EXPECT_FALSE(api::wire::parse_multipart("--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\ncut", "b", parts));
  EXPECT_FALSE(api::wire::parse_multipart("no delimiter at all", "b", parts));
}

}  // namespace
