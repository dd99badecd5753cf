/*
 * Tests how a reducer is chosen from a command line and its output, when the reduced text replaces
 * the original, and what rewriting a command costs. Stub reducers return text that names the
 * arguments they were given, so one string comparison shows both the choice and the call. The
 * registered reducers are state shared by the whole process, so each test that sets them also
 * clears them before it ends. The benchmark prints its timing and asserts only how many lines were
 * rewritten.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "support.hpp"
#include "zaz/entry.hpp"

using namespace zaz::engine;

namespace {
struct Reducers {
  std::string last;
  Reducers() {
    OutputReducers r;
    // Chosen by the output and not the command: nullopt means that this text has no test summary
    // to reduce.
    r.auto_detect_filter = [](std::string_view out) -> std::optional<ReducerFn> {
      if (out.find("test result:") == std::string_view::npos) return std::nullopt;
      return ReducerFn([](std::string_view) { return std::string("cargo: ok"); });
    };
    r.compact_diff = [](std::string_view, size_t limit, std::string_view full) {
      return "diff " + std::to_string(limit) + " [" + std::string(full) + "]";
    };
    r.filter_log_output = [](std::string_view, size_t limit, bool all, bool user) {
      return "log " + std::to_string(limit) + (all ? " all" : "") + (user ? " user" : "");
    };
    set_output_reducers(std::move(r));
  }
  ~Reducers() { set_output_reducers({}); }
};
}  // namespace

TEST(ZazEntry, ChoosesTheReducerFromTheWords) {
  auto cfg = core::TempDir::create("zazentry");
  zaz_test::ScopedEnv x("XDG_CONFIG_HOME", cfg->path().c_str());
  // At 400 characters this is estimated at 100 tokens, more than any stub's reply, so the size
  // comparison never hides which reducer was chosen.
  const std::string big(400, 'x');
  // Without registered reducers nothing is chosen.
  EXPECT_EQ(filter_output("git diff HEAD~1", big), big);
  Reducers on;
  // An expected value of big means the output came back untouched. A bare git log is left alone,
  // while --oneline, --format or --pretty reduces it with the user flag set. In the quoted row,
  // it's becomes 'it'\''s': close the quote, add an escaped one, open again.
  struct Case { std::string cmd; std::string out; };
  std::vector<Case> cases = {
      {"", big},
      {"echo $(date)", big},
      {"make > build.log", big},
      {"git status", big},
      {"git log --oneline -5", "log 50 user"},
      {"git log", big},
      {"git log --format=%h", "log 50 user"},
      {"git log --pretty=short", "log 50 user"},
      {"git diff HEAD~1", "diff 200 [git --no-pager diff HEAD~1]"},
      // The full-diff command keeps the user's arguments, quoted again, up to a shell operator.
      {"git diff --cached -- 'my file.txt' \"it's\"", "diff 200 [git --no-pager diff --cached -- 'my file.txt' 'it'\\''s']"},
      {"git diff main...HEAD -U5 2>/dev/null", "diff 200 [git --no-pager diff main...HEAD -U5]"},
      {"git diff --stat", big},
      {"git -C repo diff", big},
      {"cargo test", big},  // no summary in the output
  };
  for (const auto& c : cases) EXPECT_EQ(filter_output(c.cmd, big), c.out) << c.cmd;
  EXPECT_EQ(filter_output("cargo test", "test result: ok. 3 passed" + big), "cargo: ok");
  // The words contain git diff, but behind cd and &&, so the summary in the output decides.
  EXPECT_EQ(filter_output("cd repo && git diff", "test result: ok" + big), "cargo: ok");
}

TEST(ZazEntry, KeepsTheReducedTextUnlessItsEstimateIsLarger) {
  auto cfg = core::TempDir::create("zazentry");
  zaz_test::ScopedEnv x("XDG_CONFIG_HOME", cfg->path().c_str());
  std::string reduced;
  OutputReducers r;
  // Captures reduced by reference, so each assignment below changes the reply without registering
  // again.
  r.compact_diff = [&](std::string_view, size_t, std::string_view) { return reduced; };
  set_output_reducers(std::move(r));
  reduced = std::string(9, 'r');
  // The estimate is characters divided by four, rounded up: 9 gives 3 and 8 gives 2, so the
  // original is kept.
  EXPECT_EQ(filter_output("git diff", std::string(8, 'o')), std::string(8, 'o'));  // 3 > 2
  reduced = std::string(8, 'r');
  // A tie keeps the reduced text, even though it has 8 characters against 5.
  EXPECT_EQ(filter_output("git diff", std::string(5, 'o')), reduced);  // 2 == 2
  // Must run before reduced goes out of scope, since the registered lambda refers to it.
  set_output_reducers({});
  EXPECT_EQ(estimate_tokens(""), 0u);
  EXPECT_EQ(estimate_tokens("12345"), 2u);
}

// A thousand real command lines through the whole entry point, the configuration file read
// on each call included.
TEST(ZazEntry, RewriteBenchmark) {
  auto cfg = core::TempDir::create("zazbench");
  zaz_test::ScopedEnv x("XDG_CONFIG_HOME", cfg->path().c_str());
  zaz_test::write_file(cfg->path() / "zaz" / "config.toml",
                       "[hooks]\nexclude_commands = [\"terraform apply\"]\ntransparent_prefixes = [\"time\", \"nice -n 10\"]\n"
                       "[tee]\nenabled = true\nmode = \"failures\"\nmax_files = 20\nmax_file_size = 1048576\n");
  const std::vector<std::string> base = {
      "git status", "git diff HEAD~1 -- src/main.cpp", "cargo test --release 2>&1", "cd src && ls -la",
      "npm run lint -- --fix", "git log --oneline -20 | grep fix", "time cargo build", "FOO=1 BAR=2 pytest -x tests/",
      "docker ps -a", "kubectl get pods -n prod", "echo hello", "jq .name data.json", "make -j8 all", "cat README.md",
      "head -50 src/lib.rs", "frobnicate --all", "uv run python x.py", "./vendor/bin/phpunit --filter X",
      "golangci-lint --config .golangci.yml run ./...", "find . -name '*.rs' | wc -l"};
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) lines.push_back(base[i % base.size()]);
  rewrite("warm up");  // regular expressions and the match set are built once
  auto t0 = std::chrono::steady_clock::now();
  size_t taken = 0;
  for (const auto& l : lines) taken += rewrite(l).has_value();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  RecordProperty("microseconds_per_line", std::to_string(us / 1000.0));
  std::printf("zaz::rewrite: %.1f us per line over 1000 lines (%zu taken)\n", us / 1000.0, taken);
  // The 20 base lines repeat 50 times each, so more than 700 means that at least 15 of them are
  // rewritten.
  EXPECT_GT(taken, 700u);
}
