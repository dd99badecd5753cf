/*
 * Pins how zaz::discover reads a shell line at three levels: shell_split returns bare words with
 * the quoting removed, tokenize_inner returns typed tokens that keep their source text and offset,
 * and contains_unattestable_construct gives a yes or no for the whole line. The first tests are
 * tables of inputs and expected results, with token lists flattened to a string for comparison.
 * The last test builds random lines from a fixed seed, lets bash split them, and compares its
 * words with those of shell_split.
 */
#include <gtest/gtest.h>

#include <random>

#include "support.hpp"
#include "zaz/lexer.hpp"

using namespace zaz::discover;

namespace {

// Flattening the list lets a table row state kind, text and offset at once. Every token is
// followed by a space, so a non-empty expected string must end in one too. S is the fallback for a
// kind that is none of the four tested.
std::string kinds(const std::vector<ParsedToken>& toks) {
  std::string out;
  for (const auto& t : toks) {
    const char* k = t.kind == TokenKind::Arg ? "A" : t.kind == TokenKind::Operator ? "O" : t.kind == TokenKind::Pipe ? "P"
                    : t.kind == TokenKind::Redirect ? "R" : "S";
    out += std::string(k) + "[" + t.text + "]@" + std::to_string(t.offset) + " ";
  }
  return out;
}

}  // namespace

TEST(ZazLexer, ShellSplitCases) {
  struct Case { std::string in; std::vector<std::string> words; };
  std::vector<Case> cases = {
      {"git log --format='%h %s'", {"git", "log", "--format=%h %s"}},
      {"a\\ b", {"a b"}},
      {"a\\", {"a"}},
      {"a''b", {"ab"}},
      {"''", {}},
      {"  x\t y  ", {"x", "y"}},
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
      {"a\nb", {"a\nb"}},
      {"'a\\b'", {"a\\b"}},
      {"\"a\\b\"", {"ab"}},
      {"\\é", {"é"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_split(c.in), c.words) << c.in;
}

TEST(ZazLexer, TokenizeCases) {
  struct Case { std::string in; std::string want; };
  // Offsets count bytes: U+00A0 takes two and U+3000 three, so x, y and z sit at 0, 3 and 7.
  // Digits join a redirect only when they begin the word, hence 12>> is one token while a2>f
  // splits into a2 and >.
  std::vector<Case> cases = {
      {"FOO=1 cargo test 2>&1 | grep -v warn",
       "A[FOO=1]@0 A[cargo]@6 A[test]@12 R[2>&1]@17 P[|]@22 A[grep]@24 A[-v]@29 A[warn]@32 "},
      {"echo $HOME/x", "A[echo]@0 A[$HOME]@5 A[/x]@10 "},
      {"ls *.rs", "A[ls]@0 S[*]@3 A[.rs]@4 "},
      {"cat <<EOF", "A[cat]@0 R[<<]@4 A[EOF]@6 "},
      {"cat <<<x", "A[cat]@0 R[<<]@4 R[<]@6 A[x]@7 "},
      {"grep 'a b' f", "A[grep]@0 A['a b']@5 A[f]@11 "},
      {"a&&b||c;d", "A[a]@0 O[&&]@1 A[b]@3 O[||]@4 A[c]@6 O[;]@7 A[d]@8 "},
      {"a |& b & c", "A[a]@0 P[|&]@2 A[b]@5 S[&]@7 A[c]@9 "},
      {"x &>>log >&- 12>>f", "A[x]@0 R[&>>]@2 A[log]@5 R[>&-]@9 R[12>>]@13 A[f]@17 "},
      {"a2>f", "A[a2]@0 R[>]@2 A[f]@3 "},
      {"echo $ $1 ${x}", "A[echo]@0 S[$]@5 S[$]@7 A[1]@8 S[$]@10 S[{]@11 A[x]@12 S[}]@13 "},
      {"a\\ b \"c d\\\"\" e\\", "A[a\\ b]@0 A[\"c d\\\"\"]@5 A[e\\]@13 "},
      {"x\u00a0y\u3000z # ~=", "A[x]@0 A[y]@3 A[z]@7 A[#]@9 A[~=]@11 "},
      {"'unterminated | x", "A['unterminated | x]@0 "},
  };
  for (const auto& c : cases) EXPECT_EQ(kinds(tokenize_inner(c.in)), c.want) << c.in;
  auto p = tokenize_inner("a |& b | c");
  // The tokens are a, |&, b, | and c, so indexes 1 and 3 are the two pipes.
  EXPECT_TRUE(p[1].stderr_piped);
  EXPECT_FALSE(p[3].stderr_piped);
}

TEST(ZazLexer, UnattestableConstructs) {
  for (std::string s : {"echo $(date)", "echo \"$(date)\"", "diff <(a) <(b)", "ls `pwd`", "make > build.log",
                        "cmd 2> err.txt", "cat <<EOF", "x $((1+2))", "tee >(cat)", "a < in.txt"})
    EXPECT_TRUE(contains_unattestable_construct(s)) << s;
  // Single quotes or a backslash make a substitution plain text, whereas double quotes do so for
  // <(x) but not for $(date) above. Redirects pass when they go to or from /dev/null or only join
  // or close descriptors.
  for (std::string s : {"echo '$(date)'", "cmd 2>&1", "cmd > /dev/null 2>&1", "cmd &>/dev/null", "echo \\$(x)",
                        "git status", "echo '`x`'", "a 2>&-", "cat < /dev/null", "echo \"<(x)\""})
    EXPECT_FALSE(contains_unattestable_construct(s)) << s;
}

// shell_split against bash's own word splitting, on lines of blanks, words, quotes and
// backslashes. Two known differences are pinned: bash keeps an empty quoted word, and a
// backslash inside double quotes that does not precede $ ` " \ or a newline stays in bash.
TEST(ZazLexer, ShellSplitAgreesWithBash) {
  EXPECT_EQ(shell_split("a '' b"), (std::vector<std::string>{"a", "b"}));  // bash: a, "", b
  EXPECT_EQ(shell_split("\"a\\b\""), (std::vector<std::string>{"ab"}));   // bash: a\b

  // The fixed seed and the plain modulo give the same 400 lines on every run, so a failure can be
  // repeated.
  std::mt19937 rng(36);
  const std::vector<std::string> atoms = {" ", "\t", "ab", "x", "-f", "'", "\"", "\\", "''", "\"\"", "'a b'", "\"c d\"", "\\ ", "\\'", "\\\""};
  // Per line: the word count, then each word, all NUL-terminated.
  std::string script = "while IFS= read -r -d '' line; do eval \"set -- $line\" 2>/dev/null || set -- ERR; "
                       "printf '%s\\0' \"$#\"; [ $# -gt 0 ] && printf '%s\\0' \"$@\"; done";
  std::vector<std::string> lines;
  while (lines.size() < 400) {
    std::string line;
    int n = 1 + rng() % 6;
    for (int k = 0; k < n; ++k) line += atoms[rng() % atoms.size()];
    // Keep only lines where both readers agree on the rules: balanced quotes, no empty
    // quoted word, no backslash inside double quotes, no trailing backslash.
    bool in_s = false, in_d = false, ok = true;
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (in_s) { if (c == '\'') in_s = false; continue; }
      if (in_d) { if (c == '\\') ok = false; if (c == '"') in_d = false; continue; }
      // Outside quotes a backslash takes the next character with it. Skipping that character keeps
      // an escaped quote from being counted as an opening one.
      if (c == '\\') { if (i + 1 >= line.size()) ok = false; ++i; continue; }
      if (c == '\'') in_s = true;
      if (c == '"') in_d = true;
    }
    if (in_s || in_d || !ok) continue;
    if (line.find("''") != std::string::npos || line.find("\"\"") != std::string::npos) continue;
    lines.push_back(line);
  }
  std::string input;
  for (const auto& l : lines) input += l + '\0';
  std::string out = zaz_test::bash(script, input);
  size_t pos = 0;
  auto next_field = [&] {
    size_t e = out.find('\0', pos);
    if (e == std::string::npos) e = out.size();
    std::string f = out.substr(pos, e - pos);
    pos = e + 1;
    return f;
  };
  for (const auto& l : lines) {
    // A line of blanks alone yields the count 0 and no word fields, so the loop below reads
    // nothing and the next field is already the next line's count.
    size_t n = std::stoul(next_field());
    std::vector<std::string> words;
    for (size_t k = 0; k < n; ++k) words.push_back(next_field());
    EXPECT_EQ(shell_split(l), words) << "line: [" << l << "]";
  }
}
