// Ending a launched browser reaches every process of its group, also after the group's
// leader has already exited and been reaped.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/process.hpp"
#include "dererir_ude/cdp/browser.hpp"
#include "process_support.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using dererir_ude::cdp::browser::LaunchedChrome;

class KillTree : public testing_support::DataDirTest {};

TEST_F(KillTree, HelpersOfALeaderThatAlreadyExitedAreEnded) {
  // The leader starts a helper in its own group, names it, and exits at once.
  const fs::path named = dir() / "helper.pid";
  core::process::Options o;
  o.argv = {"/bin/sh", "-c", "sleep 300 & echo $! > '" + named.string() + "'; exit 0"};
  o.in = o.out = o.err = core::process::Stdio::Null;
  auto started = core::process::spawn(o);
  ASSERT_TRUE(started.ok()) << started.error().message;
  LaunchedChrome launched;
  launched.child = std::make_unique<core::process::Child>(std::move(*started));
  launched.pid = uint32_t(launched.child->pid());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!launched.child->try_wait() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(launched.child->try_wait().has_value()) << "the leader did not exit";
  pid_t helper = 0;
  std::ifstream(named) >> helper;
  ASSERT_GT(helper, 0);
  ASSERT_TRUE(testing_support::process_alive(helper));

  launched.kill_tree();
  bool gone = false;
  for (int i = 0; i < 300 && !(gone = !testing_support::process_alive(helper)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone) << "the helper " << helper << " outlived the browser";
  if (!gone) ::kill(helper, SIGKILL);
}

}  // namespace
