// The headless manager's embedded UI runtime: a GTK loop on its own thread beside the
// serving manager, under a private display, and its absence without one.
#include <gtest/gtest.h>
#include <signal.h>

#include <poll.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "desktop_session.hpp"
#include "http_client.hpp"
#include "process_support.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

struct Manager {
  core::process::Child child;
  uint16_t port = 0;
};

Manager start_manager(const fs::path& data, std::vector<std::pair<std::string, std::string>> env,
                      std::vector<std::string> remove = {}) {
  Manager m;
  m.port = testing_support::free_port();
  core::process::Options o;
  o.argv = {TOLVANE_BINARY, "manager", "--port", std::to_string(m.port), "--hostname", "127.0.0.1"};
  o.env_set = {{"TOLVANE_DATA_DIR", data.string()}};
  for (auto& kv : env) o.env_set.push_back(kv);
  o.env_remove = {"TOLVANE_MANAGER", "TOLVANE_KEEP_MANAGER", "TOLVANE_NO_DAEMON", "TOLVANE_DIST", "TOLVANE_SURFACE"};
  for (auto& r : remove) o.env_remove.push_back(r);
  auto c = core::process::spawn(o);
  EXPECT_TRUE(c.ok());
  if (c.ok()) m.child = std::move(*c);
  return m;
}

bool healthy(uint16_t port) {
  auto r = test_client::get("http://127.0.0.1:" + std::to_string(port) + "/api/health");
  return r.status == 200;
}

bool wait_healthy(uint16_t port) {
  for (int i = 0; i < 300; ++i) {
    if (healthy(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The names of the process's threads.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    std::getline(in, name);
    out.push_back(name);
  }
  return out;
}

std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

TEST(ManagerUiRuntime, RunsTheGtkThreadBesideTheServingManagerAndEndsOnSigterm) {
  std::optional<testing_support::DesktopSession> session;
  if (auto why = testing_support::DesktopSession::start(session)) GTEST_SKIP() << *why;
  auto dir = core::TempDir::create("tolvane-mgr-ui");
  ASSERT_TRUE(dir);
  auto env = session->env();
  env.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
  Manager m = start_manager(dir->path(), env);
  ASSERT_TRUE(wait_healthy(m.port));
  bool runtime = false;
  for (int i = 0; i < 200 && !runtime; ++i) {
    auto names = thread_names(m.child.pid());
    runtime = std::find(names.begin(), names.end(), "tolvane-ui-runt") != names.end();  // comm keeps 15 bytes
    if (!runtime) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(runtime);
  EXPECT_TRUE(healthy(m.port));
  ::kill(m.child.pid(), SIGTERM);
  auto status = m.child.wait();
  EXPECT_EQ(status.code, 0) << status.describe();
  std::string err = drain(m.child.stderr_fd());
  EXPECT_EQ(err.find("embedded UI runtime unavailable"), std::string::npos) << err;
}

TEST(ManagerUiRuntime, WithoutADisplayTheManagerRunsAndSaysSo) {
  auto dir = core::TempDir::create("tolvane-mgr-noui");
  ASSERT_TRUE(dir);
  Manager m = start_manager(dir->path(), {}, {"DISPLAY", "WAYLAND_DISPLAY"});
  ASSERT_TRUE(wait_healthy(m.port));
  ::kill(m.child.pid(), SIGTERM);
  auto status = m.child.wait();
  EXPECT_EQ(status.code, 0) << status.describe();
  std::string err = drain(m.child.stderr_fd());
  EXPECT_NE(err.find("tolvane: embedded UI runtime unavailable (no graphical display: DISPLAY=(unset)) — browser tools "
                     "are disabled in this process.\n"),
            std::string::npos)
      << err;
}

}  // namespace
