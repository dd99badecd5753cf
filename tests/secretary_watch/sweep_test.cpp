// The start-up sweep and the end of the watchers' browsers, in a real headless chromium.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "connectors/manager.hpp"
#include "core/background.hpp"
#include "groups/types.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/daemon.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/watch/lifecycle.hpp"
#include "secretary/watch/pairing_ops.hpp"
#include "test_support.hpp"
#include "tools/group_store.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;
using namespace std::chrono_literals;

// Fixture for tests that launch real browsers. It can store complete apps as well as bare
// channels, so a test can set up states that the sweep has to repair.
class Sweep : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    app_ = app_state::AppState::new_in_dir(dir());
    m_ = secretary::manager_of(*app_);
    cm_ = connectors::manager::of(app_->services);
  }
  // Stops the watchers, then closes their browsers, and only then joins, so that a task still busy
  // with a browser is not left waiting for it. The manager is checked because TearDown also runs
  // after a SetUp that failed.
  void TearDown() override {
    stop_.request_stop();
    if (m_) secretary::daemon::shutdown_all(*m_);
    core::background::join_all(10s);
    DataDirTest::TearDown();
  }
  void put_app(const std::string& id, const std::string& status, bool channel = true) {
    secretary::webapp::WebApp a;
    a.id = id;
    a.title = id;
    // A blank page loads without any network.
    a.url = "about:blank";
    a.status = status;
    ASSERT_TRUE(m_->save_webapp(a).ok());
    if (channel) secretary::channels_api::create_channel(*app_, "default", a);
  }
  // Writes the channel straight into the store without saving an app, which is how the test gets a
  // channel whose app does not exist.
  void put_channel(const std::string& id, const std::string& app) {
    connectors::Channel ch;
    ch.id = id;
    ch.connector = "secretary-webapp";
    ch.workspace = "builtin-secretary";
    ch.enabled = true;
    ch.config = Json{{"webapp", app}};
    cm_->with_store([&](connectors::store::ChannelStore& s) { s.put(ch); });
  }
  bool has_channel(const std::string& id) {
    return cm_->with_store([&](connectors::store::ChannelStore& s) { return s.get(id).has_value(); });
  }
  std::shared_ptr<app_state::AppState> app_;
  std::shared_ptr<secretary::manager::SecretaryManager> m_;
  std::shared_ptr<connectors::manager::ConnectorManager> cm_;
  std::stop_source stop_;
};

TEST_F(Sweep, EnsureRunningRepairsChannelsAndStartsConnectedWatchers) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  put_app("live", "connected");
  put_app("login", "logging_in");
  put_channel("secretary-gone", "gone");  // its app was deleted
  // A leftover lock in the profile of an app that is not watched.
  fs::create_directories(dir() / "secretary" / "old");
  // Chromium marks a profile as in use with a symbolic link that names a host and a process id.
  // This one names another host, as a leftover would.
  fs::create_symlink("nohost-1", dir() / "secretary" / "old" / "SingletonLock");

  secretary::daemon::WatcherOptions o;
  o.clock = std::make_shared<core::ManualClock>();
  o.stop = stop_.get_token();
  secretary::daemon::ensure_running(app_, o);
  // The channel repair and the staff directory are checked without waiting, so ensure_running must
  // have finished them when it returns. Watcher start and lock removal are polled below.
  EXPECT_FALSE(has_channel("secretary-gone"));
  EXPECT_TRUE(has_channel("secretary-live"));
  EXPECT_TRUE(fs::exists(dir() / "config" / "ai" / "staff" / "secretary"));
  // Real time is needed here, because the manual clock in the options does not advance.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!m_->watcher_running("secretary-live") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(m_->watcher_running("secretary-live"));
  EXPECT_FALSE(m_->watcher_running("secretary-login"));
  std::error_code ec;
  const auto until_lock = std::chrono::steady_clock::now() + 10s;
  // The link points to nothing, and fs::exists would follow it and answer false from the start;
  // only is_symlink shows whether the link itself is still there.
  while (fs::is_symlink(dir() / "secretary" / "old" / "SingletonLock", ec) && std::chrono::steady_clock::now() < until_lock)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::is_symlink(dir() / "secretary" / "old" / "SingletonLock", ec));
}

TEST_F(Sweep, ShutdownReturnsWithinTheLimitWhenABrowserNeverAnswers) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  auto b = secretary::browser_pool::daemon_browser(*m_, secretary::launch_policy(*app_), "default", "frozen");
  ASSERT_TRUE(b) << b.error().message;
  const pid_t pid = static_cast<pid_t>((*b)->pid());
  // kill treats 0 and negative values as process groups, 0 being the test's own, so a bad pid must
  // end the test before any signal is sent.
  ASSERT_GT(pid, 0);
  // SIGSTOP cannot be caught or ignored: the process stays alive but answers no request to close.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);  // the browser stops answering
  // Registers a watcher with no task behind it, so the entry can be cleared only by the shutdown
  // itself.
  m_->set_watcher_running("secretary-frozen", true);
  const auto t0 = std::chrono::steady_clock::now();
  secretary::daemon::shutdown_all(*m_);
  // Taken before the clean-up signals, so that they cannot shorten the measured time.
  const auto took = std::chrono::steady_clock::now() - t0;
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGKILL);
  EXPECT_LT(took, 10500ms);
  EXPECT_FALSE(m_->watcher_running("secretary-frozen")) << "the watchers end with their browsers";
}

TEST_F(Sweep, BackfillAddsTheMemberOnlyWhenAsked) {
  auto rooms = app_->services.get<tools::Groups>(app_state::service_name::groups);
  // The service holds the store through a more general type; the cast gives access to its lock and
  // to save.
  auto store = std::dynamic_pointer_cast<groups::types::GroupStore>(rooms->store);
  ASSERT_TRUE(store);
  groups::types::Group g1;
  g1.id = "g1";
  g1.title = "One";
  g1.members = {"ali"};
  groups::types::Group g2 = g1;
  g2.id = "g2";
  g2.members = {"secretary", "ali"};
  {
    // Held for both saves and released at the end of the block, before the backfill has to work on
    // the same store.
    std::lock_guard l(*store->lock());
    ASSERT_TRUE(store->save(g1));
    ASSERT_TRUE(store->save(g2));
  }
  // First run with the setting untouched: the group without the secretary must stay as it is.
  secretary::pairing::backfill_groups_for(*app_, "default");
  EXPECT_EQ(store->get("g1")->members, (std::vector<std::string>{"ali"})) << "auto_join_groups is off";
  auto cfg = m_->load_for("default");
  cfg.auto_join_groups = true;
  ASSERT_TRUE(m_->save_for("default", cfg).ok());
  secretary::pairing::backfill_groups_for(*app_, "default");
  // The new member goes to the end, after the existing ones.
  EXPECT_EQ(store->get("g1")->members, (std::vector<std::string>{"ali", "secretary"}));
  // The secretary was already in this group, so it is neither added twice nor moved.
  EXPECT_EQ(store->get("g2")->members, (std::vector<std::string>{"secretary", "ali"}));
}

}  // namespace
