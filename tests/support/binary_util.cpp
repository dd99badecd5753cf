/*
 * Launches the executable named by binary_ against the test's temporary data directory, then
 * watches it through its pipes or through the test's port. run and start both build their settings
 * with options; run waits for the exit, while start hands the child to the caller and its pid to
 * reaper_. SetUp has to come first, since it picks the port that the wait functions probe.
 */
#include "binary_util.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "manager_process/probe.hpp"

void BinaryTest::SetUp() {
  DataDirTest::SetUp();
  port_ = testing_support::free_port();
  ASSERT_NE(port_, 0);
  // The same name and value that options puts into a child's environment.
  reaper_.add_env_marker("TOLVANE_DATA_DIR=" + dir().string());
}

void BinaryTest::TearDown() {
  // Children go first, while the directory they work in still belongs to this test.
  reaper_.kill_all();
  ::unsetenv("TOLVANE_SERVER_PASSWORD");
  DataDirTest::TearDown();
}

core::process::Options BinaryTest::options(std::vector<std::string> args, Env env) const {
  core::process::Options o;
  o.argv = {binary_};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_set = {{"TOLVANE_DATA_DIR", dir().string()}};
  // Settings from the shell that runs the tests must not change how the child behaves.
  o.env_remove = {"TOLVANE_MANAGER", "TOLVANE_KEEP_MANAGER", "TOLVANE_NO_DAEMON", "TOLVANE_DIST", "TOLVANE_SURFACE"};
  for (auto& kv : env) o.env_set.push_back(std::move(kv));
  return o;
}

core::process::Output BinaryTest::run(std::vector<std::string> args, Env env) {
  core::process::RunLimits limits;
  limits.timeout = std::chrono::seconds(60);
  auto out = core::process::run(options(std::move(args), std::move(env)), limits);
  // ASSERT_* needs a void function, so a failed launch is recorded here and the test goes on with
  // an empty Output.
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message);
  return out.ok() ? std::move(*out) : core::process::Output{};
}

core::process::Child BinaryTest::start(std::vector<std::string> args, Env env, core::process::Stdio out,
                                       core::process::Stdio err) {
  auto o = options(std::move(args), std::move(env));
  o.out = out;
  o.err = err;
  auto child = core::process::spawn(o);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message);
  if (!child.ok()) return {};
  reaper_.add_pid(child->pid());
  return std::move(*child);
}

std::string BinaryTest::read_until(int fd, const std::string& needle, int seconds) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in 50 ms slices lets the loop recheck its deadline while the child is silent.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file or a read error ends the wait early, so the result may lack the needle.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

namespace {

// An empty password sends none. An answer counts only if it contains "manager" in quotes, so
// another server on the port is not mistaken for one.
bool probe_with(uint16_t port, const std::string& password) {
  std::optional<std::string> pw;
  if (!password.empty()) pw = password;
  auto answer = manager_process::exchange("127.0.0.1", port, manager_process::health_request("127.0.0.1", port, pw),
                                   std::chrono::milliseconds(800), std::chrono::milliseconds(800));
  return answer && answer->find("\"manager\"") != std::string::npos;
}

}  // namespace

bool BinaryTest::wait_manager_up(int seconds, const std::string& password) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (probe_with(port_, password)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return false;
}

// Down means one probe without a recognised answer, which includes a timeout; pass the password
// the manager expects.
bool BinaryTest::wait_manager_down(int seconds, const std::string& password) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!probe_with(port_, password)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return false;
}
