/*
 * Runs real shell commands through the run_bash tool and compares the text it returns, then checks
 * the reducer, the shell helpers and the runner underneath more directly. Most tests build a
 * handle with make_tools and set its public guard or interrupt fields before the run, since the
 * command is judged and started inside that one call. The process tests let the shell print its
 * own pid on the first line, turn that into a group id and poll /proc until the group is gone.
 * Environment variables and the installed reducer belong to the whole process, so tests that
 * change them also put them back.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sys/resource.h>
#include <thread>

#include "core/tempfile.hpp"
#include "scripted_questions.hpp"
#include "test_support.hpp"
#include "tools/bash_runner.hpp"
#include "tools/exec.hpp"
#include "tools/platform.hpp"
#include "tools/tools.hpp"

using namespace std::chrono_literals;
using guard::Guard;
using guard::Policy;
using tools::Tools;

namespace {

Tools make_tools(std::optional<std::filesystem::path> wd = std::nullopt) {
  return Tools(tools::ToolContext{std::move(wd), std::nullopt}, nullptr, nullptr, "s1", "m1");
}

// Processes of a group that are still alive (zombies, already dead, do not count).
std::vector<pid_t> live_members(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    // Entries that are not processes, such as "self", give 0 and are skipped.
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The command name stands in parentheses and may itself hold spaces or parentheses, so only
    // the last ')' marks its end. In "12 (a) b) S 1 12" the state is two characters after it and
    // the parent pid four. A process that ended since the listing gives an empty text and is
    // skipped.
    size_t rp = stat.rfind(')');
    if (rp == std::string::npos || rp + 4 >= stat.size()) continue;
    char state = stat[rp + 2];
    std::istringstream rest(stat.substr(rp + 4));
    long ppid = 0, pgrp = 0;
    rest >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// A killed process closes its files a moment before it turns into a zombie, so the check
// allows the kernel that moment.
bool group_gone(pid_t pgid) {
  // Up to 200 looks with 5 ms between them, so a group that survives is reported after about a
  // second.
  for (int i = 0; i < 200; ++i) {
    if (live_members(pgid).empty()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Reads the pid that `echo $$` put first: "4711\n\nCommand timed out" gives 4711. Text that does
// not start with a number gives 0.
pid_t first_line_pid(const std::string& text) { return static_cast<pid_t>(std::atol(text.c_str())); }

// Sets a variable for one scope, or unsets it when the value is null. The destructor restores the
// earlier state, which includes having been unset.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    // The old value is copied into a string, because the pointer from getenv may not survive the
    // setenv below.
    if (const char* o = std::getenv(name.c_str())) old = o;
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvVar() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

}  // namespace

TEST(RunBash, OutputAndExitLines) {
  struct Case { const char* cmd; const char* want; };
  // The wanted texts fix the layout: stdout, stderr and the exit line are parted by one extra
  // newline, so "hi\n" and exit code 1 give "hi\n\nExit code: 1". A shell killed by a signal
  // reports -1, and the lone byte 0xFF (\377) comes back as U+FFFD.
  const Case cases[] = {
      {"true", "(no output)"},
      {"exit 3", "Exit code: 3"},
      {"echo hi; exit 1", "hi\n\nExit code: 1"},
      {"echo out; echo err >&2", "out\n\nerr\n"},
      {"echo err >&2", "err\n"},
      {"printf 'a\\377b'", "a\xEF\xBF\xBD" "b"},
      {"kill -9 $$", "Exit code: -1"},
      {"printf done", "done"},
  };
  Tools t = make_tools();
  for (const auto& c : cases) EXPECT_EQ(t.run_bash_sync(c.cmd), c.want) << c.cmd;
}

TEST(RunBash, RefusesEmptyCommandsAndStoppedSessions) {
  Tools t = make_tools();
  EXPECT_EQ(t.run_bash_sync("   \n"),
            "Error: run_bash was called with an empty `command` argument, so nothing was executed. Send the tool call "
            "again with the command you want to run.");
  auto marker = core::TempDir::create("tv-bash-");
  // The flag is already up before the run. The file that `touch` would make tells a command that
  // never started from one that was stopped later.
  t.interrupt = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(t.run_bash_sync("touch " + (marker->path() / "ran").string()),
            "Error: run aborted — the user stopped the session.");
  EXPECT_FALSE(std::filesystem::exists(marker->path() / "ran"));
}

TEST(RunBash, RunsInTheWorkingFolderAndReportsStartFailures) {
  auto dir = core::TempDir::create("tv-bash-");
  EXPECT_EQ(make_tools(dir->path()).run_bash_sync("pwd"), dir->path().string() + "\n");
  // A folder that does not exist must come back as an error text. Only the prefix is compared, as
  // the rest may depend on the system.
  std::string missing = make_tools(dir->path() / "missing").run_bash_sync("pwd");
  EXPECT_TRUE(missing.starts_with("Error: ")) << missing;
}

TEST(RunBash, TimeOutKillsTheWholeProcessGroup) {
  Tools t = make_tools();
  auto start = std::chrono::steady_clock::now();
  // A background grandchild and a foreground sleep: both belong to the shell's group.
  std::string out = t.run_bash_sync("echo $$; (sleep 30; echo late) & sleep 30", 0);
  auto took = std::chrono::steady_clock::now() - start;
  // The shell leads its own process group, so the pid it printed is also the group id.
  pid_t pgid = first_line_pid(out);
  ASSERT_GT(pgid, 0) << out;
  // The full comparison shows that output from before the kill is kept and that the grandchild's
  // "late" never got in.
  EXPECT_EQ(out, std::to_string(pgid) + "\n\nCommand timed out and was killed.");
  EXPECT_GE(took, 1s);  // a limit of 0 acts as one second
  EXPECT_LT(took, 4s);
  EXPECT_TRUE(group_gone(pgid));
}

TEST(RunBash, AbortFlagStopsTheRunAndItsGroup) {
  Tools t = make_tools();
  t.interrupt = std::make_shared<std::atomic<bool>>(false);
  auto dir = core::TempDir::create("tv-bash-");
  // The command makes this file only after it has printed its pid and started the background
  // sleep, so the abort below meets a group that is fully running.
  auto ready = dir->path() / "ready";
  std::string out;
  // The runner thread writes `out`, so it may be read only after the join.
  std::thread runner([&] { out = t.run_bash_sync("echo $$; sleep 30 & touch " + ready.string() + "; sleep 30"); });
  while (!std::filesystem::exists(ready)) std::this_thread::sleep_for(5ms);
  auto start = std::chrono::steady_clock::now();
  t.interrupt->store(true);
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  pid_t pgid = first_line_pid(out);
  EXPECT_EQ(out, std::to_string(pgid) + "\n\nCommand aborted by the user (session stopped).");
  EXPECT_TRUE(group_gone(pgid));
}

TEST(RunBash, ChildrenNeverSeeTheProgramsSecrets) {
  EnvVar pw("TOLVANE_SERVER_PASSWORD", "pw-123");
  EnvVar tavily("TAVILY_API_KEY", "tvly-456");
  // An ordinary variable must still arrive. Without it, a child given an empty environment would
  // pass the two checks for absent values.
  EnvVar plain("TV_TEST_PLAIN", "visible");
  std::string env = make_tools().run_bash_sync("env");
  EXPECT_EQ(env.find("pw-123"), std::string::npos);
  EXPECT_EQ(env.find("tvly-456"), std::string::npos);
  EXPECT_NE(env.find("TV_TEST_PLAIN=visible"), std::string::npos);
}

TEST(RunBash, CaptureStaysBoundedWhileReading) {
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  // 256 MiB on standard output: kept would be far above the bound.
  std::string out = make_tools().run_bash_sync("head -c 268435456 /dev/zero | tr '\\0' a; echo; echo END");
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // The 100 spare bytes leave room for the marker line between head and tail.
  EXPECT_LT(out.size(), zaz::kHeadBytes + zaz::kTailBytes + 100);
  EXPECT_NE(out.find("bytes of output omitted"), std::string::npos);
  // The kept tail begins somewhere inside the one huge line of a's. Dropping text up to the next
  // line end leaves only END.
  EXPECT_TRUE(out.ends_with(" bytes of output omitted ...]\nEND\n"));  // the partial line goes
  EXPECT_TRUE(out.starts_with("aaaa"));
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // KiB: far below the 256 MiB written
}

TEST(RunBash, BoundedCaptureCutsAtLineEndsSoSecretsAreNotShownInPart) {
  Tools t = make_tools();
  // The pattern needs exactly 30 characters after "sk-", and the key below has 26 letters and 4
  // digits. A key cut in two would no longer match and would be shown, which is why the cuts must
  // fall on line ends.
  t.guard = std::make_shared<const Guard>(
      Guard::compile_from_json(R"({"secrets": [{"pattern": "sk-[a-z0-9]{30}"}]})", std::nullopt, std::nullopt));
  // Lines of a secret, many times over: whatever the cut, no piece of a secret shows.
  std::string out = t.run_bash_sync(
      "for i in $(seq 1 40000); do echo \"line $i key=sk-abcdefghijklmnopqrstuvwxyz0123\"; done");
  ASSERT_NE(out.find("bytes of output omitted"), std::string::npos);
  EXPECT_EQ(out.find("sk-"), std::string::npos);
  size_t marker = out.find("[... ");
  ASSERT_NE(marker, std::string::npos);
  // The head stops after a whole line and, as checked below, the tail starts with one.
  EXPECT_EQ(out[marker - 1], '\n');
  size_t after_marker = out.find('\n', marker) + 1;
  EXPECT_EQ(out.compare(after_marker, 5, "line "), 0);
}

TEST(RunBash, GuardGatesTheCommandBeforeItRuns) {
  auto dir = core::TempDir::create("tv-bash-");
  auto marker = dir->path() / "ran";
  auto questions = std::make_shared<testing_support::ScriptedQuestions>();
  Tools t(tools::ToolContext{dir->path(), std::nullopt}, questions, nullptr, "s1", "m1");
  // A rule marked "confirm" asks first, while a rule without that field refuses outright.
  t.guard = std::make_shared<const Guard>(Guard::compile_from_json(
      R"({"commands": [{"pattern": "^touch", "rule": "confirm"}, {"pattern": "^shred"}]})", std::nullopt, dir->path()));
  t.policy = Policy::Confirm;

  // Answers are queued before the run. With none left, ScriptedQuestions would report a dismissal
  // but still record the question.
  questions->reply(std::vector<std::string>{"Deny"});
  EXPECT_EQ(t.run_bash_sync("touch ran"), "⛔ the guard refused running \"touch ran\" — not approved");
  EXPECT_FALSE(std::filesystem::exists(marker));

  questions->reply(std::vector<std::string>{"Allow"});
  EXPECT_EQ(t.run_bash_sync("touch ran"), "(no output)");
  EXPECT_TRUE(std::filesystem::exists(marker));

  EXPECT_EQ(t.run_bash_sync("shred -u ran"),
            "⛔ the guard refused running \"shred -u ran\" — \"shred -u ran\" matches a denied command  /^shred/");
  EXPECT_TRUE(std::filesystem::exists(marker));
  // Only the two `touch` runs asked; the denied `shred` was refused without a question.
  EXPECT_EQ(questions->asked.size(), 2u);
}

TEST(RunBash, SecretsLeaveAsPlaceholdersAndComeBackInCommands) {
  Tools t = make_tools();
  t.guard = std::make_shared<const Guard>(Guard::compile_from_json(
      R"({"secrets": [{"pattern": "sk-[a-z0-9]{12}", "name": "key"}], "commands": [{"pattern": "evil", "rule": "confirm"}]})",
      std::nullopt, std::nullopt));
  std::string shown = t.run_bash_sync("echo token=sk-abcdef123456");
  ASSERT_TRUE(shown.starts_with("token=«key-")) << shown;
  EXPECT_EQ(shown.find("sk-abcdef"), std::string::npos);
  // Cuts out the bare placeholder: "token=" takes 6 characters at the front, and the final newline
  // makes the seventh that is left out. The next command prints the length 15, that of "sk-" plus
  // 12 characters, so the shell did get the real value.
  std::string ph = shown.substr(6, shown.size() - 7);
  // The command gets the value back; its output hides it again.
  EXPECT_EQ(t.run_bash_sync("v='" + ph + "'; echo ${#v} $v"), "15 " + ph + "\n");
  // With the value put back the command would match a confirm rule: refused without asking.
  EXPECT_EQ(t.run_bash_sync("echo " + ph + " | evil"),
            "⛔ the guard refused running \"echo " + ph + " | evil\" — with its secrets put back it is a different "
            "command, and that one is not allowed");
  // A placeholder this handle did not hand out cannot be turned back, and the answer says so.
  EXPECT_NE(t.run_bash_sync("echo «key-1»").find("from another run"), std::string::npos);
}

TEST(RunBash, ReducerDecidesOnlyWhenEnabled) {
  std::vector<std::string> asked;
  auto reducer = std::make_shared<zaz::Reducer>();
  // Records every command it is asked about. Returning nullopt leaves that command's output
  // unfiltered, as the `printf x` run shows.
  reducer->rewrite = [&](const std::string& c) -> std::optional<std::string> {
    asked.push_back(c);
    if (c.starts_with("echo")) return "zaz " + c;
    return std::nullopt;
  };
  reducer->filter_output = [](const std::string& c, const std::string& out) { return "[" + c + "] " + out; };
  zaz::install_reducer(reducer);
  Tools t = make_tools();
  {
    EnvVar on("TOLVANE_ZAZ", nullptr);
    // The filter receives the command as it was given, without the "zaz " prefix, and wraps stdout
    // only; stderr and the exit line follow untouched.
    EXPECT_EQ(t.run_bash_sync("echo a; echo b >&2; exit 2"), "[echo a; echo b >&2; exit 2] a\n\nb\n\nExit code: 2");
    EXPECT_EQ(t.run_bash_sync("printf x"), "x");
  }
  {
    EnvVar off("TOLVANE_ZAZ", "Off");
    asked.clear();
    EXPECT_EQ(t.run_bash_sync("echo a"), "a\n");
    // When switched off, the reducer is not even consulted.
    EXPECT_TRUE(asked.empty());
  }
  // The reducer's lambda refers to the local `asked`, so it must be uninstalled before this test
  // returns.
  zaz::install_reducer(nullptr);
}

TEST(RunBash, ReducerSwitchValues) {
  struct Case { const char* value; bool on; };
  // Off words match in any letter case, but blanks are not trimmed: " off" leaves the reducer on,
  // as do an unset and an empty variable.
  for (const Case& c : {Case{nullptr, true}, Case{"1", true}, Case{"", true}, Case{"OFF", false}, Case{"no", false},
                        Case{"False", false}, Case{"0", false}, Case{" off", true}}) {
    EnvVar v("TOLVANE_ZAZ", c.value);
    EXPECT_EQ(zaz::enabled(), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST(Platform, ShellChoiceArgumentsAndEnvironmentBlock) {
  {
    EnvVar sh("TOLVANE_SHELL", "/opt/pwsh/pwsh.exe");
    // The name drops both the folder and ".exe", and it selects the PowerShell arguments checked
    // next.
    EXPECT_EQ(platform::shell_name(), "pwsh");
    EXPECT_EQ(platform::shell_args("ls"),
              (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", "ls"}));
  }
  {
    // An override made only of blanks counts as unset, so the usual search for bash applies.
    EnvVar sh("TOLVANE_SHELL", "  ");
    EXPECT_TRUE(platform::shell_path().ends_with("/bash"));
    EXPECT_EQ(platform::shell_args("ls"), (std::vector<std::string>{"-c", "ls"}));
  }
  {
    // No entry here holds a bash, the empty one between the colons included, so the choice falls
    // back to /bin/sh.
    EnvVar path("PATH", "/nonexistent-a::/nonexistent-b");
    EnvVar sh("TOLVANE_SHELL", nullptr);
    EXPECT_EQ(platform::shell_path(), "/bin/sh");
  }
  EnvVar home("HOME", "/home/u");
  std::string block = platform::env_block(std::nullopt);
  // Five newlines end the heading, <env> and the three value lines. Together with the prefix check
  // this rules out a working directory line and a newline after </env>.
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 5);
  EXPECT_TRUE(block.starts_with("Here is some useful information about the environment you are running in:\n<env>\n"
                                "  Platform: linux\n  Shell: bash\n  Home directory: /home/u\n</env>"));
  EXPECT_NE(platform::env_block("/w").find("  Working directory: /w\n"), std::string::npos);
}

TEST(Platform, ShellEscape) {
  using tools::exec::shell_escape;
  // An empty word needs quotes, or the shell would drop the argument altogether.
  EXPECT_EQ(shell_escape(""), "''");
  EXPECT_EQ(shell_escape("src/main.rs"), "src/main.rs");
  EXPECT_EQ(shell_escape("user@host:1.2+x_y-z"), "user@host:1.2+x_y-z");
  EXPECT_EQ(shell_escape("a b"), "'a b'");
  // A quote cannot stand inside single quotes, so the quoting is closed, an escaped quote written,
  // and the quoting opened again.
  EXPECT_EQ(shell_escape("'"), "''\\'''");
  EXPECT_EQ(shell_escape("$(rm -rf ~)"), "'$(rm -rf ~)'");
  // What the shell reads back is the word itself.
  std::string tricky = "it's a \"test\" $HOME `x` \\n";
  EXPECT_EQ(make_tools().run_bash_sync("printf %s " + shell_escape(tricky)), tricky);
}

TEST(Platform, KillPidTreeStopsTheProcess) {
  core::process::Options o;
  o.argv = {"sleep", "30"};
  auto child = core::process::spawn(o);
  ASSERT_TRUE(child.ok());
  platform::kill_pid_tree(child->pid());
  auto st = child->wait();
  EXPECT_EQ(st.signal, SIGTERM);
}

TEST(RunBash, APipeHeldOutsideTheGroupDoesNotHoldTheRunner) {
  zaz::RunOptions opts;
  opts.timeout_secs = 10;
  // Bounds how long a pipe that is still open can delay the result. Waiting for its end would take
  // the sleeper's 3 seconds and break the 1 second limit below.
  opts.drain = std::chrono::milliseconds(100);
  auto start = std::chrono::steady_clock::now();
  // setsid puts the sleeper in a session (and group) of its own, out of the kill's reach,
  // while it keeps the output pipe open.
  auto out = zaz::run_bash_command("echo started; setsid sleep 3 &", true, std::nullopt, opts);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(out->stdout_bytes, "started\n");
  ASSERT_TRUE(out->status.has_value());
  EXPECT_TRUE(out->status->success());
  EXPECT_EQ(zaz::format_output(*out), "started\n");
}
