/*
 * Exercises the manager lock, a JSON file in the data folder that names the owning process, its
 * address and the build it runs. The tests write lock texts by hand, then check what the claim,
 * the readers, the staleness check and the owner check make of them. Short-lived and sleeping
 * child processes stand in for dead owners and for reused pids. A pid alone does not prove
 * ownership: the start time in the record is weighed against that of the live process.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json.hpp"
#include "core/process.hpp"
#include "manager_process/lock.hpp"
#include "manager_process/paths.hpp"
#include "process_support.hpp"
#include "stores/json_files.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

using testing_support::read_file;
using testing_support::write_file;

class LockTest : public testing_support::DataDirTest {
 protected:
  fs::path lock() const { return dir() / "manager.lock"; }
  // The variable changes what manager_is_stale returns, so it is cleared here even when a test
  // ends early on a failed assertion.
  void TearDown() override {
    ::unsetenv("TOLVANE_KEEP_MANAGER");
    DataDirTest::TearDown();
  }
};

std::string iso_ago(int seconds) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // The cast comes before the multiplication because the product needs 64 bits: 3600 seconds are
  // 3,600,000,000,000 nanoseconds, far beyond a 32-bit int.
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() - int64_t(seconds) * 1'000'000'000;
  return stores::format_iso(nanos);
}

// A live process that is not a manager; killed with the test.
core::process::Child start_sleeper() {
  core::process::Options o;
  o.argv = {"sleep", "60"};
  auto c = core::process::spawn(o);
  // An ASSERT cannot be used here, as it returns without a value and so compiles only in void
  // functions.
  EXPECT_TRUE(c.ok());
  return std::move(*c);
}

TEST_F(LockTest, ClaimWritesCompactRecordWithBuildSignature) {
  ASSERT_TRUE(manager_process::try_claim_lock_on(9123, "0.0.0.0"));
  std::string text = read_file(lock());
  // Compact means no blank and no line break anywhere in the file, not even a final newline.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
  auto j = core::json::parse_strict(text);
  ASSERT_TRUE(j.ok());
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  // The expected list is not alphabetical, so this pins the order in which the keys are written,
  // not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "port", "hostname", "started_at", "bin_len", "bin_mtime"}));
  EXPECT_EQ((*j)["pid"].get<int>(), ::getpid());
  EXPECT_EQ((*j)["port"].get<int>(), 9123);
  EXPECT_EQ((*j)["hostname"], "0.0.0.0");
  EXPECT_TRUE((*j)["started_at"].get<std::string>().ends_with("+00:00"));
  struct stat st {};
  // The build signature is the size of the running executable and its modification time in whole
  // seconds; stat follows the /proc link to the real file.
  ASSERT_EQ(::stat("/proc/self/exe", &st), 0);
  EXPECT_EQ((*j)["bin_len"].get<uint64_t>(), static_cast<uint64_t>(st.st_size));
  EXPECT_EQ((*j)["bin_mtime"].get<int64_t>(), static_cast<int64_t>(st.st_mtim.tv_sec));
  EXPECT_EQ(manager_process::locked_pid(), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(manager_process::locked_hostname(), "0.0.0.0");
  // The claim has just recorded this very executable, so the signature matches and the lock is not
  // stale.
  EXPECT_FALSE(manager_process::manager_is_stale());
}

TEST_F(LockTest, ClaimRefusedWhileTheOwnerLives) {
  auto sleeper = start_sleeper();
  // The start time is taken after the sleeper was spawned, so the live process is old enough to be
  // the owner and the lock must be respected.
  std::string held = R"({"pid":)" + std::to_string(sleeper.pid()) + R"(,"port":1,"hostname":"h","started_at":")" +
                     iso_ago(0) + R"("})";
  write_file(lock(), held);
  EXPECT_FALSE(manager_process::try_claim_lock_on(9000, "127.0.0.1"));
  // A refused claim leaves the file byte for byte as it was.
  EXPECT_EQ(read_file(lock()), held);
  EXPECT_TRUE(testing_support::process_alive(sleeper.pid()));
}

TEST_F(LockTest, ClaimTakesOverLeftOverLocksWithoutSignallingAnyone) {
  core::process::Options o;
  o.argv = {"true"};
  auto gone = core::process::spawn(o);
  ASSERT_TRUE(gone.ok());
  pid_t dead = gone->pid();
  // Waiting reaps the child, so its pid no longer names a process, not even a zombie.
  gone->wait();
  auto sleeper = start_sleeper();
  // None of these names a living owner. Several pids would be dangerous to signal: kill takes 0 as
  // the caller's own process group, and 4294967295 becomes -1 as a pid_t, which means every
  // process the caller may signal.
  std::vector<std::string> locks = {
      R"({"pid":)" + std::to_string(dead) + "}",
      R"({"pid":0})",
      R"({"pid":4294967295})",
      R"({"pid":-1})",
      R"({"pid":"1"})",
      R"({"port":8090})",
      "not json",
      "",
      // A live process that started after the lock was written reused the owner's pid.
      R"({"pid":)" + std::to_string(sleeper.pid()) + R"(,"started_at":")" + iso_ago(3600) + R"("})",
  };
  for (const auto& text : locks) {
    // Overwrites the lock that the round before claimed for this process, so each text is judged
    // on its own.
    write_file(lock(), text);
    EXPECT_TRUE(manager_process::try_claim_lock_on(9000, "127.0.0.1")) << text;
    EXPECT_EQ(manager_process::locked_pid(), static_cast<uint32_t>(::getpid())) << text;
  }
  // The sleeper's pid stood in the last lock, so its survival shows that the takeover sent it no
  // deadly signal.
  EXPECT_TRUE(testing_support::process_alive(sleeper.pid()));
}

TEST_F(LockTest, ReadersTreatEveryProblemAsNoLock) {
  EXPECT_EQ(manager_process::locked_pid(), std::nullopt);
  EXPECT_EQ(manager_process::locked_hostname(), std::nullopt);
  struct Case {
    std::string text;
    std::optional<uint32_t> pid;
    std::optional<std::string> host;
  };
  // Pid and hostname are judged separately, so one bad field does not hide the other. The pid must
  // be a JSON integer that fits uint32_t: 4294967295 is still read, 4294967296 is one too many,
  // and 1.5 and "12" have the wrong type. A number that is readable here may still be refused by
  // signalable_pid.
  std::vector<Case> cases = {
      {R"({"pid":42,"hostname":"0.0.0.0"})", 42, "0.0.0.0"},
      {R"({"pid":4294967295,"hostname":7})", 4294967295u, std::nullopt},
      {R"({"pid":4294967296})", std::nullopt, std::nullopt},
      {R"({"pid":-3,"hostname":null})", std::nullopt, std::nullopt},
      {R"({"pid":1.5})", std::nullopt, std::nullopt},
      {R"({"pid":"12","hostname":"::1"})", std::nullopt, "::1"},
      {R"([1,2])", std::nullopt, std::nullopt},
      {"{broken", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(lock(), c.text);
    EXPECT_EQ(manager_process::locked_pid(), c.pid) << c.text;
    EXPECT_EQ(manager_process::locked_hostname(), c.host) << c.text;
  }
}

// Values that turn negative as a pid_t address groups of processes in kill, and 0 addresses the
// caller's own group, so both kinds are refused.
TEST_F(LockTest, OnlyPidsOfOneProcessMayBeSignalled) {
  EXPECT_TRUE(manager_process::signalable_pid(1234));
  EXPECT_FALSE(manager_process::signalable_pid(0));
  EXPECT_FALSE(manager_process::signalable_pid(4294967295u));
  EXPECT_FALSE(manager_process::signalable_pid(4294967294u));  // -2 to the kernel: a process group
}

TEST_F(LockTest, StaleWhenTheLockRecordsAnotherBuild) {
  auto sig = manager_process::current_bin_sig();
  ASSERT_TRUE(sig.has_value());
  std::string len = std::to_string(sig->len), mtime = std::to_string(sig->mtime);
  struct Case {
    std::optional<std::string> text;
    bool stale;
  };
  // Without a lock, or with text that is not JSON, there is nothing to call stale. Once the text
  // parses, both signature fields must be present as numbers and equal to ours: a size one byte
  // larger, a time one second earlier, a quoted size or a bare array all count as another build.
  std::vector<Case> cases = {
      {std::nullopt, false},
      {"garbage", false},
      {R"({"pid":1,"bin_len":)" + len + R"(,"bin_mtime":)" + mtime + "}", false},
      {R"({"pid":1})", true},
      {R"({"pid":1,"bin_len":)" + len + "}", true},
      {R"({"bin_len":)" + std::to_string(sig->len + 1) + R"(,"bin_mtime":)" + mtime + "}", true},
      {R"({"bin_len":)" + len + R"(,"bin_mtime":)" + std::to_string(sig->mtime - 1) + "}", true},
      {R"({"bin_len":")" + len + R"(","bin_mtime":)" + mtime + "}", true},
      {"[]", true},
  };
  for (const auto& c : cases) {
    // Removes the file of the round before, so that the case without text really runs without a
    // lock.
    fs::remove(lock());
    if (c.text) write_file(lock(), *c.text);
    EXPECT_EQ(manager_process::manager_is_stale(), c.stale) << c.text.value_or("(no lock)");
    ::setenv("TOLVANE_KEEP_MANAGER", "1", 1);
    // The value "1" switches the staleness check off, while "true" below changes nothing.
    EXPECT_FALSE(manager_process::manager_is_stale());
    ::setenv("TOLVANE_KEEP_MANAGER", "true", 1);
    EXPECT_EQ(manager_process::manager_is_stale(), c.stale);
    ::unsetenv("TOLVANE_KEEP_MANAGER");
  }
}

TEST_F(LockTest, OwnerCheckRejectsReusedPids) {
  auto sleeper = start_sleeper();
  std::string pid = std::to_string(sleeper.pid());
  // The lock claims a start an hour ago, but the sleeper has only just begun, so it cannot be the
  // process that wrote the lock.
  write_file(lock(), R"({"pid":)" + pid + R"(,"started_at":")" + iso_ago(3600) + R"("})");
  EXPECT_FALSE(manager_process::lock_owner_running());
  write_file(lock(), R"({"pid":)" + pid + R"(,"started_at":")" + iso_ago(0) + R"("})");
  EXPECT_TRUE(manager_process::lock_owner_running());
  // Without a start time there is nothing to compare, so a live pid is enough.
  write_file(lock(), R"({"pid":)" + pid + "}");
  EXPECT_TRUE(manager_process::lock_owner_running());
}

}  // namespace
