// The installed reducer on real git output through the shell tool.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/command_reducer.hpp"
#include "core/tempfile.hpp"
#include "tools/bash_runner.hpp"
#include "tools/tools.hpp"

namespace {
size_t count_lines(const std::string& s) { return std::count(s.begin(), s.end(), '\n') + (s.empty() || s.back() == '\n' ? 0 : 1); }
}  // namespace

TEST(CommandReducer, RunBashReducesRealGitLogAndDiff) {
  auto dir = core::TempDir::create("zazgit");
  ASSERT_TRUE(dir.ok());
  ::setenv("XDG_CONFIG_HOME", (dir->path() / "cfg").c_str(), 1);
  ::setenv("ZAZ_TEE", "0", 1);
  ::unsetenv("TOLVANE_ZAZ");
  app::install_command_reducer();
  tools::Tools t(tools::ToolContext{dir->path(), std::nullopt}, nullptr, nullptr, "s1", "m1");
  std::string setup =
      "git init -q r && cd r && git config user.email t@example.com && git config user.name T && "
      "for i in $(seq 1 60); do echo $i >> n.txt; git add n.txt; git commit -qm \"commit $i\"; done && "
      "seq 1 150 | sed 's/^/new /' >> n.txt && echo ready";
  ASSERT_EQ(t.run_bash_sync(setup), "ready\n");
  // The command's first word must be git for the git reducers: run inside the repository.
  tools::Tools g(tools::ToolContext{dir->path() / "r", std::nullopt}, nullptr, nullptr, "s1", "m1");

  std::string log = g.run_bash_sync("git log --oneline");
  EXPECT_EQ(count_lines(log), 50u) << log;
  std::string diff = g.run_bash_sync("git diff");
  size_t shown = 0;
  for (size_t p = diff.find("\n  +new "); p != std::string::npos; p = diff.find("\n  +new ", p + 1)) ++shown;
  EXPECT_EQ(shown, 100u) << diff;
  EXPECT_NE(diff.find("  ... (50 lines truncated)\n  +150 -0\n[full diff: git --no-pager diff]"), std::string::npos) << diff;

  ::setenv("TOLVANE_ZAZ", "0", 1);
  EXPECT_EQ(count_lines(g.run_bash_sync("git log --oneline")), 60u);
  std::string raw = g.run_bash_sync("git diff");
  EXPECT_NE(raw.find("diff --git a/n.txt b/n.txt"), std::string::npos);
  EXPECT_NE(raw.find("+new 150"), std::string::npos);
  // The note's command is left whole by the reducer.
  ::unsetenv("TOLVANE_ZAZ");
  EXPECT_EQ(g.run_bash_sync("git --no-pager diff"), raw);

  // Staged changes: the note names the user's own arguments, and following it shows the
  // same changes in full.
  ASSERT_EQ(g.run_bash_sync("git add n.txt && git diff"), "(no output)");
  std::string staged = g.run_bash_sync("git diff HEAD");
  EXPECT_TRUE(staged.ends_with("  +150 -0\n[full diff: git --no-pager diff HEAD]") ||
              staged.ends_with("  +150 -0\n[full diff: git --no-pager diff HEAD]\n"))
      << staged;
  ::setenv("TOLVANE_ZAZ", "0", 1);
  std::string staged_raw = g.run_bash_sync("git diff HEAD");
  ::unsetenv("TOLVANE_ZAZ");
  EXPECT_NE(staged_raw.find("+new 150"), std::string::npos);
  EXPECT_EQ(g.run_bash_sync("git --no-pager diff HEAD"), staged_raw);
  zaz::install_reducer(nullptr);
}
