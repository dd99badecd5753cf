/*
 * Holds the line differ to git's own results. Text pairs, some fixed, some generated and some from
 * the project's history, go through diff_hunks and through git diff in a temp folder; git's hunk
 * headers are parsed back into HunkHeader values and both lists are compared as strings, so a
 * mismatch prints readably. The generated pairs also go through apply_hunks, which must rebuild
 * the new text. The last test works on apply_hunks alone, with chosen hunks and with hunks out of
 * order.
 */
#include <random>
#include <regex>

#include "agent_core/hunks.hpp"
#include "agent_core/line_diff.hpp"
#include "support.hpp"

using namespace agent_core;
using namespace agent_core_test;
using types::HunkHeader;

namespace {

// Hunk headers git prints for the pair, with an empty side's start moved to the line after
// the gap (git names the line before it).
std::vector<HunkHeader> git_hunks(const fs::path& dir, std::string_view a, std::string_view b) {
  write(dir / "a", a);
  write(dir / "b", b);
  // The exit code is not looked at, because --no-index makes git exit with 1 when the files
  // differ. -U0 drops context lines, so each header covers changed lines only.
  auto r = git_in(dir, {"diff", "--no-index", "--no-color", "--histogram", "--indent-heuristic", "-U0", "a", "b"});
  std::vector<HunkHeader> out;
  // Git leaves out a count of 1, so groups 2 and 4 are optional: "@@ -3 +3,2 @@" becomes {3, 1, 3,
  // 2}.
  static const std::regex re(R"(^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@)");
  for (auto line : types::message_lines(r.out)) {
    std::cmatch m;
    // The match holds pointers into this copy, so it has to live until the header is built.
    std::string l(line);
    if (!std::regex_search(l.c_str(), m, re)) continue;
    HunkHeader h{static_cast<uint32_t>(std::stoul(m[1])), m[2].matched ? static_cast<uint32_t>(std::stoul(m[2])) : 1u,
                 static_cast<uint32_t>(std::stoul(m[3])), m[4].matched ? static_cast<uint32_t>(std::stoul(m[4])) : 1u};
    // An insertion before the first line prints as "@@ -0,0 +1 @@"; the old start goes from 0 to
    // 1, giving {1, 0, 1, 1}.
    if (h.old_lines == 0) ++h.old_start;
    if (h.new_lines == 0) ++h.new_start;
    out.push_back(h);
  }
  return out;
}

std::string show(const std::vector<HunkHeader>& hs) {
  std::string s;
  for (const auto& h : hs) s += h.debug() + " ";
  return s;
}

// Indented code with repeated braces and blank lines, the shapes the heuristic decides on.
std::string gen_code(std::mt19937& rng, int functions) {
  std::string out;
  for (int f = 0; f < functions; ++f) {
    // The small ranges here and below make equal lines frequent, so a diff often has several
    // alignments to choose from.
    out += "void f" + std::to_string(rng() % 7) + "() {\n";
    int body = 1 + rng() % 5;
    for (int i = 0; i < body; ++i) {
      switch (rng() % 5) {
        case 0: out += "  if (x) {\n    y();\n  }\n"; break;
        case 1: out += "\n"; break;
        case 2: out += "  call(" + std::to_string(rng() % 4) + ");\n"; break;
        case 3: out += "\tint v = 1;\n"; break;
        default: out += "  return;\n"; break;
      }
    }
    out += "}\n";
    if (rng() % 2) out += "\n";
  }
  return out;
}

// Each edit picks a line and erases from there, inserts a generated function before it, or
// replaces it. The loop stops once no lines are left, since the modulo by v.size() would then
// divide by zero.
std::string mutate(std::mt19937& rng, const std::string& text, int edits) {
  auto lines = line_diff::split_lines(text);
  std::vector<std::string> v(lines.begin(), lines.end());
  for (int e = 0; e < edits && !v.empty(); ++e) {
    size_t at = rng() % v.size();
    switch (rng() % 3) {
      // Erases one to four lines, cut off at the end: with 10 lines, at = 8 and a draw of 3, the
      // end is min(10, 12) = 10.
      case 0: v.erase(v.begin() + at, v.begin() + std::min(v.size(), at + 1 + rng() % 4)); break;
      case 1: {
        std::string block = gen_code(rng, 1);
        // Moving `at` on with each insertion keeps the block in order; a fixed position would put
        // it in backwards.
        for (auto l : line_diff::split_lines(block)) v.insert(v.begin() + at++, std::string(l));
        break;
      }
      default: v[at] = "  changed(" + std::to_string(rng() % 100) + ");\n"; break;
    }
  }
  std::string out;
  for (auto& l : v) out += l;
  return out;
}

}  // namespace

// Hunks read {old start, old count, new start, new count}. A line includes its newline, so "b" and
// "b\n" differ and that row expects {2, 1, 2, 1}.
TEST(LineDiff, SmallCases) {
  struct Case {
    std::string a, b;
    std::vector<HunkHeader> want;
  } cases[] = {
      {"1\n2\n3\n4\n5\n", "1\n2\nx\ny\n4\n5\n", {{3, 1, 3, 2}}},
      {"a\nb\n", "n\na\nb\n", {{1, 0, 1, 1}}},
      {"a\nb\n", "a\nb\nc", {{3, 0, 3, 1}}},
      {"a\nb\nc\n", "a\nc\n", {{2, 1, 2, 0}}},
      {"a\nb", "a\nb\n", {{2, 1, 2, 1}}},
      {"", "x\n", {{1, 0, 1, 1}}},
      {"same\n", "same\n", {}},
  };
  auto dir = core::TempDir::create("agent-core-diff-").value();
  for (const auto& c : cases) {
    EXPECT_EQ(show(line_diff::diff_hunks(c.a, c.b)), show(c.want)) << c.a << "|" << c.b;
    if (!c.a.empty()) EXPECT_EQ(show(git_hunks(dir.path(), c.a, c.b)), show(c.want));
  }
}

TEST(LineDiff, MatchesGitOnGeneratedIndentedCode) {
  auto dir = core::TempDir::create("agent-core-diff-").value();
  // The fixed seed makes a failing round repeat with the same texts.
  std::mt19937 rng(45);
  int compared = 0;
  for (int round = 0; round < 150; ++round) {
    std::string a = gen_code(rng, 4 + rng() % 12);
    std::string b = mutate(rng, a, 1 + rng() % 5);
    auto mine = line_diff::diff_hunks(a, b);
    auto theirs = git_hunks(dir.path(), a, b);
    ASSERT_EQ(show(mine), show(theirs)) << "round " << round << "\n--- a\n" << a << "--- b\n" << b;
    // This checks the hunks without git: copying the old text and taking new lines only inside
    // hunks has to give b exactly.
    auto applied = hunks::apply_hunks(a, b, mine);
    ASSERT_TRUE(applied.ok());
    EXPECT_EQ(*applied, b);
    ++compared;
  }
  EXPECT_EQ(compared, 150);
}

TEST(LineDiff, MatchesGitOnRealHistory) {
  fs::path src = TOLVANE_TEST_DATA;
  auto revs = git_in(src, {"log", "--format=%H", "-n", "12", "--", "../../src/core/process.cpp",
                           "../../src/core/json.cpp", "../../libs/zaz"});
  if (revs.code != 0 || revs.out.empty()) GTEST_SKIP() << "no git history beside the sources";
  auto dir = core::TempDir::create("agent-core-diff-").value();
  int pairs = 0;
  for (auto rev : types::message_lines(revs.out)) {
    std::string r(rev);
    auto files = git_in(src, {"diff-tree", "-r", "--name-only", "--no-commit-id", r + "^", r});
    // A commit without a parent has no "^" revision, so git fails and the commit is passed over.
    if (files.code != 0) continue;
    for (auto f : types::message_lines(files.out)) {
      std::string file(f);
      if (!(file.ends_with(".cpp") || file.ends_with(".hpp"))) continue;
      // diff-tree prints paths from the top of the repository, and git reads the path after "rev:"
      // the same way, so the names work although the command runs in a subfolder.
      auto a = git_in(src, {"show", r + "^:" + file});
      auto b = git_in(src, {"show", r + ":" + file});
      // A file the commit added or deleted is absent on one side, so there is no pair to compare.
      if (a.code != 0 || b.code != 0) continue;
      EXPECT_EQ(show(line_diff::diff_hunks(a.out, b.out)), show(git_hunks(dir.path(), a.out, b.out)))
          << r << " " << file;
      ++pairs;
      if (pairs >= 40) return;
    }
  }
}

TEST(ApplyHunks, SelectionsAndOrderFailures) {
  std::string a = "1\n2\n3\n4\n5\n", b = "1\n2\nx\ny\n4\n5\n";
  struct Case {
    std::vector<HunkHeader> sel;
    std::string want;
  } cases[] = {
      {{{3, 1, 3, 2}}, b},
      {{{3, 1, 3, 0}}, "1\n2\n4\n5\n"},
      {{{3, 0, 4, 1}}, "1\n2\ny\n3\n4\n5\n"},
      {{}, a},
  };
  for (const auto& c : cases) EXPECT_EQ(*hunks::apply_hunks(a, b, c.sel), c.want);
  auto overlap = hunks::apply_hunks("1\n2\n3\n4\n5\n", "1\n2\nx\ny\n5\n", {{3, 2, 3, 0}, {4, 1, 3, 0}});
  ASSERT_FALSE(overlap.ok());
  EXPECT_EQ(overlap.error().message,
            "`old_skips = start(4) - cursor(5)` must be >= 0, hunk = HunkHeader(\"-4,1\", \"+3,0\")");
  EXPECT_EQ(hunks::apply_hunks(a, b, {{1, 0, 3, 1}, {4, 0, 1, 1}}).error().message,
            "hunks for new lines must be in order");
}
