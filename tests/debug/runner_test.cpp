/*
 * Starts real child processes through run_command_with_env and checks what comes back: captured
 * output text, exit code and timeout flag. The commands are small shell, printenv and python3
 * invocations, so the host must provide those programs. The timeout test looks past the returned
 * result and asks /proc, through live_members, whether members of the killed process group still
 * run. The environment test changes this process's own environment, which children inherit, and
 * unsets its variables at the end.
 */
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "debug/oracles/runner.hpp"

namespace {

using debug::oracles::run_command_with_env;
using Env = std::optional<std::pair<std::string, std::string>>;

// Processes of group `pgid` that are not zombies.
int live_members(pid_t pgid) {
  int n = 0;
  std::error_code ec;
  // The error_code forms keep the walk from throwing; an error ends the loop and the count reached
  // so far is returned.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& e = *it;
    std::ifstream f(e.path() / "stat");
    std::string stat;
    // Entries of /proc that are not processes have no readable stat line, and a process may exit
    // between the listing and the open; both are skipped.
    if (!std::getline(f, stat)) continue;
    // The command name sits in parentheses and may itself contain spaces or ')', so the fields are
    // counted from the last ')'. In "42 (a) b) S 1 42" a search for the first ')' would read "b"
    // as the state.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Skips the ')' and the space after it, leaving state, parent pid and process group as the
    // next three fields.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    if (group == pgid && state != 'Z') ++n;
  }
  return n;
}

TEST(DebugRunner, OutcomesOfOrdinaryCommands) {
  auto dir = core::TempDir::create("tv-runner");
  ASSERT_TRUE(dir.ok());
  const std::string cwd = dir->path().string();
  struct Case {
    std::vector<std::string> argv;
    std::string out, err;
    std::optional<int32_t> exit;
  };
  // An empty exit means the command was killed by a signal or never started; output written before
  // the kill is still returned. In the printf row byte 0xFF becomes one U+FFFD, and the cut-off
  // sequence 0xE2 0x82 becomes one as well, not two. The expected literal is split before "b"
  // because "\xBDb" would be read as a single hex escape.
  const Case cases[] = {
      {{"sh", "-c", "echo oops >&2"}, "", "oops\n", 0},
      {{"sh", "-c", "echo half; exit 1"}, "half\n", "", 1},
      {{"sh", "-c", "echo partial; kill -9 $$"}, "partial\n", "", std::nullopt},
      {{"printf", "a\\377b\\342\\202"}, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", "", 0},
      {{"pwd"}, cwd + "\n", "", 0},
      {{"sh", "-c", "cat; echo end"}, "end\n", "", 0},  // standard input is empty
      {{"eslint-not-installed-here", "--format", "unix", "."}, "",
       "cannot start `eslint-not-installed-here --format unix .`: No such file or directory", std::nullopt},
  };
  for (const auto& c : cases) {
    auto o = run_command_with_env(c.argv, cwd, 10, std::nullopt);
    EXPECT_EQ(o.stdout_text, c.out) << c.argv.back();
    EXPECT_EQ(o.stderr_text, c.err) << c.argv.back();
    EXPECT_EQ(o.exit_code, c.exit) << c.argv.back();
    EXPECT_FALSE(o.timed_out);
  }
  // A missing working directory is reported like a missing program: the message names the command,
  // not the folder.
  auto gone = run_command_with_env({"pwd"}, cwd + "/missing", 10, std::nullopt);
  EXPECT_EQ(gone.stderr_text, "cannot start `pwd`: No such file or directory");
  EXPECT_FALSE(gone.exit_code);
}

TEST(DebugRunner, EnvironmentHasNoColorTheExtraVariableAndNoSecret) {
  // The inherited "0" must not reach the child: the first two rows expect "1" in its place, and
  // the last row shows that the caller's extra variable wins over that "1".
  setenv("NO_COLOR", "0", 1);
  setenv("TOLVANE_SERVER_PASSWORD", "hunter2-server", 1);
  setenv("TV_DEBUG_TEST_KEY", "hunter2-key", 1);
  core::process::add_scrubbed_env_name("TV_DEBUG_TEST_KEY");
  struct Case {
    Env env;
    std::string no_color, tz;
  };
  const Case cases[] = {
      {std::nullopt, "1", ""},
      {Env{{"TZ", "Pacific/Kiritimati"}}, "1", "Pacific/Kiritimati"},
      {Env{{"NO_COLOR", "never"}}, "never", ""},
  };
  for (const auto& c : cases) {
    auto o = run_command_with_env({"printenv"}, "/", 10, c.env);
    ASSERT_EQ(o.exit_code, 0);
    // The leading newline anchors the match to a whole line, so a longer name ending in NO_COLOR
    // cannot satisfy it.
    EXPECT_NE(o.stdout_text.find("\nNO_COLOR=" + c.no_color + "\n"), std::string::npos);
    // Searches again from one past the first hit, so a second definition left beside the replaced
    // one would be found.
    EXPECT_EQ(o.stdout_text.find("NO_COLOR=", o.stdout_text.find("NO_COLOR=") + 1), std::string::npos);
    if (!c.tz.empty()) {
      EXPECT_NE(o.stdout_text.find("\nTZ=" + c.tz + "\n"), std::string::npos);
    }
    // Both planted values begin with the same text, so one search covers the variable registered
    // above and the one that was not.
    EXPECT_EQ(o.stdout_text.find("hunter2"), std::string::npos);
  }
  unsetenv("NO_COLOR");
  unsetenv("TOLVANE_SERVER_PASSWORD");
  unsetenv("TV_DEBUG_TEST_KEY");
}

TEST(DebugRunner, TimeOutKillsTheWholeGroup) {
  auto dir = core::TempDir::create("tv-runner");
  ASSERT_TRUE(dir.ok());
  auto pid_file = dir->path() / "pid";
  auto start = std::chrono::steady_clock::now();
  // The shell records its own pid, then leaves one sleep in the background and one in the
  // foreground. Killing the shell alone would leave both sleeps running.
  auto o = run_command_with_env({"sh", "-c", "echo $$ > pid; sleep 30 & sleep 30; wait"}, dir->path().string(), 1,
                                std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.stderr_text, "command timed out after 1s");
  EXPECT_EQ(o.stdout_text, "");
  EXPECT_FALSE(o.exit_code);
  // Allows half a second beyond the one-second limit for the kill and the collection of output;
  // waiting for the sleeps would take 30 seconds.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  pid_t group = 0;
  // The shell's pid serves as the group id, which holds because the runner makes its child the
  // leader of a new group.
  std::ifstream(pid_file) >> group;
  ASSERT_GT(group, 0);
  // Killed members may linger as zombies until their new parent reaps them, and one that
  // got the signal may still be on its way out; none may keep running.
  int live = live_members(group);
  // Polls for at most 50 × 10 ms, half a second, and stops as soon as the group has no live
  // member.
  for (int i = 0; i < 50 && live > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    live = live_members(group);
  }
  EXPECT_EQ(live, 0);
}

TEST(DebugRunner, LongOutputKeepsHeadAndTail) {
  // 20 MiB of lines, then the summary a test runner prints last.
  auto o = run_command_with_env(
      {"python3", "-c",
       "import sys\nline='x'*1023+'\\n'\nsys.stdout.write(line*(20*1024))\nprint('== 3 passed in 0.12s ==')"},
      "/", 60, std::nullopt);
  ASSERT_EQ(o.exit_code, 0) << o.stderr_text;
  const std::string summary = "== 3 passed in 0.12s ==\n";
  ASSERT_GE(o.stdout_text.size(), summary.size());
  EXPECT_EQ(o.stdout_text.substr(o.stdout_text.size() - summary.size()), summary);
  // The script writes 20 × 1024 lines of 1024 bytes each, exactly 20 MiB, and then the summary
  // line.
  const uint64_t total = 20ull * 1024 * 1024 + summary.size();
  const uint64_t left_out = total - debug::oracles::kOutputHead - debug::oracles::kOutputTail;
  const std::string marker = "\n[… " + std::to_string(left_out) + " bytes left out …]\n";
  // The marker's first newline is also the last byte of the head, where a 1024-byte line ends.
  // That is why the marker is found one byte before kOutputHead and why the size below counts it
  // once.
  EXPECT_EQ(o.stdout_text.find(marker), debug::oracles::kOutputHead - 1);
  EXPECT_EQ(o.stdout_text.size(), debug::oracles::kOutputHead + marker.size() - 1 + debug::oracles::kOutputTail);
}

}  // namespace
