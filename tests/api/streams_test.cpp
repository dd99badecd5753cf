// Many open event streams must not keep other requests waiting.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "api/http/routes.hpp"
#include "api/http/server.hpp"
#include "http_client.hpp"
#include "test_support.hpp"

namespace {

class StreamsTest : public testing_support::DataDirTest {};

TEST_F(StreamsTest, TwoHundredOpenStreamsLeaveHealthAnsweringAtOnce) {
  auto app = app_state::AppState::new_in_dir(dir());
  auto st = api::ApiState::make(app);
  auto router = std::make_shared<api::Router>(api::router(st));
  // A stream of the global broadcast, as the global event stream serves it.
  router->route("GET", "/test/stream", [app](api::Request&) {
    return api::Response::event_stream([app](api::StreamSink& sink) {
      auto rx = app->bus().subscribe_global();
      if (!sink.write(": open\n\n")) return;
      while (true) {
        auto r = rx.recv(sink.stop_token());
        if (r.kind != core::BroadcastRecv<events::Event>::Kind::Value) return;
        if (!sink.write("event: " + r.value->type + "\ndata: " + core::json::dump_compact(r.value->properties) + "\n\n")) return;
      }
    });
  }, api::kDefaultBodyLimit);

  api::ServerOptions opts;
  opts.body_limit = [router](std::string_view m, std::string_view t) { return router->body_limit(m, t); };
  opts.handler = [router](api::Request& r) { return router->handle(r); };
  auto bound = api::HttpServer::bind(std::move(opts));
  ASSERT_TRUE(bound.ok()) << bound.error().message;
  auto server = std::move(*bound);
  std::thread serving([&] { (void)server->serve(); });
  int port = server->port();

  std::vector<int> streams;
  for (int i = 0; i < 200; ++i) {
    std::string head;
    int fd = test_client::open_stream(port, "/test/stream", &head);
    ASSERT_GE(fd, 0) << "stream " << i;
    ASSERT_NE(head.find("text/event-stream"), std::string::npos);
    streams.push_back(fd);
  }
  EXPECT_GE(server->thread_count(), 200u);

  for (int i = 0; i < 5; ++i) {
    auto h = test_client::get("http://127.0.0.1:" + std::to_string(port) + "/api/health");
    EXPECT_EQ(h.status, 200);
    EXPECT_LT(h.seconds, 0.5);
  }

  // Every stream is live: an event on the broadcast reaches the last one opened.
  app->bus().emit("s1", "session.created", core::json::Json{{"id", "s1"}});
  std::string got;
  char buf[512];
  while (got.find("session.created") == std::string::npos) {
    ssize_t n = ::recv(streams.back(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(got.find(R"(data: {"id":"s1"})"), std::string::npos);

  for (int fd : streams) ::close(fd);
  auto t0 = std::chrono::steady_clock::now();
  server->stop();
  serving.join();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
}

}  // namespace

namespace {

TEST_F(StreamsTest, HandlersSeeTheirOwnRequestType) {
  api::Router router;
  router.route("POST", "/echo/{id}", [](api::Request& r) {
    api::Json parts = api::Json::array();
    for (const auto& p : r.form_parts) parts.push_back({p.name, p.filename, p.content});
    api::Json q = api::Json::object();
    for (const auto& [k, v] : r.query) q[k] = r.query_param(k).value_or("") + (r.query.count(k) > 1 ? "+" : "");
    return api::Response::json(200, {{"id", r.param("id")}, {"query", q}, {"body", r.body}, {"parts", parts},
                                     {"agent", r.header("x-test").value_or("")}});
  }, 1000);
  api::ServerOptions opts;
  opts.body_limit = [&](std::string_view m, std::string_view t) { return router.body_limit(m, t); };
  opts.handler = [&](api::Request& r) { return router.handle(r); };
  auto bound = api::HttpServer::bind(std::move(opts));
  ASSERT_TRUE(bound.ok());
  auto server = std::move(*bound);
  std::thread serving([&] { (void)server->serve(); });
  std::string base = "http://127.0.0.1:" + std::to_string(server->port());

  test_client::Call c;
  c.method = "POST";
  c.url = base + "/echo/a%20b?x=1&y=two+words&x=3";
  c.send_body = true;
  c.body = "a=1&b=2";
  c.headers = {"Content-Type: application/x-www-form-urlencoded", "X-Test: yes"};
  auto r = test_client::request(c);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"id":"a b","query":{"x":"1+","y":"two words"},"body":"a=1&b=2","parts":[],"agent":"yes"})");

  c.url = base + "/echo/m";
  c.body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nhello\r\n--XyZ--\r\n";
  c.headers = {"Content-Type: multipart/form-data; boundary=XyZ"};
  r = test_client::request(c);
  EXPECT_EQ(r.body, R"({"id":"m","query":{},"body":"","parts":[["file","a.txt","hello"]],"agent":""})");

  c.body.assign(1001, 'x');  // over this route's own limit
  c.headers = {};
  EXPECT_EQ(test_client::request(c).status, 413);

  // A POST without a body answers at once.
  test_client::Call bare;
  bare.method = "POST";
  bare.url = base + "/echo/z";
  auto b = test_client::request(bare);
  EXPECT_EQ(b.status, 200);
  EXPECT_LT(b.seconds, 1.0);

  server->stop();
  serving.join();
}

}  // namespace
