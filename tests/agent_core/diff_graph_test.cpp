/*
 * Compares unified diffs, tree changes and commit listings with the output of git, and checks the
 * commit graph against a small known history. The diff tests generate code-like text, edit it and
 * bring git's output into the library's own format before comparing. The other tests build a
 * repository first and then read it through a handle, matching text made from both sides. Where
 * the library differs from git on purpose, the expected text is written out in full.
 */
#include <random>
#include <regex>

#include "agent_core/diff.hpp"
#include "agent_core/graph.hpp"
#include "agent_core/line_diff.hpp"
#include "support.hpp"

using namespace agent_core;
using namespace agent_core_test;
using types::TreeChange;

namespace {

// git's unified diff of two files, reduced to the form we write: no index line, no
// end-of-file marker lines, no function text after the hunk header, and an empty side's
// start moved to the line after the gap.
std::string git_unified(const fs::path& dir, std::string_view a, std::string_view b) {
  write(dir / "a", a);
  write(dir / "b", b);
  // git exits with 1 here when the files differ, so the exit code is not treated as a failure. The
  // algorithm, the heuristic and the three context lines are spelled out because git's defaults or
  // the user's settings could otherwise change the result; the context must equal the 3 passed in
  // unified().
  auto r = git_in(dir, {"diff", "--no-index", "--no-color", "--histogram", "--indent-heuristic", "-U3", "a", "b"});
  // git leaves out a count of one, so groups 2 and 4 are optional.
  static const std::regex re(R"(^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@)");
  std::string out;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t nl = r.out.find('\n', pos);
    std::string l = r.out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? r.out.size() : nl + 1;
    // Diff content starts with a space, plus or minus, so a source line beginning with "index "
    // cannot be dropped by mistake.
    if (l.rfind("index ", 0) == 0 || l.rfind("\\ No newline", 0) == 0) continue;
    std::smatch m;
    if (std::regex_search(l, m, re)) {
      unsigned os = std::stoul(m[1]), oc = m[2].matched ? std::stoul(m[2]) : 1;
      unsigned ns = std::stoul(m[3]), nc = m[4].matched ? std::stoul(m[4]) : 1;
      // For an empty old file git writes "-0,0 +1,2"; this turns it into "-1,0 +1,2".
      if (oc == 0) ++os;
      if (nc == 0) ++ns;
      // Rebuilding the whole line also drops the function text that git puts after the second @@.
      l = "@@ -" + std::to_string(os) + "," + std::to_string(oc) + " +" + std::to_string(ns) + "," +
          std::to_string(nc) + " @@";
    }
    out += l + "\n";
  }
  return out;
}

// Draws from a few names and statements, so the text is full of repeated lines. Those leave a diff
// several ways to align, which is where two implementations would part.
std::string gen_code(std::mt19937& rng, int functions) {
  std::string out;
  for (int f = 0; f < functions; ++f) {
    out += "void f" + std::to_string(rng() % 7) + "() {\n";
    for (int i = 0, body = 1 + rng() % 5; i < body; ++i) {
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

// Relies on split_lines keeping the line endings: the pieces are joined again without adding any.
std::string mutate(std::mt19937& rng, const std::string& text, int edits) {
  auto lines = line_diff::split_lines(text);
  std::vector<std::string> v(lines.begin(), lines.end());
  // Earlier edits may have deleted everything, and the modulo below would then divide by zero.
  for (int e = 0; e < edits && !v.empty(); ++e) {
    size_t at = rng() % v.size();
    switch (rng() % 3) {
      // Deletes one to four lines, cut off at the end: with 10 lines, position 8 and a draw of 3,
      // the end is min(10, 12) = 10 and two lines go.
      case 0: v.erase(v.begin() + at, v.begin() + std::min(v.size(), at + 1 + rng() % 4)); break;
      case 1: {
        std::string block = gen_code(rng, 1);
        // Moving the position on after each insert keeps the block in order; a fixed position
        // would reverse it.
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

// A failed diff is recorded and becomes an empty string, so the caller's comparison can still run.
std::string unified(std::string_view a, std::string_view b) {
  auto r = diff::unified_diff_between_buffers(a, b, "a", "b", 3);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : "";
}

// Writes the mode change as its enum number, so reordering that enum changes the expected strings.
std::string show(const std::vector<TreeChange>& cs) {
  std::string s;
  for (const auto& c : cs) {
    s += std::string(c.letter()) + " " + c.path;
    if (c.mode) s += " mode" + std::to_string(static_cast<int>(*c.mode));
    s += "\n";
  }
  return s;
}

// The suffix makes git resolve the revision to its tree, since the comparison takes trees and not
// commits.
git_oid tree_of(const Repo& r, const std::string& rev) { return oid(trimmed(git_ok(r.path, {"rev-parse", rev + "^{tree}"}))); }

}  // namespace

TEST(UnifiedDiff, EqualsGitOnGeneratedCode) {
  auto dir = core::TempDir::create("agent-core-udiff-").value();
  // A fixed seed and plain modulo draws repeat the same texts on every run, so a reported round
  // number can be reproduced.
  std::mt19937 rng(46);
  for (int round = 0; round < 120; ++round) {
    std::string a = gen_code(rng, 3 + rng() % 12);
    std::string b = mutate(rng, a, 1 + rng() % 5);
    if (round % 7 == 0 && !b.empty()) b.pop_back();  // last line without newline
    // Stops at the first mismatch, as later rounds would mostly repeat the same problem.
    ASSERT_EQ(unified(a, b), git_unified(dir.path(), a, b)) << "round " << round;
  }
}

TEST(UnifiedDiff, SmallCasesAndItsOwnFormat) {
  auto dir = core::TempDir::create("agent-core-udiff-").value();
  // Cases git agrees with once its extra lines are set aside.
  for (auto [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"x", "x\n"}, {"a\r\nb\n", "a\nb\n"}, {"1\n2\n3\n", "1\n3\n"}, {"", "new\nfile\n"}, {"gone\n", ""}}) {
    EXPECT_EQ(unified(a, b), git_unified(dir.path(), a, b)) << a << "|" << b;
  }
  // Equal inputs give no output at all, not even the file header.
  EXPECT_EQ(unified("same\n", "same\n"), "");
  // Both lines look the same because the missing final newline is not marked in this format.
  EXPECT_EQ(unified("x", "x\n"), "diff --git a/a b/b\n--- a/a\n+++ b/b\n@@ -1,1 +1,1 @@\n-x\n+x\n");
  EXPECT_EQ(unified("", "n\n"), "diff --git a/a b/b\n--- a/a\n+++ b/b\n@@ -1,0 +1,1 @@\n+n\n");
  EXPECT_EQ(unified("a\r\n", "a\n"), "diff --git a/a b/b\n--- a/a\n+++ b/b\n@@ -1,1 +1,1 @@\n-a\r\n+a\n");
  // A hunk that is not valid UTF-8 keeps only its header line.
  EXPECT_EQ(unified("ok\n\xff\xfe\n", "ok\nz\n"), "diff --git a/a b/b\n--- a/a\n+++ b/b\n@@ -1,2 +1,2 @@\n");
}

TEST(TreeChanges, AgreeWithGitDiffTreeOverHistory) {
  Repo r;
  std::vector<std::string> commits;
  auto commit = [&](const std::string& msg) {
    // Staging everything picks up deletions and type changes too, and --allow-empty permits the
    // last commit, which changes nothing.
    git_ok(r.path, {"add", "-A"});
    git_ok(r.path, {"commit", "-q", "--allow-empty", "-m", msg});
    commits.push_back(trimmed(git_ok(r.path, {"rev-parse", "HEAD"})));
  };
  write(r.path / "a.txt", "a\n");
  write(r.path / "B", "b\n");
  write(r.path / "dir/x", "x\n");
  write(r.path / "dir/sub/y", "y\n");
  write(r.path / "a0", "0\n");
  commit("one");
  fs::permissions(r.path / "a.txt", fs::perms::owner_exec, fs::perm_options::add);  // mode only
  fs::remove(r.path / "B");
  fs::create_symlink("a.txt", r.path / "B");  // file became link
  fs::rename(r.path / "dir/x", r.path / "dir/moved");
  write(r.path / "dir/sub/y", "y2\n");
  commit("two");
  fs::remove_all(r.path / "dir");
  write(r.path / "dir", "now a file\n");  // folder became file
  // This folder stays empty and git does not record empty folders, so it must not show up in the
  // changes.
  fs::create_directories(r.path / "a0.d");
  fs::remove(r.path / "a0");
  write(r.path / "a0/inner", "i\n");  // file became folder
  commit("three");
  commit("empty");
  auto h = r.open();
  for (size_t i = 1; i < commits.size(); ++i) {
    auto mine = diff::changes_between_trees(h, tree_of(r, commits[i - 1]), tree_of(r, commits[i]));
    ASSERT_TRUE(mine.ok()) << mine.error().message;
    std::string want;
    // -r lists files inside folders, and --no-renames reports the moved file as one deletion and
    // one addition, as the library does.
    std::string listing = git_ok(r.path, {"diff-tree", "-r", "--no-renames", "--name-status", commits[i - 1], commits[i]});
    for (auto l : types::message_lines(listing)) {
      std::string line(l);
      if (line.empty()) continue;
      // git has a separate letter for a changed file type; the library reports a modification and
      // keeps the kind of change in its mode field.
      if (line[0] == 'T') line[0] = 'M';
      want += line.substr(0, 1) + " " + line.substr(line.find('\t') + 1) + "\n";
    }
    std::string got;
    for (const auto& c : *mine) got += std::string(c.letter()) + " " + c.path + "\n";
    EXPECT_EQ(got, want) << "commit " << i;
  }
  auto two = diff::changes_between_trees(h, tree_of(r, commits[0]), tree_of(r, commits[1]));
  // Gaining the execute bit shows as mode 0 and turning into a link as mode 2. A pure content
  // change such as dir/sub/y carries no mode.
  EXPECT_EQ(show(*two), "M B mode2\nM a.txt mode0\nA dir/moved\nM dir/sub/y\nD dir/x\n");
  // Empty tree against the first commit: additions only, byte order.
  auto all = diff::changes_between_trees(h, git::empty_tree_oid(), tree_of(r, commits[0]));
  EXPECT_EQ(show(*all), "A B\nA a.txt\nA a0\nA dir/sub/y\nA dir/x\n");
  EXPECT_TRUE(diff::changes_between_trees(h, tree_of(r, commits[0]), tree_of(r, commits[0]))->empty());
}

TEST(TreeChanges, BlobReadsAndFileContentAtCommit) {
  Repo r;
  auto c1 = r.commit_file("f.txt", "one\n", "first");
  r.commit_file("f.txt", "two\n", "second");
  auto h = r.open();
  EXPECT_EQ(*diff::file_content_at_commit(h, "HEAD", "f.txt"), "two\n");
  EXPECT_EQ(*diff::file_content_at_commit(h, c1.substr(0, 8), "f.txt"), "one\n");
  // A path missing from an existing commit reads as empty content, while an unknown revision is an
  // error. The lower-level tree read below reports the missing path as an error too.
  EXPECT_EQ(*diff::file_content_at_commit(h, "HEAD", "missing"), "");
  EXPECT_FALSE(diff::file_content_at_commit(h, "no-such-rev", "f.txt").ok());
  auto missing = diff::read_blob_from_tree(h, tree_of(r, "HEAD"), "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "path not found in tree");
  // A commit id names a real object of the wrong kind, and the message gives the kind that was
  // found.
  auto not_blob = diff::read_blob_bytes(h, oid(c1));
  ASSERT_FALSE(not_blob.ok());
  EXPECT_EQ(not_blob.error().message, "object is not a blob: commit");
}

TEST(CommitLog, MatchesGitLogWithAndWithoutPath) {
  Repo r;
  // 35 commits exceed the limit of 30, so the unfiltered list has to be cut. Each file is touched
  // every third commit: f1 changes at 1, 4, up to 34, which makes 12 entries and stays below the
  // limit.
  for (int i = 0; i < 35; ++i) {
    write(r.path / ("f" + std::to_string(i % 3)), std::to_string(i) + "\n");
    git_ok(r.path, {"add", "-A"});
    // The second -m adds a body, so the comparison shows that the summary holds just the subject
    // line.
    git_ok(r.path, {"commit", "-q", "-m", "change " + std::to_string(i), "-m", "body"});
  }
  auto h = r.open();
  auto want = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"log", "-30", "--format=%H %s"};
    args.insert(args.end(), extra.begin(), extra.end());
    return git_ok(r.path, args);
  };
  auto got = [&](std::optional<std::string> path) {
    std::string s;
    auto list = diff::list_commits(h, path, 30);
    for (const auto& e : *list) s += e.id + " " + e.summary + "\n";
    return s;
  };
  EXPECT_EQ(got(std::nullopt), want({}));
  EXPECT_EQ(got("f1"), want({"--", "f1"}));
  // "." is not treated as the whole tree here; it matches no commit.
  EXPECT_EQ(got("."), "");
  auto one = *diff::list_commits(h, std::nullopt, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].short_id, one[0].id.substr(0, 7));
  EXPECT_EQ(one[0].time, 1700000000);
}

TEST(CommitGraph, SegmentsEdgesGenerationsAndCommitsBetween) {
  Repo r;
  std::vector<std::string> ids;
  for (const char* n : {"root", "m1", "m2", "m3", "f1", "f2"}) ids.push_back(r.commit_file("f", n, n));
  auto h = r.open();
  // Turns commits into their positions in ids, one digit each, so "3210" reads as m3, m2, m1,
  // root. This is readable only while there are fewer than ten commits.
  auto names = [&](const graph::Segment& s) {
    std::string out;
    for (const auto& c : s.commits)
      out += std::to_string(std::find(ids.begin(), ids.end(), git::hex(c.id)) - ids.begin());
    return out;
  };
  // The history is one line, with main at m3 and feature two commits above it. The tip at m3
  // splits the line into two segments, each listed from newest to oldest.
  auto g = *graph::Graph::from_tips(h, {{"main", oid(ids[3])}, {"feature", oid(ids[5])}});
  ASSERT_EQ(g.segments().size(), 2u);
  EXPECT_EQ(names(g.segments()[0]), "3210");
  EXPECT_EQ(names(g.segments()[1]), "54");
  ASSERT_EQ(g.edges().size(), 1u);
  // Edges run from the newer segment to the one holding its parents, here from feature to main.
  EXPECT_EQ(g.edges()[0].from, 1u);
  EXPECT_EQ(g.edges()[0].to, 0u);
  // The tip's run is generation 1, the run it leads to one more.
  EXPECT_EQ(g.segments()[1].generation, 1u);
  EXPECT_EQ(g.segments()[0].generation, 2u);

  // Swapping the tips changes the order of the segments but not where the history is split.
  auto swapped = *graph::Graph::from_tips(h, {{"feature", oid(ids[5])}, {"main", oid(ids[3])}});
  EXPECT_EQ(names(swapped.segments()[0]), "54");
  EXPECT_EQ(names(swapped.segments()[1]), "3210");

  // Two tips on one commit share a segment. Both refs are kept, and the first tip gives the
  // segment its name.
  auto same = *graph::Graph::from_tips(h, {{"a", oid(ids[5])}, {"b", oid(ids[5])}});
  ASSERT_EQ(same.segments().size(), 1u);
  ASSERT_EQ(same.segments()[0].commits[0].refs.size(), 2u);
  EXPECT_EQ(same.segments()[0].ref_info->name, "a");

  // The lower end is left out and the upper end included, oldest first. The range from m2 to f2
  // gives 3, 4, 5 and crosses from one segment into the other.
  auto between = g.commits_between(oid(ids[2]), oid(ids[5]));
  std::string seq;
  for (auto& id : between) seq += std::to_string(std::find(ids.begin(), ids.end(), git::hex(id)) - ids.begin());
  EXPECT_EQ(seq, "345");
  EXPECT_TRUE(g.commits_between(oid(ids[5]), oid(ids[5])).empty());
  // No tips is valid input and gives an empty graph, not an error.
  EXPECT_TRUE(graph::Graph::from_tips(h, {})->segments().empty());
}
