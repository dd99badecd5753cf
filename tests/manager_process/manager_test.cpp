/*
 * Runs stop_manager and ensure_manager against real child processes and checks the outcome, the
 * lock file, the progress text and how the child ended. A typical test starts the fake on a free
 * port, writes the lock that a manager with its pid would have left, then calls the function. What
 * the function decides depends on both sources, the answer on the port and the recorded process,
 * so tests vary one while holding the other. Tests of long waits pass in a pumped clock and check
 * its elapsed time, while waits for the fake itself use real time.
 */
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "core/process.hpp"
#include "manager_process/lock.hpp"
#include "manager_process/manager.hpp"
#include "manager_process/probe.hpp"
#include "process_support.hpp"
#include "stores/json_files.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using manager_process::Progress;
using testing_support::read_file;
using testing_support::write_file;

// The progress lines of ensure_manager, each after "S " (status) or "F " (failure).
struct Progressed {
  std::string text;
  // The sink keeps a pointer to this object, so the object must stay alive and in place for as
  // long as the sink may be called. Lines are appended unchanged and bring their own newline.
  manager_process::ProgressSink sink() {
    return [this](Progress kind, const std::string& line) { text += (kind == Progress::Status ? "S " : "F ") + line; };
  }
};

// The daemon functions against a stand-in manager (fake_manager.py) started as a real
// process, with the long waits run on a pumped manual clock.
class ManagerTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    port_ = testing_support::free_port();
    // A manager started by ensure_manager is detached and its pid is not handed to the test, so
    // the reaper also gets the data folder's environment entry as a marker.
    reaper_.add_env_marker("TOLVANE_DATA_DIR=" + dir().string());
  }
  void TearDown() override {
    // Processes go first, so that none is still using the data folder when the base class tears it
    // down.
    reaper_.kill_all();
    for (const char* v : {"TOLVANE_SERVER_PASSWORD", "TOLVANE_MANAGER", "FAKE_ROLE", "FAKE_IGNORE_SHUTDOWN", "FAKE_IGNORE_TERM"})
      ::unsetenv(v);
    DataDirTest::TearDown();
  }

  static std::string fake() { return (testing_support::fixture_dir() / "fake_manager.py").string(); }

  // Starts the fake on port_ and returns once it answers there. The given variables are set for
  // the child only; a test that wants the product code to see one, such as the password, must also
  // set it in its own environment.
  core::process::Child start_fake(std::vector<std::pair<std::string, std::string>> env = {}) {
    core::process::Options o;
    o.argv = {fake(), "manager", "--port", std::to_string(port_), "--hostname", "127.0.0.1"};
    o.env_set = std::move(env);
    o.out = core::process::Stdio::Null;
    o.err = core::process::Stdio::Null;
    auto c = core::process::spawn(o);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
    // Registered before the wait, so the process is cleaned up even if it never starts to listen.
    reaper_.add_pid(c->pid());
    wait_listening();
    return std::move(*c);
  }

  // Until something accepts connections on the port: at most thirty seconds, as a Python
  // start on a loaded machine can take several.
  void wait_listening() {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Whatever comes back will do, even a 401, so this also works for a fake that wants a
      // password.
      if (manager_process::exchange("127.0.0.1", port_, "GET / HTTP/1.0\r\n\r\n", 200ms, 200ms)) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the fake manager did not start listening";
  }

  // Whether the product's probe sees the fake as a manager. One probe gives up after 800 ms,
  // which a freshly started fake on a busy machine can miss, so this asks again for up to ten
  // seconds before it says no.
  bool probe_sees_manager() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!manager_process::is_manager_up_on("127.0.0.1", port_)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // The lock a manager with this pid would have written (with our own build signature).
  void write_lock(pid_t pid, const std::string& host = "127.0.0.1", bool with_sig = true) {
    // The start time is the present, later than the start of the process, so the owner check
    // accepts the pid. Without the signature the lock still parses but counts as that of another
    // build.
    std::string text = R"({"pid":)" + std::to_string(pid) + R"(,"port":)" + std::to_string(port_) +
                       R"(,"hostname":")" + host + R"(","started_at":")" + stores::now_iso() + "\"";
    if (auto sig = manager_process::current_bin_sig(); sig && with_sig)
      text += R"(,"bin_len":)" + std::to_string(sig->len) + R"(,"bin_mtime":)" + std::to_string(sig->mtime);
    write_file(lock(), text + "}");
  }

  // Polls up to 500 times with 10 ms between, so about five seconds of real time. An empty result
  // means that the child still runs.
  static std::optional<core::process::ExitStatus> wait_exit(core::process::Child& c) {
    for (int i = 0; i < 500; ++i) {
      if (auto st = c.try_wait()) return st;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  fs::path lock() const { return dir() / "manager.lock"; }

  uint16_t port_ = 0;
  testing_support::Reaper reaper_;
};

TEST_F(ManagerTest, StopWithNothingListeningRemovesTheLockAtOnce) {
  write_lock(999999);
  testing_support::ClockPump pump;
  // The clock is handed over explicitly; calls that leave it out run with the function's own
  // default.
  EXPECT_TRUE(manager_process::stop_manager(port_, pump.clock()));
  EXPECT_FALSE(fs::exists(lock()));
  // Nothing elapsed on the manual clock, so the stop returned without waiting at all.
  EXPECT_EQ(pump.elapsed(), 0ms);
}

TEST_F(ManagerTest, StopEndsAManagerThatHonoursShutdown) {
  auto m = start_fake();
  write_lock(m.pid());
  // Makes sure that the fake already answers as a manager, so a slow start cannot be taken for an
  // empty port by the stop below.
  ASSERT_TRUE(probe_sees_manager());
  EXPECT_TRUE(manager_process::stop_manager(port_));
  auto st = wait_exit(m);
  ASSERT_TRUE(st.has_value());
  // Success means that the shutdown request was enough, as this fake would otherwise show SIGTERM
  // in its exit status.
  EXPECT_TRUE(st->success()) << st->describe();
  EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(ManagerTest, PasswordProtectedManagerIsStoppedWithThePassword) {
  ::setenv("TOLVANE_SERVER_PASSWORD", "pw", 1);
  // The password is given to both sides: the line above sets it for the requests sent from here,
  // this one for the fake that checks them.
  auto m = start_fake({{"TOLVANE_SERVER_PASSWORD", "pw"}});
  write_lock(m.pid());
  EXPECT_TRUE(probe_sees_manager());
  EXPECT_TRUE(manager_process::stop_manager(port_));
  auto st = wait_exit(m);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success()) << "ended by the shutdown request, not a signal: " << st->describe();
  EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(ManagerTest, StopWithoutThePasswordDoesNotReportAManagerThatStillRuns) {
  // The manager answers 401 to us, so no probe can see it; its recorded process is what
  // tells that it still runs. The stop escalates to SIGTERM and only then succeeds.
  auto m = start_fake({{"TOLVANE_SERVER_PASSWORD", "pw"}});
  write_lock(m.pid());
  EXPECT_FALSE(manager_process::is_manager_up_on("127.0.0.1", port_));
  testing_support::ClockPump pump;
  EXPECT_TRUE(manager_process::stop_manager(port_, pump.clock()));
  auto st = wait_exit(m);
  ASSERT_TRUE(st.has_value());
  // The fake was not told to ignore SIGTERM, so the signal itself appears as the cause of its end.
  EXPECT_EQ(st->signal, SIGTERM);
  // At least fifteen seconds pass on the manual clock before the stop is done, which leaves the
  // manager time to go by itself before it is signalled.
  EXPECT_GE(pump.elapsed(), 15s);
  EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(ManagerTest, StopDoesNotTakeAServerThatStillAnswersForAnEmptyPort) {
  // No lock here points at these servers (their manager belongs to another data folder):
  // the answer on the port alone says that something still runs there.
  using manager_process::StopOutcome;
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    StopOutcome outcome;
  } cases[] = {
      {{{"TOLVANE_SERVER_PASSWORD", "pw"}}, StopOutcome::PasswordNeeded},
      {{{"FAKE_ROLE", "app"}, {"FAKE_IGNORE_SHUTDOWN", "1"}}, StopOutcome::OtherServer},  // as web mode refuses
  };
  for (const auto& c : cases) {
    // Each round starts its server on the same port_, so the server of the round before must be
    // gone by then.
    auto m = start_fake(c.env);
    testing_support::ClockPump pump;
    EXPECT_EQ(manager_process::stop_manager_outcome(port_, pump.clock()), c.outcome);
    // The verdict comes at once: without a lock there is no recorded process to escalate against.
    EXPECT_EQ(pump.elapsed(), 0ms);
    EXPECT_FALSE(m.try_wait().has_value());
    // SIGKILL cannot be ignored, and the wait after it makes sure that the process has ended and
    // released the port before the next round.
    m.kill_group(SIGKILL);
    m.wait();
  }
}

TEST_F(ManagerTest, StopFailsAndKeepsTheLockWhenTheManagerWillNotGo) {
  // The fake ignores both the request and SIGTERM, so each polite way to stop it fails.
  auto m = start_fake({{"FAKE_IGNORE_SHUTDOWN", "1"}, {"FAKE_IGNORE_TERM", "1"}});
  write_lock(m.pid());
  testing_support::ClockPump pump;
  EXPECT_FALSE(manager_process::stop_manager(port_, pump.clock()));
  // The lock stays because it still describes a running manager; without it, later calls could no
  // longer find the owner's pid.
  EXPECT_TRUE(fs::exists(lock()));
  EXPECT_FALSE(m.try_wait().has_value());
  EXPECT_TRUE(probe_sees_manager());
}

TEST_F(ManagerTest, StopNeverSignalsAProcessThatReusedTheOwnersPid) {
  core::process::Options o;
  o.argv = {"sleep", "60"};
  auto sleeper = core::process::spawn(o);
  ASSERT_TRUE(sleeper.ok());
  // The recorded start lies an hour before the sleeper's own, which marks the pid as reused.
  auto old = std::chrono::system_clock::now() - std::chrono::hours(1);
  write_file(lock(), R"({"pid":)" + std::to_string(sleeper->pid()) + R"(,"port":)" + std::to_string(port_) +
                         R"(,"hostname":"127.0.0.1","started_at":")" +
                         stores::format_iso(std::chrono::duration_cast<std::chrono::nanoseconds>(old.time_since_epoch()).count()) +
                         R"("})");
  testing_support::ClockPump pump;
  EXPECT_TRUE(manager_process::stop_manager(port_, pump.clock()));
  EXPECT_FALSE(sleeper->try_wait().has_value());
  // The lock is still cleared away: nothing listens on the port and the recorded owner no longer
  // exists.
  EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(ManagerTest, StopOnAnotherPortLeavesTheLiveManagersLock) {
  auto m = start_fake();
  write_lock(m.pid());
  // Nothing listens on this second port, so the stop has nothing to do there, while the lock
  // belongs to the live manager on port_.
  uint16_t other = testing_support::free_port();
  testing_support::ClockPump pump;
  EXPECT_TRUE(manager_process::stop_manager(other, pump.clock()));
  EXPECT_TRUE(fs::exists(lock()));
  EXPECT_FALSE(m.try_wait().has_value());
}

TEST_F(ManagerTest, EnsureStartsADetachedManagerInItsOwnSession) {
  ::setenv("TOLVANE_MANAGER", fake().c_str(), 1);
  ::setenv("TOLVANE_SERVER_PASSWORD", "pw", 1);
  Progressed progress;
  ASSERT_TRUE(manager_process::ensure_manager("127.0.0.1", port_, "web", progress.sink()));
  EXPECT_EQ(progress.text, "S TolVane manager running in the background on :" + std::to_string(port_) + ".\n");
  // What the started program prints about itself ends up in manager.log, so its arguments and
  // environment can be checked from there.
  std::string log = read_file(dir() / "manager.log");
  EXPECT_NE(log.find(R"(args=["manager", "--port", ")" + std::to_string(port_) + R"(", "--hostname", "127.0.0.1"])"),
            std::string::npos)
      << log;
  // The surface is the third argument of ensure_manager, and the password reached the child
  // through the inherited environment.
  EXPECT_NE(log.find("surface=web password=yes"), std::string::npos) << log;
  // Its own session: the session id is its own pid.
  auto sid = log.substr(log.find("sid=") + 4);
  // The offset skips the four characters of the key, and stol stops at the first character that is
  // not a digit, so the rest of the log does not matter.
  auto pid = log.substr(log.find("pid=") + 4);
  EXPECT_EQ(std::stol(sid), std::stol(pid));
  // The session must also differ from that of the test, or the manager would still be tied to the
  // caller's terminal.
  EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0)));
}

TEST_F(ManagerTest, EnsureUsesARunningManagerOfThisBuild) {
  auto m = start_fake();
  write_lock(m.pid(), "0.0.0.0");
  ::setenv("TOLVANE_MANAGER", "/nonexistent/never-started", 1);
  // No sink is passed here, so progress would go to the standard streams; both must stay empty
  // when a running manager is simply reused.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(manager_process::ensure_manager("127.0.0.1", port_, "cli"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(m.try_wait().has_value());
}

TEST_F(ManagerTest, EnsureReplacesAManagerOfAnotherBuildWhenNoTurnRuns) {
  auto old = start_fake({{"FAKE_SESSIONS", R"([{"id":"a","state":"idle"},{"id":"b","state":"idle"}])"}});
  // The missing signature makes the lock stale, and with both sessions idle nothing stands against
  // a restart.
  write_lock(old.pid(), "127.0.0.1", /*with_sig=*/false);
  ::setenv("TOLVANE_MANAGER", fake().c_str(), 1);
  Progressed progress;
  EXPECT_TRUE(manager_process::ensure_manager("127.0.0.1", port_, "web", progress.sink()));
  std::string p = std::to_string(port_);
  EXPECT_EQ(progress.text,
            "S TolVane manager on :" + p + " is an older build — restarting it so the fresh binary takes over.\n" +
                "S TolVane manager running in the background on :" + p + ".\n");
  auto st = wait_exit(old);
  ASSERT_TRUE(st.has_value());
  // The old manager ended by itself after the shutdown request, not by a signal.
  EXPECT_TRUE(st->success());
}

TEST_F(ManagerTest, EnsureKeepsAManagerOfAnotherBuildWhileATurnRunsOrItCannotTell) {
  struct Case {
    std::string sessions;
    std::string line;
  };
  // A single working session is enough to keep the old manager. An answer that is not a list of
  // sessions is not read as idle either, since a restart could then cut off a turn.
  const Case cases[] = {
      {R"([{"id":"a","state":"idle"},{"id":"b","state":"working"}])",
       " is an older build, but a chat turn is running on it — keeping it until no turn runs.\n"},
      {"not json", " is an older build, but it did not tell whether a chat turn is running — keeping it.\n"},
      {R"({"error":"busy"})", " is an older build, but it did not tell whether a chat turn is running — keeping it.\n"},
  };
  ::setenv("TOLVANE_MANAGER", "/nonexistent/never-started", 1);
  for (const auto& c : cases) {
    // Takes a fresh port for each round; port_ is also what start_fake and write_lock use.
    port_ = testing_support::free_port();
    auto old = start_fake({{"FAKE_SESSIONS", c.sessions}});
    write_lock(old.pid(), "127.0.0.1", /*with_sig=*/false);
    Progressed progress;
    // Keeping the older manager still counts as success, because the caller has one to talk to.
    EXPECT_TRUE(manager_process::ensure_manager("127.0.0.1", port_, "cli", progress.sink())) << c.sessions;
    EXPECT_EQ(progress.text, "S TolVane manager on :" + std::to_string(port_) + c.line);
    EXPECT_FALSE(old.try_wait().has_value()) << c.sessions;
    EXPECT_TRUE(manager_process::is_manager_up_on("127.0.0.1", port_));
    ::kill(old.pid(), SIGKILL);
    // Reaps the killed fake before the next round overwrites the lock.
    EXPECT_TRUE(wait_exit(old).has_value());
  }
}

TEST_F(ManagerTest, EnsureRestartsAManagerBoundToAnotherHost) {
  auto old = start_fake();
  write_lock(old.pid(), "127.0.0.1");
  ::setenv("TOLVANE_MANAGER", fake().c_str(), 1);
  Progressed progress;
  // The fake binds what it is asked; the wildcard probe still reaches it on 127.0.0.1.
  EXPECT_TRUE(manager_process::ensure_manager("0.0.0.0", port_, "web", progress.sink()));
  // Only the first line is pinned, since it gives the reason for the restart.
  EXPECT_TRUE(progress.text.starts_with("S TolVane manager on :" + std::to_string(port_) +
                                        " is bound to 127.0.0.1 — restarting it so --hostname 0.0.0.0 takes effect.\n"))
      << progress.text;
  EXPECT_TRUE(wait_exit(old).has_value());
}

TEST_F(ManagerTest, EnsureReportsAProgramThatCannotStartOnStandardError) {
  ::setenv("TOLVANE_MANAGER", "/nonexistent/tolvane", 1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(manager_process::ensure_manager("127.0.0.1", port_, "web"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  std::string err = testing::internal::GetCapturedStderr();
  // The reason inside the brackets comes from the failed start, so only the text around it is
  // compared.
  EXPECT_TRUE(err.starts_with("tolvane: could not start the background manager (")) << err;
  EXPECT_TRUE(err.ends_with(") — embedding the backend in-process instead.\n")) << err;
  // The log file exists although the program never ran.
  EXPECT_TRUE(fs::exists(dir() / "manager.log"));
}

TEST_F(ManagerTest, EnsureGivesUpAfterTenSecondsWithoutAManager) {
  // Something that answers, but never in the manager role.
  ::setenv("TOLVANE_MANAGER", fake().c_str(), 1);
  ::setenv("FAKE_ROLE", "app", 1);
  testing_support::ClockPump pump;
  Progressed progress;
  // The fake does answer on the port, but in the app role, and readiness requires a manager.
  EXPECT_FALSE(manager_process::ensure_manager("127.0.0.1", port_, "web", progress.sink(), pump.clock()));
  EXPECT_EQ(progress.text,
            "F tolvane: background manager did not become ready on :" + std::to_string(port_) +
                " — embedding the backend in-process instead.\n");
  EXPECT_GE(pump.elapsed(), 10s);
  // The upper bound allows the ten seconds plus less than one more for the last poll.
  EXPECT_LT(pump.elapsed(), 11s);
}

TEST_F(ManagerTest, EnsureStopsWaitingOnceTheStartedManagerHasEnded) {
  // A manager that ends at once, as one does when something else holds its port.
  std::string ends = core::process::find_program("true");
  ASSERT_FALSE(ends.empty());
  ::setenv("TOLVANE_MANAGER", ends.c_str(), 1);
  testing_support::ClockPump pump;
  Progressed progress;
  EXPECT_FALSE(manager_process::ensure_manager("127.0.0.1", port_, "cli", progress.sink(), pump.clock()));
  EXPECT_EQ(progress.text, "F tolvane: background manager did not become ready on :" + std::to_string(port_) +
                               " — embedding the backend in-process instead.\n");
  // The whole ten seconds would also give the right text, so the elapsed time is what shows that
  // the child's end cut the wait short.
  EXPECT_LT(pump.elapsed(), 10s);
}

}  // namespace
