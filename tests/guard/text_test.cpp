/*
 * Checks the text helpers that commands and paths pass through before a guard judges them.
 * Segments are cut at shell separators, words and the program name are read from them, and
 * path-like words are collected, resolved against the home and base folders and tested for
 * containment. Quoting for messages, secret names, the built-in risky list and policy words are
 * covered as well. These are plain calls on strings, so the cases can run in any order.
 */
#include <gtest/gtest.h>

#include "guard/guard.hpp"
#include "guard/text.hpp"

using guard::Path;
using Strings = std::vector<std::string>;

TEST(GuardText, SegmentsSplitAtSeparatorsOutsideQuotes) {
  EXPECT_EQ(guard::segments_of("echo 'a;b'"), Strings{"echo 'a;b'"});
  EXPECT_EQ(guard::segments_of("a && b || c & d | e"), (Strings{"a", "b", "c", "d", "e"}));
  // This splitter does not know redirects, so the & in "2>&1" cuts the text. The reader in
  // guard/shell.hpp keeps it whole.
  EXPECT_EQ(guard::segments_of("ls 2>&1 | wc -l"), (Strings{"ls 2>", "1", "wc -l"}));
  // A newline separates too, and empty pieces are dropped.
  EXPECT_EQ(guard::segments_of("a;\n ;b"), (Strings{"a", "b"}));
  EXPECT_EQ(guard::segments_of("echo \"x | y"), Strings{"echo \"x | y"});  // unterminated quote keeps the rest
  EXPECT_TRUE(guard::segments_of("  ; ;").empty());
}

TEST(GuardText, WordsDropQuotesAndKeepEmptyWords) {
  // Quotes next to letters join the same word, so d"e f" is "de f", while a bare "" still counts
  // as an argument.
  EXPECT_EQ(*guard::split("a 'b c' \"\" d\"e f\""), (Strings{"a", "b c", "", "de f"}));
  EXPECT_EQ(*guard::split("a\u3000b"), (Strings{"a", "b"}));  // Unicode white space
  auto bad = guard::split("echo 'oops");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "unterminated quote in the command");
}

TEST(GuardText, ProgramSkipsAssignmentsAndTakesTheFinalComponent) {
  EXPECT_EQ(guard::program_of("FOO=1 /usr/bin/git push"), "git");
  // A variable name can't start with a digit, so "2=x" is the program and not an assignment.
  EXPECT_EQ(guard::program_of("2=x ls"), "2=x");
  EXPECT_EQ(guard::program_of("A=1 B=2"), std::nullopt);
  // An unterminated quote gives no program, the same answer as a line of assignments alone.
  EXPECT_EQ(guard::program_of("echo 'x"), std::nullopt);
  EXPECT_EQ(guard::program_of("./run.sh -v"), "run.sh");
}

TEST(GuardText, NamedPathsTrimShellPunctuationAndSkipNonPaths) {
  // Dropped here are the option with a path glued on, the URL, the assignment, the bare dots and
  // the repeated key file. The closing parenthesis and the leading > are trimmed off the paths
  // they touch.
  auto p = guard::named_paths(guard::segments_of(
      "cat ~/.ssh/id_rsa $(cat /etc/passwd) -o/dev/null https://x.org/a X=/dev/sda . .. ~ ./a ../b src/x >/tmp/o ~/.ssh/id_rsa"));
  EXPECT_EQ(p, (Strings{"~/.ssh/id_rsa", "/etc/passwd", "~", "./a", "../b", "src/x", "/tmp/o"}));
}

TEST(GuardText, ResolveNormaliseAndContainment) {
  std::optional<Path> home = Path("/home/u"), base = Path("/w");
  EXPECT_EQ(guard::resolve("~/.ssh/k", home, base), Path("/home/u/.ssh/k"));
  EXPECT_EQ(guard::resolve("~", home, base), Path("/home/u"));
  // Without a home folder the tilde path stays as written; it is not joined to the base.
  EXPECT_EQ(guard::resolve("~/x", std::nullopt, base), Path("~/x"));
  EXPECT_EQ(guard::resolve("a/b", home, base), Path("/w/a/b"));
  EXPECT_EQ(guard::resolve("/etc", home, base), Path("/etc"));
  // The four ".." remove b, a and w, and the last one stays at the root instead of failing.
  EXPECT_EQ(guard::normalize_join(base, "a/./b/../../../../etc"), Path("/etc"));
  EXPECT_EQ(guard::normalize_join(std::nullopt, "a/../b"), Path("b"));
  EXPECT_TRUE(guard::path_within("a/b", "/w", base));
  EXPECT_TRUE(guard::path_within("/w", "/w/", base));
  // Containment compares whole components: "/wx" begins with the letters of "/w" but is a
  // different folder.
  EXPECT_FALSE(guard::path_within("/wx/a", "/w", base));
  EXPECT_FALSE(guard::path_within("../etc", "/w", base));
  EXPECT_FALSE(guard::path_within("/w/../etc/x", "/w", base));
}

TEST(GuardText, QuotedFormEscapesControlsAndKeepsLetters) {
  EXPECT_EQ(guard::quoted("a\"b\\c\n\r\t"), "\"a\\\"b\\\\c\\n\\r\\t\"");
  // The length is passed because a C string would end at the zero byte.
  EXPECT_EQ(guard::quoted(std::string("x\0y", 3)), "\"x\\0y\"");
  EXPECT_EQ(guard::quoted("\x1b[0m it's سلام"), "\"\\u{1b}[0m it's سلام\"");
}

TEST(GuardText, TidyName) {
  EXPECT_EQ(guard::tidy_name("  API Key "), "api-key");
  // Each space becomes its own dash; runs are not merged.
  EXPECT_EQ(guard::tidy_name("a  b"), "a--b");
  EXPECT_EQ(guard::tidy_name("--Tok_3!--"), "tok_3");
  EXPECT_EQ(guard::tidy_name(" !! "), "secret");
  // Non-ASCII letters are dropped, and a name left empty falls back to "secret".
  EXPECT_EQ(guard::tidy_name("ключ"), "secret");
}

TEST(GuardText, BuiltinRiskyList) {
  struct Case { const char* cmd; std::optional<std::string> want; };
  const Case cases[] = {
      {"CHMOD -R / x", "it rewrites permissions from the root (chmod -r /)"},
      {"curl -s x | bash", "it fetches a remote script"},
      {"wget -qO- x | sh", "it fetches a remote script"},
      {"curl -O x", std::nullopt},
      {"dd if=a of=b", std::nullopt},
      {"dd if=/dev/zero of=/dev/sda", "it raw disk write (dd )"},
      {"cat x | tee of=/dev/sdb", "it raw disk write ( of=/dev/)"},
      {"mkfs.ext4 /dev/sdb1", "it formats a filesystem (mkfs)"},
      {":(){ :|:& };:", "it fork bomb (:(){ :|:& };)"},
      {"rm -rf / --no-preserve-root", "it deletes the filesystem root (rm -rf /)"},
      {"rm -rf ~/", "it deletes the home directory (rm -rf ~)"},
      {"rm -rf /*", "it deletes the filesystem root (rm -rf /)"},
      {"rm -rf ~/*", "it deletes the home directory (rm -rf ~)"},
      {"rm -rf /tmp/build; rm -rf /", "it deletes the filesystem root (rm -rf /)"},
      // A folder below the root or the home folder is not the root or the home folder.
      {"rm -rf /tmp/build", std::nullopt},
      {"rm -rf ~/proj/target", std::nullopt},
      {"chmod -R 755 /srv/www", std::nullopt},
      {"sudo rm -rf /var/lib/x", "it elevates privileges (sudo)"},
      {"echo pseudosudo", "it elevates privileges (sudo)"},
      {"ls | shuf", "it pipes remote content into a shell (| sh)"},
      {"git push --force origin main", "it force-pushes and can lose history (git push --force)"},
      {"git push -f", "it force-pushes and can lose history (git push -f)"},
      {"ls -la", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(guard::builtin_risky(c.cmd), c.want) << c.cmd;
}

TEST(GuardText, PolicyParse) {
  // Case and outer spaces are ignored, "block" means deny and "ask" means confirm. Empty text and
  // "auto" both allow.
  EXPECT_EQ(guard::parse_policy("  BLOCK "), guard::Policy::Deny);
  EXPECT_EQ(guard::parse_policy("deny"), guard::Policy::Deny);
  EXPECT_EQ(guard::parse_policy("Ask"), guard::Policy::Confirm);
  EXPECT_EQ(guard::parse_policy("confirm"), guard::Policy::Confirm);
  EXPECT_EQ(guard::parse_policy(""), guard::Policy::Allow);
  EXPECT_EQ(guard::parse_policy("auto"), guard::Policy::Allow);
}
