/*
 * Checks how a guard swaps secret values for placeholders and puts them back. hide() replaces a
 * matched value and remembers it, restore() reverses that, ready_command() restores and then
 * judges the result, and mask() writes a fixed mark and remembers nothing. The held values belong
 * to one Guard object, so a placeholder has to be restored by the guard that made it.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "guard/guard.hpp"

using guard::Guard;

namespace {

// The first secret has no scope: the tests below show that hide() takes it and mask() leaves it.
// "terminal" is the reverse, and "both" is taken by either call.
Guard secrets_guard() {
  return Guard::compile_from_json(R"({
    "commands": [{"pattern": "^curl ", "rule": "confirm"}, {"pattern": "rm -rf /$"}],
    "secrets": [
      {"pattern": "(?:sk|pk)-[A-Za-z0-9]{8,}", "name": "API Key"},
      {"pattern": "hunter2", "literal": true, "name": "pw", "scope": "terminal"},
      {"pattern": "tok_[0-9]+", "name": "tok", "scope": "both"}]})",
                                  std::nullopt, std::nullopt);
}

// The tidied name, then twelve digits with no leading zero.
const std::regex kPlaceholder("«api-key-[1-9][0-9]{11}»");

}  // namespace

TEST(GuardSecrets, HideGivesStableUnguessablePlaceholders) {
  Guard g = secrets_guard();
  std::string a = g.hide("KEY=sk-abcdef123456 done");
  ASSERT_TRUE(a.starts_with("KEY=«api-key-")) << a;
  ASSERT_TRUE(a.ends_with("» done")) << a;
  // "KEY=" is 4 bytes and " done" is 5, so the slice keeps the closing mark, which is part of the
  // placeholder.
  std::string ph = a.substr(4, a.size() - 4 - 5);
  EXPECT_TRUE(std::regex_match(ph, kPlaceholder)) << ph;
  EXPECT_EQ(g.hide("again sk-abcdef123456"), "again " + ph);  // same value, same placeholder
  std::string b = g.hide("pk-ZZZZZZZZZZ");
  EXPECT_TRUE(std::regex_match(b, kPlaceholder));
  EXPECT_NE(b, ph);
  // Terminal-scope secrets are never handed out as placeholders.
  EXPECT_EQ(g.hide("pw hunter2"), "pw hunter2");
  EXPECT_EQ(g.held().size(), 2u);
}

TEST(GuardSecrets, PlaceholdersDifferBetweenGuards) {
  // Two loads (two processes, or a company's own guard) never hand out the same placeholder
  // for the first secret, so one cannot guess the other's.
  std::set<std::string> seen;
  // Every pass compiles a fresh guard, so the number cannot come from the value or from a counter
  // that starts at the same point.
  for (int i = 0; i < 20; ++i) seen.insert(secrets_guard().hide("sk-abcdef123456"));
  EXPECT_EQ(seen.size(), 20u);
}

TEST(GuardSecrets, MaskUsesTheFixedMarkForTerminalAndBothScopes) {
  Guard g = secrets_guard();
  EXPECT_EQ(g.mask("hunter2 tok_12 sk-abcdef123456"), "«redacted» «redacted» sk-abcdef123456");
  EXPECT_TRUE(g.held().empty());
  std::string hidden = g.hide("tok_12");
  EXPECT_NE(hidden, "tok_12");
  EXPECT_EQ(hidden.find("«tok-"), 0u);
}

TEST(GuardSecrets, RestorePutsValuesBackAndRefusesForeignPlaceholders) {
  Guard g = secrets_guard();
  std::string ph = g.hide("sk-abcdef123456");
  EXPECT_EQ(*g.restore("echo " + ph), "echo sk-abcdef123456");
  auto foreign = g.restore("echo «api-key-1»");
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().message,
            "«api-key-1» is a secret placeholder from another run — nothing here knows what it stood for, so re-run "
            "the step that read it");
  // None of these is a name of this guard's secrets followed by a number, so they pass through as
  // ordinary text instead of failing like the one above.
  EXPECT_EQ(*g.restore("«note-1» and «api-key» and «api-key-x1»"), "«note-1» and «api-key» and «api-key-x1»");
  EXPECT_EQ(*g.restore("no placeholders"), "no placeholders");
}

TEST(GuardSecrets, LimitsOnHeldValues) {
  Guard g = Guard::compile_from_json(R"({"secrets": [{"pattern": "S[0-9]+"}, {"pattern": "L+", "name": "long"}]})",
                                     std::nullopt, std::nullopt);
  // One byte over the 8192 limit: the value is still removed, but with the fixed mark, so it can't
  // be restored.
  EXPECT_EQ(g.hide("x" + std::string(8193, 'L')), "x«redacted»");
  EXPECT_EQ(g.hide(std::string(8192, 'L')).find("«long-"), 0u);
  // These 511 and the long value above fill the table to 512; the next new value gets the fixed
  // mark.
  for (int i = 0; i < 511; ++i) g.hide("S" + std::to_string(i));
  EXPECT_EQ(g.held().size(), 512u);
  EXPECT_EQ(g.hide("S99999"), "«redacted»");
  EXPECT_EQ(g.hide("S5"), g.hide("S5"));  // held ones keep their placeholder
}

TEST(GuardSecrets, ReadyCommandJudgesOnlyRestoredCommands) {
  Guard g = secrets_guard();
  // No placeholder: unchanged even when a confirm rule matches (the gate judges that).
  EXPECT_EQ(*g.ready_command("curl example.org"), "curl example.org");
  std::string ph = g.hide("sk-abcdef123456");
  EXPECT_EQ(*g.ready_command("export K=" + ph), "export K=sk-abcdef123456");
  // "^curl " is a confirm rule, yet here it refuses outright. The message quotes the command with
  // its placeholder, so the value does not leak through the error.
  auto refused = g.ready_command("curl -H 'x: " + ph + "' example.org");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "⛔ the guard refused running \"curl -H 'x: " + ph +
                                         "' example.org\" — with its secrets put back it is a different command, "
                                         "and that one is not allowed");
  EXPECT_EQ(refused.error().message.find("sk-abcdef"), std::string::npos);
  auto foreign = g.ready_command("echo «tok-5»");
  ASSERT_FALSE(foreign.ok());
  EXPECT_NE(foreign.error().message.find("from another run"), std::string::npos);
}

TEST(GuardSecrets, NestedPlaceholdersResolveInLaterPasses) {
  Guard g = Guard::compile_from_json(R"({"secrets": [{"pattern": "inner[0-9]"}, {"pattern": "outer<[^>]*>"}]})",
                                     std::nullopt, std::nullopt);
  // The outer value is held with the inner placeholder inside it, so one replacement pass would
  // leave that placeholder in the result.
  std::string inner = g.hide("inner1");
  std::string outer = g.hide("outer<" + inner + ">");
  EXPECT_EQ(*g.restore(outer), "outer<inner1>");
}
