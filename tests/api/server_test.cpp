/*
 * Runs the real HTTP server inside the test process and talks to it over loopback with a client. A
 * test fills a configuration and calls `start`, which builds the application state, opens the
 * server and serves it on a second thread; requests then go through `url`, which needs the started
 * server for its port. Tests also change the shared application state while the server runs, for
 * example its role. The teardown stops the server, waits for the thread and only then destroys
 * both.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "api/health/health.hpp"
#include "api/http/routes.hpp"
#include "api/http/serve.hpp"
#include "http_client.hpp"
#include "stores/netif.hpp"
#include "test_support.hpp"
#include "core/base64.hpp"

namespace {

namespace fs = std::filesystem;
using test_client::Call;
using test_client::get;
using test_client::request;

// A real server on a port the operating system chooses, serving on its own thread.
class ServerTest : public testing_support::DataDirTest {
 protected:
  // Whatever port the test configured is replaced by 0. The capture begins after the application
  // state is built, so the stored output holds only what starting the server prints.
  void start(api::ServeConfig cfg) {
    app_ = app_state::AppState::new_in_dir(dir());
    cfg.port = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto s = api::start_server(api::ApiState::make(app_), cfg);
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s.ok()) << s.error().message;
    server_ = std::move(*s);
    // The port is already known at this point, so tests can form addresses as soon as this
    // function returns, without waiting for the thread.
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  // The order matters: the thread stays inside `serve` until `stop` is called, so joining first
  // would hang, and it uses the server object, so the object may go only after the join. The
  // checks cover a test whose start failed and left no server or thread.
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    testing_support::DataDirTest::TearDown();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_->port()) + path; }

  std::shared_ptr<app_state::AppState> app_;
  std::unique_ptr<api::HttpServer> server_;
  std::thread thread_;
  std::string out_, err_;
};

TEST_F(ServerTest, HealthNotBuiltRoutesAndFallback) {
  start({});
  auto h = get(url("/api/health"));
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, R"({"status":"ok","role":"app"})");
  EXPECT_EQ(h.header("content-type"), "application/json");
  // The role is changed on the running server and the next answer shows it, so it is read for each
  // request and not copied at startup.
  app_->role.set("manager");
  EXPECT_EQ(get(url("/api/health")).body, R"({"status":"ok","role":"manager"})");

  Call post;
  post.method = "POST";
  post.url = url("/api/health");
  EXPECT_EQ(request(post).status, 405);

  auto ni = get(url("/api/plugins"));
  EXPECT_EQ(ni.status, 501);
  EXPECT_EQ(ni.body, R"({"error":"not implemented yet"})");
  auto nf = get(url("/api/no-such-thing"));
  // With no interface folder configured an unknown path gives an empty body; the next test shows
  // the same status carrying a page.
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "");

  // The address published in the application state has the port that was really bound, not the
  // configured 0.
  EXPECT_EQ(app_->server_base_url.get(), "http://127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_EQ(out_, "TolVane API listening on http://127.0.0.1:" + std::to_string(server_->port()) + "\n");
  EXPECT_EQ(err_, "");  // loopback: no warning
}

TEST_F(ServerTest, InterfaceFolderWithSinglePageFallback) {
  fs::path ui = dir() / "ui";
  testing_support::write_file(ui / "index.html", "<html>app</html>");
  testing_support::write_file(ui / "assets" / "app.js", "console.log(1)");
  // Placed one level above the interface folder, so a path that climbs out of the folder has a
  // real file to find.
  testing_support::write_file(dir() / "secret.txt", "no");
  api::ServeConfig cfg;
  cfg.interface_folder = ui;
  start(cfg);

  auto root = get(url("/"));
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "<html>app</html>");
  auto js = get(url("/assets/app.js"));
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
  // What is not a file in the folder gets the index page, but with status 404. This includes
  // unknown API paths and the two paths that point outside the folder, one of them with its dots
  // percent-encoded.
  for (const char* path : {"/sessions/abc", "/api/no-such-thing", "/assets/missing.js", "/../secret.txt",
                           "/assets/%2e%2e/%2e%2e/secret.txt"}) {
    auto r = get(url(path));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "<html>app</html>") << path;
  }
  // API routes still answer.
  EXPECT_EQ(get(url("/api/health")).status, 200);
}

TEST_F(ServerTest, PasswordCoversEveryPathButPreflights) {
  fs::path ui = dir() / "ui";
  testing_support::write_file(ui / "index.html", "<html>app</html>");
  api::ServeConfig cfg;
  cfg.interface_folder = ui;
  cfg.password = "pw";
  start(cfg);
  // The user name is empty, hence the leading colon. Further down the right password with the user
  // "admin" is refused, so the name is compared as well.
  std::string good = "Authorization: Basic " + core::base64_encode(":pw");

  // The interface files and the API are both covered: each path gives 401 and the header that
  // makes a browser ask for a password.
  for (const char* path : {"/api/health", "/", "/index.html", "/api/sessions"}) {
    auto r = get(url(path));
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, R"({"error":"Unauthorized"})");
    EXPECT_EQ(r.header("www-authenticate"), "Basic realm=\"TolVane\"");
  }
  EXPECT_EQ(get(url("/api/health"), {good}).status, 200);
  EXPECT_EQ(get(url("/"), {good}).status, 200);
  EXPECT_EQ(get(url("/api/health"), {"Authorization: Basic " + core::base64_encode("admin:pw")}).status, 401);
  EXPECT_EQ(get(url("/api/health"), {"Authorization: basic " + core::base64_encode(":pw")}).status, 200);

  Call pre;
  pre.method = "OPTIONS";
  pre.url = url("/api/sessions");
  pre.headers = {"Origin: http://localhost:5173", "Access-Control-Request-Method: POST"};
  auto p = request(pre);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.header("access-control-allow-origin"), "http://localhost:5173");

  // A preflight without credentials is only a preflight: no interface file, no handler, no
  // body, with or without an Origin.
  testing_support::write_file(ui / ".env", "SECRET=1");
  testing_support::write_file(ui / "assets" / "app.js", "console.log('app')");
  // These paths lead to existing files, to the index page and to routes with effects. An empty
  // body shows that no file was served, and the allow-origin header appears exactly when an
  // `Origin` was sent.
  for (const char* path : {"/assets/app.js", "/.env", "/index.html", "/", "/api/shutdown", "/api/sessions"}) {
    for (bool with_origin : {false, true}) {
      Call o;
      o.method = "OPTIONS";
      o.url = url(path);
      if (with_origin) o.headers = {"Origin: http://localhost:5173"};
      auto r = request(o);
      EXPECT_EQ(r.status, 200) << path;
      EXPECT_EQ(r.body, "") << path;
      EXPECT_EQ(r.has_header("access-control-allow-origin"), with_origin) << path;
    }
  }
  EXPECT_EQ(get(url("/api/health"), {good}).status, 200);  // still serving: no shutdown ran
}

TEST_F(ServerTest, BodyLimitsPerRoute) {
  start({});
  Call c;
  c.method = "POST";
  c.send_body = true;
  // One byte over the default limit: 2097153 bytes against 2097152. The limit itself is still
  // accepted, as the check after the loop shows.
  c.body.assign(api::kDefaultBodyLimit + 1, 'x');
  c.url = url("/api/chat");
  // The refusal must be the same whether the client sends its body at once or first asks for
  // permission with `Expect: 100-continue`.
  for (bool expect : {false, true}) {
    c.expect_continue = expect;
    auto r = request(c);
    EXPECT_EQ(r.status, 413) << "expect " << expect << " " << r.error;
    EXPECT_EQ(r.body, R"({"error":"request body is larger than the limit of 2097152 bytes"})");
  }
  // At the limit the body passes to the route (whose handler refuses a body that is not JSON).
  c.body.resize(api::kDefaultBodyLimit);
  c.expect_continue = false;
  EXPECT_EQ(request(c).status, 415);
  // The issue-report upload takes more: the body reaches its handler, which wants a form.
  c.body.assign(api::kDefaultBodyLimit + 1, 'x');
  c.url = url("/api/reports");
  EXPECT_EQ(request(c).status, 400);
  // Over its own limit it is refused before the body is sent (the client announced it).
  c.body.assign(api::kReportsBodyLimit + 1, 'x');
  c.expect_continue = true;
  auto big = request(c);
  EXPECT_EQ(big.status, 413);
  // Refusing on the announced length should be quick, so a reply that took long would point to the
  // server waiting for the body.
  EXPECT_LT(big.seconds, 2.0);
  // The server still answers on new connections.
  EXPECT_EQ(get(url("/api/health")).status, 200);
}

TEST_F(ServerTest, HostAndOriginRules) {
  start({});
  std::string port = std::to_string(server_->port());
  EXPECT_EQ(get(url("/api/health"), {"Host: localhost:" + port}).status, 200);
  auto bad = get(url("/api/health"), {"Host: attacker.example:" + port});
  EXPECT_EQ(bad.status, 403);
  EXPECT_NE(bad.body.find("\"error\""), std::string::npos);

  // A foreign origin is refused outright, and without an allow-origin header. The preflight below
  // gets 403 as well, so the origin rule takes precedence over the usual 200 for preflights.
  auto cross = get(url("/api/health"), {"Origin: http://evil.example"});
  EXPECT_EQ(cross.status, 403);
  EXPECT_FALSE(cross.has_header("access-control-allow-origin"));
  Call pre;
  pre.method = "OPTIONS";
  pre.url = url("/api/health");
  pre.headers = {"Origin: http://evil.example", "Access-Control-Request-Method: GET"};
  EXPECT_EQ(request(pre).status, 403);

  auto local = get(url("/api/health"), {"Origin: http://localhost:5173"});
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.header("access-control-allow-origin"), "http://localhost:5173");
  // The server's own address counts as an origin together with its port, which is why the port
  // chosen at startup is added.
  auto own = get(url("/api/health"), {"Origin: http://127.0.0.1:" + port});
  EXPECT_EQ(own.header("access-control-allow-origin"), "http://127.0.0.1:" + port);
  auto desktop = get(url("/api/health"), {"Origin: tolvane://localhost"});
  EXPECT_EQ(desktop.status, 200);
  auto none = get(url("/api/health"));
  EXPECT_EQ(none.status, 200);
  EXPECT_FALSE(none.has_header("access-control-allow-origin"));
}

TEST_F(ServerTest, WildcardBindAcceptsOwnAddressesAndWarnsWithoutPassword) {
  api::ServeConfig cfg;
  cfg.host = "0.0.0.0";
  start(cfg);
  std::string port = std::to_string(server_->port());
  EXPECT_NE(out_.find("TolVane API listening on 0.0.0.0:" + port + " (all interfaces):\n  http://127.0.0.1:" + port),
            std::string::npos);
  EXPECT_NE(err_.find("open to the network WITHOUT a password"), std::string::npos);
  EXPECT_NE(err_.find("TOLVANE_SERVER_PASSWORD"), std::string::npos);
  // Loopback and IPv6 addresses are skipped. On a machine with no other IPv4 address the loop
  // checks nothing and the test still passes.
  for (const auto& ip : netif::interface_ips()) {
    if (ip.is_loopback() || ip.v6) continue;
    std::string host = ip.to_string();
    EXPECT_EQ(get(url("/api/health"), {"Host: " + host + ":" + port}).status, 200) << host;
    EXPECT_EQ(get(url("/api/health"), {"Origin: http://" + host + ":" + port}).status, 200) << host;
  }
  EXPECT_EQ(get(url("/api/health"), {"Host: rebind.attacker.example"}).status, 403);

  EXPECT_FALSE(api::open_network_warning("127.0.0.1", 8090, false));
  EXPECT_FALSE(api::open_network_warning("localhost", 8090, false));
  EXPECT_FALSE(api::open_network_warning("0.0.0.0", 8090, true));
  EXPECT_TRUE(api::open_network_warning("192.168.1.5", 8090, false));
  EXPECT_TRUE(api::open_network_warning("[::]", 8090, false));
}

TEST_F(ServerTest, BindFailureIsReportedAndRecorded) {
  start({});
  // The configuration goes straight to `api::serve`, because the fixture's `start` would replace
  // the port with 0 and no clash would occur.
  api::ServeConfig cfg;
  cfg.port = server_->port();
  testing::internal::CaptureStderr();
  api::serve(api::ApiState::make(app_), cfg);  // the port is taken: returns
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TolVane API FAILED to bind 127.0.0.1:" + std::to_string(cfg.port)), std::string::npos);
  // The failure is also written to a log in the data folder, so it can be found when nobody saw
  // the error output.
  std::string log = testing_support::read_file(dir() / "backend-error.log");
  EXPECT_NE(log.find("The TolVane backend could not bind 127.0.0.1:" + std::to_string(cfg.port)), std::string::npos);
}

TEST_F(ServerTest, ShutdownOnlyForTheManager) {
  // Starts at -1 because 0 is the expected exit code, so a negative value means that the exit has
  // not happened yet.
  std::atomic<int> exited{-1};
  std::atomic<bool> browsers{false};
  auto& hooks = api::shutdown_hooks();
  // The hooks are replaced before the server starts. Without the substitute for the exit step, an
  // accepted shutdown would end the test process itself.
  hooks.pause = std::chrono::milliseconds(1);
  hooks.close_browsers = [&] { browsers = true; };
  hooks.exit_process = [&](int code) { exited = code; };
  start({});
  testing_support::write_file(dir() / "manager.lock", "{}");

  Call c;
  c.method = "POST";
  c.url = url("/api/shutdown");
  auto refused = request(c);
  // The refusal is told by `ok` in the body; the status is 200 in both cases.
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, R"({"ok":false,"error":"only the headless manager can be shut down this way"})");
  EXPECT_EQ(get(url("/api/shutdown")).status, 405);

  app_->role.set("manager");
  auto ok = request(c);
  EXPECT_EQ(ok.body, R"({"ok":true,"role":"manager"})");
  // The exit follows the answer on a background task, so it is polled for, up to 500 times 2 ms,
  // about one second.
  for (int i = 0; i < 500 && exited.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(exited.load(), 0);
  // Looked at only once the exit hook has run, so closing the browsers and removing the lock file
  // both have to come before the exit.
  EXPECT_TRUE(browsers.load());
  EXPECT_FALSE(fs::exists(dir() / "manager.lock"));
}

// The shutdown request stops the registered services, newest first, before it answers;
// a refused request stops nothing and a repeated one stops nothing again.
TEST_F(ServerTest, ShutdownStopsRegisteredServicesBeforeAnswering) {
  // Both accepted requests leave an exit task; each counts here (shared, as the tasks are
  // detached).
  auto exits = std::make_shared<std::atomic<int>>(0);
  auto& hooks = api::shutdown_hooks();
  hooks.pause = std::chrono::milliseconds(1);
  hooks.close_browsers = [] {};
  hooks.exit_process = [exits](int) { ++*exits; };
  start({});
  // Guards the list, which the stop functions fill while the server handles a request and the test
  // thread reads.
  std::mutex mu;
  std::vector<std::string> stopped;
  // Names of their own: the application state registers the real skill manager as "skills".
  for (const char* name : {"first-service", "second-service"}) {
    app_state::Service s;
    s.name = name;
    // The name is copied into the function because the loop variable is gone by the time a
    // shutdown calls it; the list and the mutex are held by reference.
    s.stop = [&, n = std::string(name)] {
      std::lock_guard g(mu);
      stopped.push_back(n);
    };
    ASSERT_TRUE(app_->services.add(std::move(s)).ok());
  }
  // Returns a copy made under the lock, so the comparison itself runs without holding it.
  auto stops = [&] {
    std::lock_guard g(mu);
    return stopped;
  };
  Call c;
  c.method = "POST";
  c.url = url("/api/shutdown");
  (void)request(c);
  EXPECT_TRUE(stops().empty());  // the role is "app"

  app_->role.set("manager");
  EXPECT_EQ(request(c).body, R"({"ok":true,"role":"manager"})");
  // Checked straight after the answer, without polling: the services must have stopped by then, in
  // the reverse of the order in which they were added.
  EXPECT_EQ(stops(), (std::vector<std::string>{"second-service", "first-service"}));
  EXPECT_EQ(request(c).body, R"({"ok":true,"role":"manager"})");
  // The second accepted request adds no entries, so the count stays at two.
  EXPECT_EQ(stops().size(), 2u);
  // Waits for the exit tasks of both accepted requests, so that neither is still pending when the
  // test ends.
  for (int i = 0; i < 500 && exits->load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(exits->load(), 2);
}

}  // namespace
