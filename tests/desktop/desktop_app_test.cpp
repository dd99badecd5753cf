// The desktop application as a user runs it: the real `tolvane` executable on a private
// Xvfb display and session bus, with a temporary data directory. Port 8090 is fixed for
// the desktop's API, so the test runs in a network namespace of its own where it can; without
// one it skips when something else holds the port.
#include <arpa/inet.h>
#include <httplib.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "desktop_session.hpp"
#include "http_client.hpp"
#include "process_support.hpp"
#include "test_support.hpp"
#include "x11_close.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::DesktopSession;

bool port_answers(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Nothing listens on the port (connections left in TIME-WAIT do not count).
bool port_free(uint16_t port) { return !port_answers(port); }

// Moves this test process, and every process it starts from now on, into a network namespace
// with a loopback of its own, so the fixed port cannot clash with another test run on the
// same machine. Needs the right to create namespaces; nullopt when it worked, else why not.
std::optional<std::string> enter_private_loopback() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  // From here on the process has no way back: a loopback that stays down fails the test.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (!up) ADD_FAILURE() << "the loopback of the new network namespace stays down: " << std::strerror(err);
  return std::nullopt;
}

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

std::string health() {
  test_client::Call call;
  call.url = "http://127.0.0.1:8090/api/health";
  call.timeout_ms = 2000;
  auto r = test_client::request(call);
  return r.status == 200 ? r.body : std::string();
}

struct WindowInfo {
  bool viewable = false;
  int width = 0;
  int height = 0;
};

class DesktopApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The display and the bus start first, outside the namespace, so that Xvfb picks its display
    // number among every other X server on the machine; their sockets are files, which the
    // programs inside the namespace still reach.
    if (auto why = DesktopSession::start(session_)) GTEST_SKIP() << "no test desktop: " << *why;
    auto no_namespace = enter_private_loopback();
    if (!port_free(8090))
      GTEST_SKIP() << "port 8090 is in use and this test has no network namespace of its own ("
                   << no_namespace.value_or("") << "); the desktop's API port is fixed, so it cannot run now";
    auto dir = core::TempDir::create("tolvane-desktop-test");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    for (const char* sub : {"home", "xdg-data", "xdg-config", "xdg-cache", "run"}) fs::create_directories(dir_->path() / sub);
    fs::permissions(dir_->path() / "run", fs::perms::owner_all);
    reaper_.add_env_marker("TOLVANE_DATA_DIR=" + data_dir().string());
  }

  fs::path data_dir() const { return dir_->path() / "data"; }

  core::process::Options app_options(std::vector<std::string> args) const {
    core::process::Options o;
    o.argv = {TOLVANE_BINARY};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_set = session_->env();
    o.env_set.push_back({"TOLVANE_DATA_DIR", data_dir().string()});
    o.env_set.push_back({"HOME", (dir_->path() / "home").string()});
    o.env_set.push_back({"XDG_DATA_HOME", (dir_->path() / "xdg-data").string()});
    o.env_set.push_back({"XDG_CONFIG_HOME", (dir_->path() / "xdg-config").string()});
    o.env_set.push_back({"XDG_CACHE_HOME", (dir_->path() / "xdg-cache").string()});
    o.env_set.push_back({"XDG_RUNTIME_DIR", (dir_->path() / "run").string()});
    o.env_remove = {"TOLVANE_USE_DAEMON", "TOLVANE_NO_DAEMON", "TOLVANE_WEBDRIVER", "TOLVANE_WEBDRIVER_PORT",
                    "WAYLAND_DISPLAY"};
    return o;
  }

  core::process::Child start_app(std::vector<std::string> args = {},
                                 std::vector<std::pair<std::string, std::string>> extra_env = {}) {
    auto o = app_options(std::move(args));
    for (auto& kv : extra_env) o.env_set.push_back(std::move(kv));
    o.out = core::process::Stdio::Null;
    o.err = core::process::Stdio::Null;
    auto c = core::process::spawn(o);
    EXPECT_TRUE(c);
    reaper_.add_pid(c->pid());
    return std::move(*c);
  }

  // A termination signal to the application alone, as `kill` sends it. Not to its whole
  // group: that would also hit WebKit's helper processes, and one killed while WebKit is
  // still starting it makes WebKit abort the application before it can quit.
  static void terminate(core::process::Child& app) { ::kill(app.pid(), SIGTERM); }

  core::process::Output run_app(std::vector<std::string> args) {
    core::process::RunLimits lim;
    lim.timeout = std::chrono::seconds(20);
    auto r = core::process::run(app_options(std::move(args)), lim);
    EXPECT_TRUE(r);
    return r ? *r : core::process::Output{};
  }

  // Top-level windows titled exactly "TolVane".
  std::vector<std::string> main_windows() {
    auto r = session_->run({"xdotool", "search", "--name", "^TolVane$"});
    std::vector<std::string> ids;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) ids.push_back(line);
    }
    return ids;
  }

  WindowInfo info(const std::string& id) {
    auto r = session_->run({"xwininfo", "-id", id});
    WindowInfo w;
    w.viewable = r.out.find("Map State: IsViewable") != std::string::npos;
    std::smatch m;
    if (std::regex_search(r.out, m, std::regex("Width: (\\d+)"))) w.width = std::stoi(m[1]);
    if (std::regex_search(r.out, m, std::regex("Height: (\\d+)"))) w.height = std::stoi(m[1]);
    return w;
  }

  // The one mapped main window, once it is shown.
  std::optional<std::string> mapped_main_window() {
    std::optional<std::string> found;
    eventually([&] {
      for (const auto& id : main_windows()) {
        if (info(id).viewable) {
          found = id;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // What a window manager sends when the user closes a window.
  void send_close_request(const std::string& id) {
    ASSERT_TRUE(desktop_test::send_close_request(session_->display(), std::stoul(id)));
  }

  std::optional<DesktopSession> session_;
  std::optional<core::TempDir> dir_;
  testing_support::Reaper reaper_;
};

// One test for both backends: each needs port 8090, so they cannot run side by side.
TEST_F(DesktopApp, StartsShowsServesHandsOverAndQuits) {
  SCOPED_TRACE("attached to a running manager");
  {
    // A manager that already owns the port: the desktop attaches to it and leaves its lock alone.
    httplib::Server fake;
  fake.set_socket_options([](socket_t fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
    std::mutex mu;
    std::vector<std::string> calls;
    fake.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status":"ok","role":"manager"})", "application/json");
    });
    fake.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
      if (req.path != "/api/health") {
        std::lock_guard g(mu);
        calls.push_back(req.method + " " + req.target);
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    fake.Get("/api/tolvane/callback", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true})", "application/json");
    });
    ASSERT_TRUE(fake.bind_to_port("127.0.0.1", 8090));
    std::jthread server([&] { fake.listen_after_bind(); });
    // A failed assertion leaves the block early: the fake stops before its thread is joined.
    struct StopFake {
      httplib::Server& s;
      ~StopFake() { s.stop(); }
    } stop_fake{fake};
  
    // The link this launch was started with is forwarded too.
    auto app = start_app({"tolvane://callback?state=s0&code=first"});
    ASSERT_TRUE(mapped_main_window()) << "no mapped window titled TolVane";
    EXPECT_FALSE(fs::exists(data_dir() / "manager.lock"));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard g(mu);
      return !calls.empty();
    }, std::chrono::seconds(10)));
  
    auto second = run_app({"tolvane://callback?code=a%2Fb&state=x%20y&code=c%2Fd"});
    EXPECT_TRUE(second.status.success()) << second.status.describe() << second.err;
    ASSERT_TRUE(eventually([&] {
      std::lock_guard g(mu);
      return calls.size() >= 2;
    }, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a duplicate would arrive now
    {
      std::lock_guard g(mu);
      EXPECT_EQ(calls, (std::vector<std::string>{"GET /api/tolvane/callback?code=first&state=s0",
                                                 "GET /api/tolvane/callback?code=c%2Fd&state=x%20y"}));
    }
  
    terminate(app);
    auto st = app.wait();
    EXPECT_TRUE(st.success()) << st.describe();
    {
      std::lock_guard g(mu);
      EXPECT_EQ(calls.size(), 2u) << "quitting an attached desktop must not stop the manager it found";
    }
    fake.stop();
  }
  SCOPED_TRACE("embedded server");
  ASSERT_TRUE(eventually([] { return port_free(8090); }, std::chrono::seconds(5)));
  {
    auto app = start_app();
    ASSERT_TRUE(eventually([] { return health().find("\"role\":\"manager\"") != std::string::npos; }))
        << "the embedded API never answered on 127.0.0.1:8090";
    auto lock = testing_support::read_file(data_dir() / "manager.lock");
    EXPECT_NE(lock.find("\"pid\":" + std::to_string(app.pid())), std::string::npos) << lock;
  
    auto main = mapped_main_window();
    ASSERT_TRUE(main) << "no mapped window titled TolVane";
    WindowInfo w = info(*main);
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 800);
    auto hints = session_->run({"xprop", "-id", *main, "WM_NORMAL_HINTS"});
    if (hints.status.success()) {
      EXPECT_NE(hints.out.find("minimum size: 800 by 600"), std::string::npos) << hints.out;
    }
    // The WebDriver endpoint stays off unless asked for.
    EXPECT_FALSE(port_answers(4445));
  
    // Keep a picture of the window with the build once the page has painted (a blank
    // window compresses to a few hundred bytes).
    if (!core::process::find_program("import").empty()) {
      bool painted = eventually([&] {
        auto shot = session_->run({"import", "-display", session_->display(), "-window", *main, "desktop-main-window.png"});
        std::error_code ec;
        return shot.status.success() && fs::file_size("desktop-main-window.png", ec) > 2000;
      }, std::chrono::seconds(20));
      EXPECT_TRUE(painted) << "the window never showed its page";
    }

    // Closing the window sends the application to the tray: hidden, still serving.
    send_close_request(*main);
    EXPECT_TRUE(eventually([&] { return !info(*main).viewable; }, std::chrono::seconds(10)));
    EXPECT_TRUE(testing_support::process_alive(app.pid()));
    EXPECT_NE(health().find("manager"), std::string::npos);
  
    // A second start hands over to this one and ends; the window comes back, alone.
    auto second = run_app({});
    EXPECT_TRUE(second.status.success()) << second.status.describe() << second.err;
    EXPECT_TRUE(eventually([&] { return info(*main).viewable; }, std::chrono::seconds(10)));
    int viewable = 0;
    for (const auto& id : main_windows()) viewable += info(id).viewable ? 1 : 0;
    EXPECT_EQ(viewable, 1);
  
    // Quit (a termination signal takes the tray's Quit path): the lock it claimed goes, the
    // port is released and no process of the application stays behind.
    terminate(app);
    auto st = app.wait();
    EXPECT_TRUE(st.success()) << st.describe();
    EXPECT_FALSE(fs::exists(data_dir() / "manager.lock"));
    EXPECT_TRUE(eventually([] { return port_free(8090); }, std::chrono::seconds(5)));
    EXPECT_TRUE(eventually([&] { return testing_support::pids_with_env("TOLVANE_DATA_DIR=" + data_dir().string()).empty(); },
                           std::chrono::seconds(10)));
  }
  SCOPED_TRACE("automation endpoint turned on");
  {
    uint16_t port = testing_support::free_port();
    auto app = start_app({}, {{"TOLVANE_WEBDRIVER", "1"}, {"TOLVANE_WEBDRIVER_PORT", std::to_string(port)}});
    ASSERT_TRUE(mapped_main_window());
    EXPECT_TRUE(eventually([&] { return port_answers(port); }, std::chrono::seconds(10)));
    terminate(app);
    auto st = app.wait();
    EXPECT_TRUE(st.success()) << st.describe();
    EXPECT_FALSE(fs::exists(data_dir() / "manager.lock"));
  }
}

// An application tab undocked in the desktop gets a window of its own, the listing places it
// in a window, and docking closes that window again.
TEST_F(DesktopApp, UndockedTabOpensItsWindowAndDockClosesIt) {
  auto app = start_app();
  ASSERT_TRUE(eventually([] { return health().find("\"role\":\"manager\"") != std::string::npos; }));
  ASSERT_TRUE(mapped_main_window());
  httplib::Client api("127.0.0.1", 8090);
  auto opened = api.Post("/api/tabs", R"({"app":"notes","kind":"text","title":"Undock me","content":"x"})",
                         "application/json");
  ASSERT_TRUE(opened && opened->status == 200);
  auto body = core::json::parse(opened->body);
  ASSERT_TRUE(body);
  const std::string id = (*body)["tab"]["id"];
  auto undocked = api.Post("/api/tabs/" + id + "/undock", "", "application/json");
  ASSERT_TRUE(undocked);
  EXPECT_EQ(undocked->status, 200) << undocked->body;

  auto tab_windows = [&] {
    auto r = session_->run({"xdotool", "search", "--name", "^Undock me$"});
    std::vector<std::string> ids;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && info(line).viewable) ids.push_back(line);
    return ids;
  };
  std::vector<std::string> windows;
  ASSERT_TRUE(eventually([&] { return !(windows = tab_windows()).empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(windows.size(), 1u);
  auto role = session_->run({"xprop", "-id", windows[0], "WM_WINDOW_ROLE"});
  EXPECT_NE(role.out.find("\"apptab-" + id + "\""), std::string::npos) << role.out;
  auto listed = api.Get("/api/tabs");
  ASSERT_TRUE(listed);
  EXPECT_EQ((*core::json::parse(listed->body))["placements"][id], "window") << listed->body;

  auto docked = api.Post("/api/tabs/" + id + "/dock", "", "application/json");
  ASSERT_TRUE(docked && docked->status == 200);
  EXPECT_TRUE(eventually([&] { return tab_windows().empty(); }, std::chrono::seconds(10)));
  listed = api.Get("/api/tabs");
  ASSERT_TRUE(listed);
  auto after = *core::json::parse(listed->body);
  EXPECT_EQ(after["placements"][id], "strip");
  EXPECT_EQ(after["active"], id);

  terminate(app);
  auto st = app.wait();
  EXPECT_TRUE(st.success()) << st.describe();
}

TEST(DesktopNoDisplay, SaysWhyAndExitsNonZero) {
  core::process::Options o;
  o.argv = {TOLVANE_BINARY};
  auto dir = core::TempDir::create("tolvane-desktop-nodisplay");
  ASSERT_TRUE(dir);
  o.env_set = {{"TOLVANE_DATA_DIR", dir->path().string()}};
  o.env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "TOLVANE_USE_DAEMON"};
  core::process::RunLimits lim;
  lim.timeout = std::chrono::seconds(20);
  auto r = core::process::run(o, lim);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 101) << r->status.describe();
  EXPECT_NE(r->err.find("no graphical display"), std::string::npos) << r->err;
  EXPECT_FALSE(fs::exists(dir->path() / "manager.lock"));
}

}  // namespace
