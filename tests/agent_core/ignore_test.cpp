#include "agent_core/ignore.hpp"
#include "support.hpp"

using namespace agent_core;
using namespace agent_core_test;
using ignore::IgnoreFilter;

namespace {
struct Query {
  std::string path;
  bool dir;
  bool want;
};

// The root holds every rule file named in `files`; queries are asked of the loaded filter.
void check_table(const std::vector<std::pair<std::string, std::string>>& files, const std::vector<Query>& queries,
                 bool compare_with_git) {
  Repo r;
  for (const auto& [p, c] : files) write(r.path / p, c);
  for (const auto& q : queries) {
    if (q.dir)
      fs::create_directories(r.path / q.path);
    else if (!fs::exists(r.path / q.path))
      write(r.path / q.path, "x");
  }
  auto h = r.open();
  auto f = IgnoreFilter::load(h.root(), h.git_dir());
  for (const auto& q : queries) {
    EXPECT_EQ(IgnoreFilter::is_ignored_by_patterns(f.patterns, q.path, q.dir), q.want) << q.path;
    if (compare_with_git) {
      auto g = git_in(r.path, {"check-ignore", "-q", "--no-index", q.dir ? q.path + "/" : q.path});
      EXPECT_EQ(g.code == 0, q.want) << "git disagrees on " << q.path;
    }
  }
}
}  // namespace

TEST(IgnoreFilter, AgreesWithGit) {
  check_table({{".gitignore", "*.log\n!keep.log\nbuild/\n**/tmp\n\\#lit\n/anchored-top\n"},
               {".git/info/exclude", "secret\n"},
               {"sub/.gitignore", "docs\r\n*.o\n"}},
              {{"a/keep.log", false, false},
               {"a/x.log", false, true},
               {"src/build", true, true},
               {"src/build/out.o", false, true},
               {"a/tmp", true, true},
               {"a/b/tmp", true, true},
               {"#lit", false, true},
               {"secret", false, true},
               {"anchored-top", false, true},
               {"sub/docs", true, true},
               {"sub/docs/readme", false, true},
               {"sub/x.o", false, true},
               {"other/x.c", false, false}},
              true);
}

TEST(IgnoreFilter, IntendedDifferencesFromGit) {
  // "*" crosses "/" in a nested rule file, '/build' is not anchored, a plain file named
  // like a directory-only rule is ignored, and a top-level "tmp" escapes "**/tmp".
  // A nested "docs" is bound to its folder: 'sub/a/docs' is kept, git ignores it.
  check_table({{".gitignore", "/build\nout/\n**/tmp\n"}, {"sub/.gitignore", "*.log\ndocs\n"}},
              {{"sub/deep/x.log", false, true},
               {"sub/a/docs", true, false},
               {"src/build", true, true},
               {"out", false, true},
               {"tmp", true, false},
               {"other/x.log", false, false}},
              false);
}

TEST(IgnoreFilter, ParsingAndRuleFileOrder) {
  IgnoreFilter f;
  f.extend_from_bytes_with_prefix("!\n/\n///\n#comment\n\\#x\n\\!y\nz///\n  spaced  \n", "");
  std::vector<std::string> globs;
  for (const auto& p : f.patterns) globs.push_back(p.glob + (p.dir_only ? "/" : "") + (p.negated ? "!" : ""));
  EXPECT_EQ(globs, (std::vector<std::string>{"#x", "!y", "z/", "spaced"}));
  IgnoreFilter crlf, lf;
  crlf.extend_from_bytes_with_prefix("a\r\n!b\r\n", "p");
  lf.extend_from_bytes_with_prefix("a\n!b\n", "p");
  ASSERT_EQ(crlf.patterns.size(), 2u);
  EXPECT_EQ(crlf.patterns[1].glob, lf.patterns[1].glob);
  EXPECT_EQ(crlf.patterns[0].glob, "p/a");
  EXPECT_TRUE(crlf.patterns[0].has_slash);

  // A subfolder whose name sorts before ".gitignore" has its rules applied first, so the
  // root's "!*.md" wins for "-x/a.md"; for "b/a.md" the deeper rule comes later and wins.
  Repo r;
  write(r.path / ".gitignore", "!*.md\n");
  write(r.path / "-x/.gitignore", "*.md\n");
  write(r.path / "b/.gitignore", "*.md\n");
  auto h = r.open();
  auto loaded = IgnoreFilter::load(h.root(), h.git_dir());
  EXPECT_FALSE(IgnoreFilter::is_ignored_by_patterns(loaded.patterns, "-x/a.md", false));
  EXPECT_TRUE(IgnoreFilter::is_ignored_by_patterns(loaded.patterns, "b/a.md", false));
}

TEST(IgnoreFilter, GlobMatch) {
  struct Case {
    std::string glob, text;
    bool want;
  } cases[] = {
      {"[]x", "[]x", true}, {"[abc", "[abc", true}, {"[!]", "q", true},   {"[a-c]", "b", true},
      {"[a-c]", "d", false}, {"[ab]", "[ab]", true}, {"[!a]", "a", false}, {"a*b", "a/x/b", true},
      {"**", "", true},      {"", "", true},         {"a", "", false},      {"?", "/", true},
      {"*.LOG", "x.log", false}, {"a*c*e", "abcde", true}, {"a*", "a*", true}, {"*x", "abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IgnoreFilter::glob_match(c.glob, c.text), c.want) << c.glob << " ~ " << c.text;
}
