/*
 * Follows a command line from rule lookup to the rewritten text. matching_rows and
 * classify_command find the rule for one command, the normalisers reduce paths, PHP wrappers and
 * golangci-lint options to a form the rules can match, and rewrite_command handles whole lines
 * with operators, pipes, prefixes and redirects. A rewrite that returns nothing means that the
 * line is to be left as it is. The last tests cover the user's exclude and prefix lists and the
 * two environment switches, one of them written inside the command itself.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "zaz/rewriter.hpp"
#include "zaz/rules.hpp"

using namespace zaz::discover;

// One real command line per row; the highest matching row must be that row.
TEST(ZazRules, EveryRowTakesARealCommand) {
  // The position in this list is the row number in RULES(), so a rule that is added or moved needs
  // its line at the same index.
  const std::vector<std::string> lines = {
      "git status", "gh pr list", "glab mr list", "cargo test", "pnpm install", "npm run build", "npx cowsay hi",
      "cat README.md", "grep -rn foo src", "rg foo", "ls -la", "find . -name x", "tsc --noEmit", "eslint src",
      "prettier --check .", "next build", "jest --ci", "vitest run", "playwright test", "prisma migrate dev",
      "docker ps", "kubectl get pods", "oc get pods", "tree src", "diff a b", "curl -s http://x", "wget http://x",
      "mypy src", "ruff check .", "pytest -x", "pip install requests", "uv run app.py", "go test ./...",
      "golangci-lint run", "sbt test", "bundle install", "rails test", "rspec spec", "rubocop -a",
      "php artisan migrate", "php -l index.php", "vendor/bin/phpunit", "phpstan analyse src", "pest --ci",
      "paratest -p4", "ecs check", "pint --test", "aws s3 ls", "psql -c 'select 1'", "ansible-playbook site.yml",
      "brew install jq", "composer install", "df -h", "dotnet build", "du -sh .", "fail2ban-client status",
      "gcloud projects list", "gradle build", "hadolint Dockerfile", "helm list", "iptables -L", "make -j4",
      "markdownlint README.md", "mix compile", "mvn -q clean install", "ping -c 1 host", "pio run", "poetry install",
      "pre-commit run", "ps aux", "pulumi up", "quarto render doc.qmd", "rsync -av a b", "shellcheck x.sh",
      "shopify theme push", "sops -d x.yaml", "swift build", "systemctl status nginx", "terraform plan",
      "tofu plan", "trunk build", "uv sync", "yamllint .", "wc -l f", "gt submit", "liquibase update"};
  // The loop below uses one index for both lists, so a length mismatch has to stop the test first.
  ASSERT_EQ(lines.size(), RULES().size());
  ASSERT_EQ(RULES().size(), kRuleCount);
  for (size_t row = 0; row < lines.size(); ++row) {
    auto rows = matching_rows(lines[row]);
    // Calling back() on an empty vector is undefined, hence the fatal check before it.
    ASSERT_FALSE(rows.empty()) << lines[row];
    EXPECT_EQ(rows.back(), static_cast<int>(row)) << lines[row];
  }
}

TEST(ZazRules, OverlappingRowsAndTheirLookups) {
  // Rows are returned in ascending order and the last one decides: row 5 is npm and row 13 the
  // linters, so the command becomes zaz lint and not an npm one.
  EXPECT_EQ(matching_rows("npm run lint"), (std::vector<int>{5, 13}));
  EXPECT_EQ(classify_command("npm run lint").zaz_cmd, "zaz lint");
  EXPECT_EQ(matching_rows("uv pip install requests"), (std::vector<int>{30, 81}));
  EXPECT_EQ(rewrite_command("uv pip install requests", {}, {}), "zaz uv pip install requests");  // row 31's prefix "uv"
  EXPECT_EQ(matching_rows("npx tsc --noEmit"), (std::vector<int>{6, 12}));
  // Row 12 wins over the npx row 6, and its rewrite swallows the npx launcher.
  EXPECT_EQ(rewrite_command("npx tsc --noEmit", {}, {}), "zaz tsc --noEmit");
  EXPECT_EQ(classify_command("git -C repo log").zaz_cmd, "zaz git");
  EXPECT_EQ(rewrite_command("jest run --ci", {}, {}), "zaz jest --ci");
}

TEST(ZazClassify, Cases) {
  using K = Classification::Kind;
  struct Case { std::string in; K kind; std::string cmd; };
  // Ignored is for shell builtins and control words, Unsupported for commands without a usable
  // rule. Assignments are skipped to find the command, so FOO=1 on its own has nothing left to
  // classify. cat file is supported, but not once its output goes to a file.
  std::vector<Case> cases = {
      {"", K::Ignored, ""}, {"cd", K::Ignored, ""}, {"echo hi", K::Ignored, ""}, {"export A=1", K::Ignored, ""},
      {"pwd", K::Ignored, ""}, {"true", K::Ignored, ""}, {"for f in *; do", K::Ignored, ""},
      {"waitress serve", K::Ignored, ""}, {"cd\tsrc", K::Ignored, ""}, {"FOO=1", K::Unsupported, ""},
      {"/usr/local/bin/cargo test", K::Supported, "zaz cargo"},
      {"git --no-pager -C repo log -5", K::Supported, "zaz git"},
      {"cat file > out.txt", K::Unsupported, ""}, {"cat file", K::Supported, "zaz read"},
      {"frobnicate --all", K::Unsupported, ""}, {"FOO=1 BAR=\"a b\" cargo build", K::Supported, "zaz cargo"},
      {"golangci-lint --config x.yml run", K::Supported, "zaz golangci-lint run"},
      {"vendor\\bin\\phpunit.bat --filter X", K::Supported, "zaz phpunit"},
  };
  for (const auto& c : cases) {
    auto r = classify_command(c.in);
    EXPECT_EQ(r.kind, c.kind) << c.in;
    EXPECT_EQ(r.zaz_cmd, c.cmd) << c.in;
  }
}

TEST(ZazClassify, Normalisers) {
  // Only the first word is cut, and only if a name remains after its last slash. "dir/" leaves
  // none, and in the third case the leading space makes the first word empty, so both come back
  // unchanged.
  EXPECT_EQ(strip_absolute_path("dir/ file"), "dir/ file");
  EXPECT_EQ(strip_absolute_path("a/b/c d/e"), "c d/e");
  EXPECT_EQ(strip_absolute_path(" /bin/ls"), " /bin/ls");
  // Backslashes become slashes, a leading ./ is removed however often it occurs, and .bat goes in
  // either case, while .phar stays.
  EXPECT_EQ(normalize_php_tool_path(".\\vendor\\bin\\phpunit.BAT"), "vendor/bin/phpunit");
  EXPECT_EQ(normalize_php_tool_path("phpunit.phar"), "phpunit.phar");
  EXPECT_EQ(normalize_php_tool_path("././x"), "x");
  EXPECT_EQ(normalize_php_tool_command("/home/u/proj/vendor/bin/pest --ci"), "pest --ci");
  // The directory has to match from the start of a path component; "myvendor/bin" merely ends in
  // the same letters.
  EXPECT_EQ(normalize_php_tool_word("myvendor/bin/pest", {"vendor/bin"}), std::nullopt);
  EXPECT_EQ(strip_php_wrapper("php   vendor/bin/pint"), "vendor/bin/pint");

  using P = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_golangci_run_parts("golangci-lint --config x.yml run ./..."), P({"--config x.yml", "run ./..."}));
  EXPECT_EQ(parse_golangci_run_parts("golangci-lint --color=never run"), P({"--color=never", "run"}));
  // The first run is the value of -c, so the second is the subcommand. A reader that stopped at
  // the first one would split the options in the wrong place.
  EXPECT_EQ(parse_golangci_run_parts("golangci -c run run"), P({"-c run", "run"}));
  // --timeout is not among the options known to take a value, so 5m is read as the subcommand and
  // the parse gives up.
  EXPECT_EQ(parse_golangci_run_parts("golangci-lint --timeout 5m run"), std::nullopt);
  EXPECT_EQ(parse_golangci_run_parts("golangci-lint lint"), std::nullopt);
  EXPECT_EQ(parse_golangci_run_parts("golangci-lint -- run"), std::nullopt);

  // The file moves ahead of the limit, and tail and head map to different options. head accepts
  // --lines=7 here but not -n 5, unlike tail.
  EXPECT_EQ(rewrite_line_range("tail -n 50 f"), "zaz read f --tail-lines 50");
  EXPECT_EQ(rewrite_line_range("tail --lines 50 f"), "zaz read f --tail-lines 50");
  EXPECT_EQ(rewrite_line_range("head --lines=7 f"), "zaz read f --max-lines 7");
  EXPECT_EQ(rewrite_line_range("tail -f log"), std::nullopt);
  EXPECT_EQ(rewrite_line_range("head -n 5 f"), std::nullopt);

  // With -f grep takes its patterns from a file, also when the letter is bundled as in -rf. After
  // -- the same text is an ordinary argument, capital F is another option, and for ls the check
  // does not apply.
  EXPECT_FALSE(pipeline_final_command_is_safe("zaz grep", "grep -f pats.txt"));
  EXPECT_FALSE(pipeline_final_command_is_safe("zaz grep", "grep --file=p"));
  EXPECT_FALSE(pipeline_final_command_is_safe("zaz rg", "rg -rf p"));
  EXPECT_TRUE(pipeline_final_command_is_safe("zaz grep", "grep -- -f"));
  EXPECT_TRUE(pipeline_final_command_is_safe("zaz grep", "grep -F x"));
  EXPECT_TRUE(pipeline_final_command_is_safe("zaz ls", "ls -f"));
}

TEST(ZazRewrite, Lines) {
  const std::optional<std::string> none;
  struct Case { std::string in; std::optional<std::string> out; };
  // Each command in an && or ; chain is rewritten on its own, but in a pipeline only the last
  // stage may change: git log stays raw because grep has to read its real output. A line that
  // already starts with zaz comes back as it is, while a chain made up of such commands gives
  // nothing. With uv run, the inner command is rewritten if it has a rule of its own, otherwise
  // the whole line is.
  std::vector<Case> cases = {
      {"git status", "zaz git status"},
      {"git status && cargo test", "zaz git status && zaz cargo test"},
      {"cd src && ls -la", "cd src && zaz ls -la"},
      {"cd src; ls", "cd src; zaz ls"},
      {"ls;", "zaz ls;"},
      {"make & git status", "zaz make & zaz git status"},
      {"zaz git status", "zaz git status"},
      {"zaz git status && zaz ls", none},
      {"git log | grep fix", "git log | zaz grep fix"},
      {"git log | grep fix && ls", "git log | zaz grep fix && zaz ls"},
      {"git log | head -5", none},
      {"cat a |& grep x", none},
      {"git log | grep -f pats", none},
      {"(cd a && make) | tee log", none},
      {"FOO=1 git status", "FOO=1 zaz git status"},
      {"sudo git status", "sudo zaz git status"},
      {"sudo -u root git status", none},
      {"noglob git status", "noglob zaz git status"},
      {"noglob foo", none},
      {"uv run pytest -x", "uv run zaz pytest -x"},
      {"uv run python x.py", "zaz uv run python x.py"},
      {"cargo test 2>&1", "zaz cargo test 2>&1"},
      {"ls > /dev/null", "zaz ls > /dev/null"},
      {"head -20 src/main.rs", "zaz read src/main.rs --max-lines 20"},
      {"head -n 20 f", none},
      {"cat -n f", "zaz read -n f"},
      {"cat -A f", none},
      {"gh pr list --json number", none},
      {"gh pr list", "zaz gh pr list"},
      {"./vendor/bin/phpunit --filter X", "zaz phpunit --filter X"},
      {"golangci-lint --config .golangci.yml run ./...", "zaz golangci-lint --config .golangci.yml run ./..."},
      {"golangci-lint run ./... 2>&1", "zaz golangci-lint run ./..."},
      {"cargo test \\\n  --release", "zaz cargo test --release"},
      {"cat <<EOF", none},
      {"echo $((1+2))", none},
      {"", none},
      {"npx vitest run --ci", "zaz vitest --ci"},
      {"jq .name data.json", "zaz jq .name data.json"},
      {"/usr/bin/jq .name data.json", "zaz /usr/bin/jq .name data.json"},
      {"pnpm nx build", none},
      {"cat data.json | jq .name", none},
      {"tools/bin/liquibase update", none},  // row 85 takes it, but no prefix fits the path
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_command(c.in, {}, {}), c.out) << c.in;

  // Each noglob prefix costs one level of nesting. Nine are still rewritten and the tenth is
  // refused, which keeps the recursion bounded.
  std::string nine, ten;
  for (int i = 0; i < 9; ++i) nine += "noglob ";
  ten = nine + "noglob ";
  EXPECT_EQ(rewrite_command(nine + "git status", {}, {}), nine + "zaz git status");
  EXPECT_EQ(rewrite_command(ten + "git status", {}, {}), std::nullopt);
  std::string envs = "A=1 B=2 C=3 D=4 E=5 F=6 G=7 H=8 I=9 J=10 K=11 ";
  // All the assignments together are one level.
  std::string eight = nine.substr(7);
  EXPECT_EQ(rewrite_command(envs + eight + "git status", {}, {}), envs + eight + "zaz git status");
  EXPECT_EQ(rewrite_command(envs + nine + "git status", {}, {}), std::nullopt);
}

TEST(ZazRewrite, UserListsAndWarnings) {
  // The second argument lists excluded commands, the third the prefixes to look through.
  EXPECT_EQ(rewrite_command("git status", {"git"}, {}), std::nullopt);
  EXPECT_EQ(rewrite_command("gitk status", {"git"}, {}), std::nullopt);  // no rule either way
  auto pats = compile_exclude_patterns({"git"});
  // A plain pattern has to match a whole word, so git does not cover gitk. With a leading ^ it is
  // a regular expression and matches any text that begins that way.
  EXPECT_FALSE(is_excluded("gitk status", pats));
  EXPECT_TRUE(is_excluded("git", pats));
  EXPECT_TRUE(is_excluded("gitk status", compile_exclude_patterns({"^git"})));
  EXPECT_EQ(rewrite_command("time cargo build", {}, {"time"}), "time zaz cargo build");
  // A prefix with no command after it leaves nothing to rewrite.
  EXPECT_EQ(rewrite_command("time", {}, {"time"}), std::nullopt);
  // Entries are trimmed, empty ones and duplicates dropped, and the rest ordered longest first: 3,
  // 2 and 1 characters. A longer prefix is thus tried before a shorter one that it may begin with.
  EXPECT_EQ(normalize_transparent_prefixes({" b ", "", "aa", "b", "c c"}), (std::vector<std::string>{"c c", "aa", "b"}));

  testing::internal::CaptureStderr();
  auto bad = compile_exclude_patterns({"  ", "^", "^(git"});
  std::string err = testing::internal::GetCapturedStderr();
  // The blank pattern and the bare ^ are discarded, since they would match every command. The one
  // that fails to compile is kept and compared as literal text.
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].literal, "^(git");
  EXPECT_TRUE(is_excluded("^(git x", bad));
  EXPECT_NE(err.find("zaz: warning: ignoring trivial exclude_commands pattern '  '\n"), std::string::npos);
  EXPECT_NE(err.find("zaz: warning: ignoring trivial exclude_commands pattern '^'\n"), std::string::npos);
  // The check ends at the colon, because the text after it is the reason for the failure and may
  // differ between regex libraries.
  EXPECT_NE(err.find("zaz: warning: invalid exclude_commands pattern '^(git': "), std::string::npos);

  // Reading the captured text also ended the capture, so a new one is needed for the next warning.
  testing::internal::CaptureStderr();
  EXPECT_EQ(rewrite_command("ZAZ_DISABLED=1 git status", {}, {}), std::nullopt);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[zaz] ZAZ_DISABLED=1 detected \xE2\x80\x94 skipping filter for this command. Remove ZAZ_DISABLED=1 to restore token savings.\n");
  // The size is in bytes: the dash is one character but counts as three.
  EXPECT_EQ(err.size(), 116u);
}

TEST(ZazRewrite, NoTomlSwitch) {
  // Only the exact value 1 turns the switch on; 0, an empty value, words and a 1 with a space
  // before it leave the jq rule active.
  for (const char* v : {"true", "yes", "0", "", " 1"}) {
    zaz_test::ScopedEnv e("ZAZ_NO_TOML", v);
    EXPECT_EQ(rewrite_command("jq .name data.json", {}, {}), "zaz jq .name data.json") << v;
  }
  zaz_test::ScopedEnv e("ZAZ_NO_TOML", "1");
  EXPECT_EQ(rewrite_command("jq .name data.json", {}, {}), std::nullopt);
  EXPECT_EQ(rewrite_command("/usr/bin/jq .name data.json", {}, {}), std::nullopt);
  // The switch takes away the jq rewrite, with or without a path, but leaves the git rule working.
  EXPECT_EQ(rewrite_command("git status", {}, {}), "zaz git status");
}
