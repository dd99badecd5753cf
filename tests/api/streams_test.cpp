// Open event streams cost no threads and do not keep other requests waiting; one address
// holds a bounded number of them, and a refused one closes none of the others.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "api/events/events_stream.hpp"
#include "api/http/routes.hpp"
#include "api/http/server.hpp"
#include "event_stream.hpp"
#include "http_client.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;

long process_threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

class StreamsTest : public testing_support::DataDirTest {
 protected:
  // The real routes on a server whose per-address bound of streams is `per_peer`.
  void start(size_t per_peer) {
    app_ = app_state::AppState::new_in_dir(dir());
    st_ = api::ApiState::make(app_);
    auto router = std::make_shared<api::Router>(api::router(st_));
    api::ServerOptions opts;
    opts.streams_per_peer = per_peer;
    opts.body_limit = [router](std::string_view m, std::string_view t) { return router->body_limit(m, t); };
    opts.handler = [router](api::Request& r) { return router->handle(r); };
    auto bound = api::HttpServer::bind(std::move(opts));
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    server_ = std::move(*bound);
    serving_ = std::thread([this] { (void)server_->serve(); });
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    if (server_) {
      server_->stop();
      serving_.join();
    }
  }
  int port() const { return server_->port(); }

  // Opens a stream; its socket is closed at the end of the test. The answer head in `head`.
  int open(const std::string& path, std::string* head, const std::string& from = "") {
    int fd = test_client::open_stream(port(), path, head, from);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  // Reads from `fd` until `text` arrives (bounded).
  static bool receives(int fd, const std::string& text) {
    std::string got;
    char buf[4096];
    auto end = std::chrono::steady_clock::now() + 5s;
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // the socket times out after 5 s
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.find(text) != std::string::npos;
  }

  std::shared_ptr<app_state::AppState> app_;
  api::ApiState st_;
  std::unique_ptr<api::HttpServer> server_;
  std::thread serving_;
  std::vector<int> fds_;
};

TEST_F(StreamsTest, AThousandOpenStreamsHoldNoThreadsAndHealthAnswersAtOnce) {
  start(2000);
  if (HasFatalFailure()) return;
  const std::string sid =
      app_->sessions.with([](stores::sessions::SessionStore& s) { return s.create_session("t", "", "").id; });
  std::string head;
  ASSERT_GE(open("/api/events", &head), 0);  // the first stream starts the stream hub's thread
  const long before = process_threads();

  for (int i = 0; i < 1000; ++i) {
    const std::string path = i % 2 ? "/api/events" : "/api/sessions/" + sid + "/events";
    ASSERT_GE(open(path, &head), 0) << "stream " << i;
    ASSERT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
    ASSERT_NE(head.find("text/event-stream"), std::string::npos);
  }
  for (int i = 0; i < 500 && st_.stream_hub->open_streams() < 1001; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(st_.stream_hub->open_streams(), 1001u);
  // A burst of requests may start some workers (more on a loaded machine or under a sanitizer,
  // where a worker returns to the pool later); a thread per stream would be a thousand.
  EXPECT_LE(process_threads() - before, 32) << "before " << before;

  for (int i = 0; i < 20; ++i) {
    auto h = test_client::get("http://127.0.0.1:" + std::to_string(port()) + "/api/health");
    EXPECT_EQ(h.status, 200);
    EXPECT_LT(h.seconds, 0.5);
  }

  // Every stream is live: an event of the session reaches the first and the last stream of
  // each kind.
  app_->bus().emit(sid, "session.updated", core::json::Json{{"id", sid}});
  for (size_t i : {size_t{1}, size_t{2}, fds_.size() - 2, fds_.size() - 1})
    EXPECT_TRUE(receives(fds_[i], "event: session.updated")) << i;

  // Streams whose clients left are let go.
  for (size_t i = 1; i < fds_.size(); ++i) ::close(fds_[i]);
  fds_.resize(1);
  for (int i = 0; i < 500 && st_.stream_hub->open_streams() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(st_.stream_hub->open_streams(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  server_->stop();
  serving_.join();
  server_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(StreamsTest, StreamsPastTheBoundOfAnAddressAreRefusedAndTheOthersGoOn) {
  start(8);
  if (HasFatalFailure()) return;
  std::string head;
  for (int i = 0; i < 8; ++i) {
    ASSERT_GE(open("/api/events", &head), 0);
    ASSERT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  }
  const int refused = open("/api/events", &head);
  ASSERT_GE(refused, 0);
  EXPECT_NE(head.find("HTTP/1.1 429"), std::string::npos) << head;
  const std::string why = R"x({"error":"too many open event streams from this address (at most 8)"})x";
  EXPECT_TRUE(head.find(why) != std::string::npos || receives(refused, why)) << head;
  // Another loopback address has a bound of its own.
  ASSERT_GE(open("/api/events", &head, "127.0.0.2"), 0);
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;

  // None of the eight was closed: an event reaches each.
  app_->bus().emit_global("session.removed", core::json::Json{{"id", "x"}});
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(receives(fds_[i], "event: session.removed")) << i;

  // Once one of them closes, the address may open another.
  ::close(fds_[0]);
  fds_.erase(fds_.begin());
  bool admitted = false;
  for (int i = 0; i < 100 && !admitted; ++i) {
    int fd = open("/api/events", &head);
    admitted = fd >= 0 && head.find("HTTP/1.1 200") != std::string::npos;
    if (!admitted) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(admitted);
}

}  // namespace
