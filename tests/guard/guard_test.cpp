/*
 * Compiles small JSON rule sets and checks the verdicts they give for commands, reads and writes,
 * down to the exact reason text. Most cases build a guard from a string with a fixed home and
 * working folder and put actions to judge(). The order in which rules win shows in cases where
 * several match. The last case reads rules from files in a data folder and through an environment
 * variable, which it clears at its end because it would carry over to later tests in the process.
 */
#include <gtest/gtest.h>

#include "guard/guard.hpp"
#include "test_support.hpp"

using guard::Act;
using guard::Guard;
using guard::Path;
using guard::Verdict;

namespace {

// The fixed folders make reason texts predictable: "../etc" is reported as "/w/../etc".
Guard compile(const std::string& json) { return Guard::compile_from_json(json, Path("/home/u"), Path("/w")); }

}  // namespace

TEST(GuardCompile, RuleWordsSortEntriesAndBadEntriesAreSkipped) {
  // Rule words are trimmed and compared without case; "confirm" and "ask" mean the same. A missing
  // rule means deny. An unknown word such as "auto", a pattern that does not compile, an empty or
  // missing pattern and a non-object entry are dropped one by one, and the rest still count.
  Guard g = compile(R"({"commands": [
      {"pattern": "^rm "}, {"pattern": "x", "rule": " Confirm "}, {"pattern": "y", "rule": "ASK"},
      {"pattern": "^ls", "rule": "allow"}, {"pattern": "z", "rule": "auto"}, {"pattern": "(", "rule": "deny"},
      {"pattern": ""}, {"rule": "deny"}, 5, {"pattern": "w", "rule": 7}],
    "paths": [{"pattern": "ssh/"}, {"pattern": "\\.lock$", "rule": "read-only"}, {"pattern": "^/w", "rule": "allow"}],
    "secrets": [{"pattern": "sk-[a-z0-9]+", "name": "API Key"}, {"pattern": "hunter2", "literal": true, "scope": "term"},
                {"pattern": "[", "name": "bad"}, {"pattern": "p", "scope": "everywhere", "literal": "yes"}]})");
  ASSERT_EQ(g.deny_rules().size(), 2u);
  EXPECT_EQ(g.deny_rules()[0].source(), "^rm ");
  EXPECT_EQ(g.deny_rules()[1].source(), "w");  // a non-string rule counts as absent: deny
  ASSERT_EQ(g.confirm_rules().size(), 2u);
  EXPECT_EQ(g.allow_rules().size(), 1u);
  EXPECT_EQ(g.paths_deny().size(), 1u);
  EXPECT_EQ(g.paths_readonly().size(), 1u);
  EXPECT_EQ(g.paths_allow().size(), 1u);
  // Three of four remain, as "[" does not compile.
  ASSERT_EQ(g.secrets().size(), 3u);
  // Names are lowered and the space becomes a hyphen.
  EXPECT_EQ(g.secrets()[0].name, "api-key");
  // The scope when none is given.
  EXPECT_EQ(g.secrets()[0].scope, guard::SecretScope::Ai);
  EXPECT_TRUE(g.secrets()[1].literal.has_value());
  EXPECT_EQ(g.secrets()[1].scope, guard::SecretScope::Terminal);
  // An unknown scope word covers both sides instead of dropping the entry.
  EXPECT_EQ(g.secrets()[2].scope, guard::SecretScope::Both);
  EXPECT_FALSE(g.secrets()[2].literal.has_value());  // "literal" counts only as JSON true
}

TEST(GuardCompile, GuardMemberWinsAndInvalidJsonGivesNoRules) {
  // The nested lists replace those at the root; they are not merged, so "a" is gone.
  Guard g = compile(R"({"commands": [{"pattern": "a"}], "guard": {"commands": [{"pattern": "b"}]}})");
  ASSERT_EQ(g.deny_rules().size(), 1u);
  EXPECT_EQ(g.deny_rules()[0].source(), "b");
  Guard bad = compile("{not json");
  EXPECT_TRUE(bad.has_no_rules());
  EXPECT_EQ(bad.home(), Path("/home/u"));
  // With no rules everything is allowed, even this command.
  EXPECT_EQ(bad.judge(Act::run("rm -rf /")), Verdict::allow());
}

TEST(GuardJudge, DenyReportsTheFirstMatchingCandidate) {
  Guard g = compile(R"({"commands": [{"pattern": "^rm "}]})");
  // The line is split at the semicolon, and the reason quotes only the part that matched. The
  // pattern is anchored, so it could not match the whole line.
  EXPECT_EQ(g.judge(Act::run("echo hi; rm -rf /tmp/x")),
            Verdict::deny("\"rm -rf /tmp/x\" matches a denied command  /^rm /"));
  Guard prog = compile(R"({"commands": [{"pattern": "^git$"}]})");
  // The bare program name is tested too, with the leading assignment and the folder removed;
  // otherwise "^git$" could not match.
  EXPECT_EQ(prog.judge(Act::run("FOO=1 /usr/bin/git push")), Verdict::deny("\"git\" matches a denied command  /^git$/"));
  EXPECT_EQ(g.judge(Act::run("  ")), Verdict::allow());
}

TEST(GuardJudge, AllowListTestsWholeSegments) {
  Guard g = compile(R"({"commands": [{"pattern": "^ls", "rule": "allow"}, {"pattern": "^wc", "rule": "allow"}]})");
  EXPECT_EQ(g.judge(Act::run("ls | wc -l")), Verdict::allow());
  // The split also happens at the ampersand in "2>&1", which leaves "1" as a segment of its own
  // that no allow rule matches.
  EXPECT_EQ(g.judge(Act::run("ls 2>&1 | wc -l")), Verdict::deny("\"1\" is not in the allow-list"));
  Guard c = compile(R"({"commands": [{"pattern": "^ls", "rule": "allow"}, {"pattern": "curl", "rule": "confirm"}]})");
  // A confirm rule is consulted before the allow-list: "curl" is not on the list, yet the answer
  // is confirm and not deny.
  EXPECT_EQ(c.judge(Act::run("curl x")), Verdict::confirm("\"curl x\" matches a confirm-first command  /curl/"));
}

TEST(GuardJudge, NamedPathsAgainstPathRulesAndScope) {
  Guard g = compile(R"({"paths": [{"pattern": "ssh/"}], "commands": [{"pattern": "cat", "rule": "confirm"}]})");
  // The confirm rule for "cat" matches as well, but a denied path named in the command outranks
  // it. The doubled slash in the reason is the pattern's own slash followed by the closing
  // delimiter.
  EXPECT_EQ(g.judge(Act::run("cat ~/.ssh/id_rsa")),
            Verdict::deny("it names \"~/.ssh/id_rsa\", which a denied path rule /ssh//"));
  Guard s = g.scoped(std::vector<Path>{"/w"});
  // The reason shows the path as joined, while the scope check takes the ".." into account and
  // sees a place outside /w.
  EXPECT_EQ(s.judge(Act::run("ls ../etc")),
            Verdict::deny("it names \"../etc\", which path \"/w/../etc\" is outside this run's allowed scope"));
  EXPECT_EQ(s.judge(Act::run("ls ./src")), Verdict::allow());
}

TEST(GuardJudge, ReadWriteRulesAndScope) {
  Guard g = compile(R"({"paths": [{"pattern": "\\.env$"}, {"pattern": "\\.lock$", "rule": "readonly"},
                                 {"pattern": ".", "rule": "allow"}]})");
  EXPECT_EQ(g.judge(Act::read("/w/.env")), Verdict::deny("reading /w/.env matches a denied path rule /\\.env$/"));
  EXPECT_EQ(g.judge(Act::write("/w/.env")), Verdict::deny("writing /w/.env matches a denied path rule /\\.env$/"));
  // The read-only rule does not apply to reading, and the "." rule allows every path.
  EXPECT_EQ(g.judge(Act::read("/w/Cargo.lock")), Verdict::allow());
  EXPECT_EQ(g.judge(Act::write("/w/Cargo.lock")),
            Verdict::deny("writing /w/Cargo.lock matches a read-only path rule /\\.lock$/"));

  Guard s = Guard().scoped(std::vector<Path>{"/w"});
  EXPECT_EQ(s.judge(Act::read("/w/a")), Verdict::allow());
  EXPECT_EQ(s.judge(Act::read("/w/../etc/x")), Verdict::deny("path \"/w/../etc/x\" is outside this run's allowed scope"));
  // Scope is compared by whole path components: /wx begins with the same letters as /w but is not
  // inside it.
  EXPECT_EQ(s.judge(Act::read("/wx/a")).kind, Verdict::Deny);
  // An empty list of folders means no restriction, not that nothing is permitted.
  EXPECT_EQ(Guard().scoped(std::vector<Path>{}).judge(Act::read("/etc/x")), Verdict::allow());
  // Passing no list lifts the scope set earlier.
  EXPECT_EQ(s.scoped(std::nullopt).judge(Act::read("/etc/x")), Verdict::allow());
}

TEST(GuardJudge, WithConfirmsAppendsAndCopiesShareThePlaceholderTable) {
  Guard g = compile(R"({"secrets": [{"pattern": "tok[0-9]+"}]})");
  Guard staff = g.with_confirms({"^make", "(bad"});
  // One of the two patterns survives, since "(bad" does not compile.
  EXPECT_EQ(staff.confirm_rules().size(), 1u);
  EXPECT_TRUE(g.confirm_rules().empty());
  std::string hidden = staff.hide("tok42");
  // The text was hidden through the copy and is restored through the original, which works only
  // with a shared table.
  EXPECT_EQ(*g.restore(hidden), "tok42");
  // A guard built separately starts with an empty table of its own.
  EXPECT_EQ(Guard().held().size(), 0u);
}

TEST(GuardJudge, DescribeQuotesTheTarget) {
  // Outer blanks are trimmed and inner quotes escaped.
  EXPECT_EQ(Act::run("  ls \"a\"  ").describe(), "running \"ls \\\"a\\\"\"");
  EXPECT_EQ(Act::read("/x y").describe(), "reading \"/x y\"");
  EXPECT_EQ(Act::write("f").describe(), "writing \"f\"");
}

class GuardFile : public testing_support::DataDirTest {};

TEST_F(GuardFile, LoadReadsGuardJsonAndTheAgentSwitchReadsOnlyTheRoot) {
  // A missing file gives no rules and leaves the switch off.
  EXPECT_TRUE(Guard::load().has_no_rules());
  EXPECT_FALSE(guard::allow_agent_to_agent());
  testing_support::write_file(dir() / "guard.json", R"({"guard": {"allow_agent_to_agent": true, "commands": [{"pattern": "x"}]}})");
  EXPECT_EQ(Guard::load().deny_rules().size(), 1u);
  // The rules inside "guard" were loaded, but the switch counts only at the root of the file.
  EXPECT_FALSE(guard::allow_agent_to_agent());
  testing_support::write_file(dir() / "guard.json", R"({"allow_agent_to_agent": true})");
  EXPECT_TRUE(guard::allow_agent_to_agent());
  testing_support::write_file(dir() / "other.json", R"({"commands": [{"pattern": "a"}, {"pattern": "b"}]})");
  ::setenv("TOLVANE_GUARD", (dir() / "other.json").c_str(), 1);
  // The variable takes the place of guard.json, which at this point holds no command rules.
  EXPECT_EQ(Guard::load().deny_rules().size(), 2u);
  // The switch follows the variable too: guard.json still says true, but the other file has no
  // such key.
  EXPECT_FALSE(guard::allow_agent_to_agent());
  ::unsetenv("TOLVANE_GUARD");
}
