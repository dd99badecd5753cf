/*
 * Runs real child processes and checks what comes back: output, exit status, and how a run ends on
 * a timeout or a cancellation. Options say what to start and how its streams are connected, while
 * RunLimits carry the input, the timeout and the stop token for one run. A child that fails, is
 * killed or is cancelled still gives an ok result with the details in it; only a program that
 * cannot be started is an error. The temporary files and folders that some tests rely on are
 * checked here too.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "core/process.hpp"
#include "core/tempfile.hpp"

using namespace std::chrono_literals;
namespace proc = core::process;

TEST(Process, CollectsBothStreamsAndExitCode) {
  proc::Options o;
  o.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"};
  auto r = proc::run(o);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->status.success());
}

// Each stream carries more than a pipe holds, so the child blocks unless both are drained as it
// writes. Reading one to its end before the other could leave both sides waiting.
TEST(Process, LargeOutputOnBothPipesDoesNotDeadlock) {
  proc::Options o;
  o.argv = {"sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"};
  auto r = proc::run(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 1000000u);
  EXPECT_EQ(r->err.size(), 1000000u);
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  auto marker = core::TempFile::create("tv-proc-");
  ASSERT_TRUE(marker.ok());
  proc::Options o;
  // The grandchild would write the marker after 1 s if it survived the group kill.
  o.argv = {"sh", "-c", "(sleep 1; echo alive > " + marker->path().string() + ") & sleep 30"};
  // The shell itself would live for 30 s, so the 100 ms timeout is what ends it, and the 2 s bound
  // below shows that the run did not wait for it.
  proc::RunLimits lim;
  lim.timeout = 100ms;
  auto start = std::chrono::steady_clock::now();
  auto r = proc::run(o, lim);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Waits past the moment, 1 s after the start, when a surviving grandchild would have written.
  // The marker file exists from the beginning, so its size is the evidence, not its presence.
  std::this_thread::sleep_for(1200ms);
  struct stat st{};
  ASSERT_EQ(::stat(marker->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "grandchild outlived the group kill";
}

TEST(Process, CancellationStopsTheRun) {
  std::stop_source stop;
  proc::Options o;
  o.argv = {"sleep", "30"};
  proc::RunLimits lim;
  lim.stop = stop.get_token();
  std::jthread t([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto r = proc::run(o, lim);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->cancelled);
}

TEST(Process, EnvironmentIsScrubbedAndDescriptorsClosed) {
  ::setenv("TOLVANE_SERVER_PASSWORD", "hunter2", 1);
  ::setenv("TV_SCRUB_ME", "secret-value", 1);
  // Only this name is registered here; the password variable set above must be missing from the
  // child without that.
  proc::add_scrubbed_env_name("TV_SCRUB_ME");
  int raw = ::open("/dev/null", O_RDONLY);
  // F_DUPFD takes the lowest free number from 100 up and leaves close-on-exec off, so the child
  // would inherit it unless run prevents that. The high number cannot be confused with the few
  // that `ls` lists.
  int leaked = ::fcntl(raw, F_DUPFD, 100);  // inheritable on purpose
  ::close(raw);
  proc::Options o;
  o.argv = {"sh", "-c", "env; ls /proc/self/fd"};
  o.env_set = {{"EXTRA", "1"}};
  o.in = proc::Stdio::Pipe;
  proc::RunLimits lim;
  lim.input = "ignored";
  auto r = proc::run(o, lim);
  ::close(leaked);
  ::unsetenv("TOLVANE_SERVER_PASSWORD");
  ASSERT_TRUE(r.ok());
  // Looks for the values, not the names, so a secret passed on under another name would be found
  // as well.
  EXPECT_EQ(r->out.find("hunter2"), std::string::npos);
  EXPECT_EQ(r->out.find("secret-value"), std::string::npos);
  EXPECT_NE(r->out.find("EXTRA=1"), std::string::npos);
  // Only 0, 1, 2 and the descriptor ls opens for /proc/self/fd.
  EXPECT_EQ(r->out.find("\n" + std::to_string(leaked) + "\n"), std::string::npos);
}

TEST(Process, InputReachesTheChildAndMissingProgramIsAnError) {
  proc::Options o;
  o.argv = {"cat"};
  o.in = proc::Stdio::Pipe;
  proc::RunLimits lim;
  // More than a pipe holds, and `cat` writes while it still reads, so run must feed the input and
  // collect the output side by side.
  lim.input = std::string(200000, 'x');
  auto r = proc::run(o, lim);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 200000u);

  proc::Options bad;
  bad.argv = {"/nonexistent/program"};
  auto b = proc::run(bad);
  EXPECT_FALSE(b.ok());
}

TEST(TempFile, OwnerOnlyAndRemovedWhenDropped) {
  std::filesystem::path p;
  {
    auto f = core::TempFile::create("tv-test-", ".txt");
    ASSERT_TRUE(f.ok());
    p = f->path();
    EXPECT_TRUE(f->write_all("abc").ok());
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(p.extension(), ".txt");
    // The same prefix and suffix while the first file still exists must give another path.
    auto g = core::TempFile::create("tv-test-", ".txt");
    EXPECT_NE(g->path(), p);
  }
  // The path was copied out of the block, whose end destroyed the TempFile and with it the file.
  EXPECT_FALSE(std::filesystem::exists(p));
  auto d = core::TempDir::create("tv-dir-");
  ASSERT_TRUE(d.ok());
  struct stat st{};
  ASSERT_EQ(::stat(d->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Process, InputToAChildThatExitedDoesNotKillUs) {
  proc::Options o;
  o.argv = {"true"};
  o.in = proc::Stdio::Pipe;
  proc::RunLimits lim;
  // `true` exits without reading, so the write meets a closed pipe. SIGPIPE would by default end
  // the test process; run must instead drop the rest of the input and still report the child's
  // success.
  lim.input = std::string(4 << 20, 'x');  // more than a pipe holds
  auto r = proc::run(o, lim);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->status.success());
}

// A child whose streams go nowhere leaves nothing to poll: its end is still seen when it
// comes, not at the next poll round 50 ms later. The child lives 20 ms; the best of three
// runs ends before the first such round would.
TEST(Process, AnEndingChildWithoutPipesIsSeenAtOnce) {
  proc::Options o;
  o.argv = {"sleep", "0.02"};
  o.out = proc::Stdio::Null;
  o.err = proc::Stdio::Null;
  // Starts at the largest duration so that the first run replaces it. Taking the best of three
  // keeps one slow start on a busy machine from failing the test.
  auto best = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = proc::run(o);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(r->status.success());
    best = std::min(best, std::chrono::steady_clock::now() - t0);
  }
  EXPECT_LT(best, 45ms);
}
