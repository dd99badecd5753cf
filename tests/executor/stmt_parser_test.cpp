// Statements and blocks: one table of sources with their statement trees or errors.
#include <gtest/gtest.h>

#include "executor/parser.hpp"
#include "tree_dump.hpp"

namespace {

// Turns a source into the dump of its whole statement list, or into "ERR " and the parser's
// message, so that a table row needs only two strings.
std::string parse(const std::string& src) {
  auto r = executor::parser::parse_code(src);
  if (!r.ok()) return "ERR " + r.error().message;
  return testing_support::dump(*r);
}

struct Case {
  const char* source;
  const char* expected;
};

// The rows also fix what the parser accepts loosely. A header without an indented body gives an
// empty block, so in "if x:\ny = 1" the assignment becomes a sibling of the if. An elif has no
// node of its own: it is an if nested in the else list of the one before. Line ends inside
// brackets or triple quotes, or after a backslash, do not end a statement. Assignment takes one
// plain name, so "x = y = 1", "a, b = 1, 2" and "d[k] = v" fail on the tokens left over.
TEST(StmtParser, CaseTable) {
  const Case cases[] = {
      {"", "[]"},
      {"\n\n# only a comment\n   \n", "[]"},
      {"  x = 1", "ERR Unexpected indentation"},
      {"if x:\n  a = 1\n    b = 2", "ERR Unexpected indentation"},
      {"if x:", "[(if x [] [])]"},
      {"if x:\ny = 1", "[(if x [] []) (= y 1)]"},
      {"if a:\n  p = 1\nelif b:\n  p = 2", "[(if a [(= p 1)] [(if b [(= p 2)] [])])]"},
      {"for k, v in d.items():\n  print(k)", "[(for 'k, v' (call (. d items)) [(expr (call print k))])]"},
      {"for x:\n  pass", "ERR Invalid for header: x"},
      {"for x in\ty:\n  pass", "ERR Invalid for header: x in\ty"},
      {"while True:\n  pass", "ERR while loops not supported"},
      {"def f():\n  pass", "ERR function definitions not supported"},
      {"with open(p) as f:\n  pass", "ERR Unsupported block header: with open(p) as f"},
      {"class A:\n  pass", "ERR Unsupported block header: class A"},
      {"try:\n  x = 1\nexcept ValueError as e:\n  x = 2", "[(try as e [(= x 1)] [(= x 2)])]"},
      {"try:\n  x = 1\nexcept (A, B) as err :\n  x = 2", "[(try as err [(= x 1)] [(= x 2)])]"},
      {"try:\n  x = 1\nexcept Exception:\n  x = 2", "[(try [(= x 1)] [(= x 2)])]"},
      {"try:\n  x = 1\nexcept:\n  x = 2", "[(try [(= x 1)] [(= x 2)])]"},
      {"try:\n  x = 1\nfinally:\n  x = 2", "[(try-finally [(= x 1)] [(= x 2)])]"},
      {"x = f(1,\n      2)", "[(= x (call f 1 2))]"},
      {"x = [1,\n\n 2]", "[(= x (list 1 2))]"},
      {"x = '''a\n   b  \nc'''", "[(= x 'a\n   b\nc')]"},
      {"x = 1 + \\\n  2", "[(= x (+ 1 2))]"},
      {"import os.path, json", "[(import os json)]"},
      {"from a.b import c", "[(import a)]"},
      {"x += 1", "[(+= x 1)]"},
      {"x //= 2", "[(//= x 2)]"},
      {"x **= 2", "[(**= x 2)]"},
      {"print('a=b')", "[(expr (call print 'a=b'))]"},
      {"s += 'a=b'", "[(+= s 'a=b')]"},
      {"x == 1", "[(expr (== x 1))]"},
      {"x <= 1", "[(expr (<= x 1))]"},
      {"x != 1", "[(expr (!= x 1))]"},
      {"return", "[(return)]"},
      {"return(x)", "[(return x)]"},
      {"return x", "[(return x)]"},
      {"returned = 1", "[(= returned 1)]"},
      {"if x: y = 1", "ERR Unexpected trailing tokens"},
      {"for i in r: f(i)", "ERR Unexpected trailing tokens"},
      {"pass   ", "[pass]"},
      {"passed = 1", "[(= passed 1)]"},
      {"x = y = 1", "ERR Unexpected trailing tokens"},
      {"a, b = 1, 2", "ERR Unexpected trailing tokens"},
      {"d[k] = v", "ERR Unexpected trailing tokens"},
      {"a = 1; b = 2", "ERR Unexpected character: ;"},
      {"x = 1  # note", "ERR Unexpected character: #"},
      {"x = 1\r\ny = 2\r\n", "[(= x 1) (= y 2)]"},
      // A comment line is left out of the joining scan: its apostrophe opens no literal.
      {"# don't join\nx = 1\ny = 2", "[(= x 1) (= y 2)]"},
      {"x = [1,\n  # a comment inside (brackets\n  2]", "[(= x (list 1 2))]"},
  };
  // The source is streamed into the failure message because the loop gives no other hint of the
  // row.
  for (const auto& c : cases) EXPECT_EQ(parse(c.source), c.expected) << "source: " << c.source;
}

// `else` and further clauses are never dropped: they attach to their `if` or fail.
TEST(StmtParser, ElseClausesAttachOrFail) {
  // An else belongs to the innermost if at its own indentation, as the row with an if inside a for
  // shows. In the chain of a, b and c, the final else lands in the alt list of c, three levels
  // down. Once an if has its else, a further else or elif finds nothing to attach to and fails,
  // and so does an else after a for.
  const Case cases[] = {
      {"if a:\n  p = 1\nelse:\n  p = 2\nq = 3", "[(if a [(= p 1)] [(= p 2)]) (= q 3)]"},
      {"if a:\n  p = 1\nelif b:\n  p = 2\nelif c:\n  p = 3\nelse:\n  p = 4",
       "[(if a [(= p 1)] [(if b [(= p 2)] [(if c [(= p 3)] [(= p 4)])])])]"},
      {"for x in y:\n  if x:\n    a = 1\n  else:\n    a = 2", "[(for 'x' y [(if x [(= a 1)] [(= a 2)])])]"},
      {"x = 1\nelse:\n  y = 2", "ERR else without if"},
      {"for x in y:\n  pass\nelse:\n  z = 1", "ERR else without if"},
      {"if a:\n  p = 1\nelse:\n  p = 2\nelse:\n  p = 3", "ERR else without if"},
      {"if a:\n  p = 1\nelse:\n  p = 2\nelif b:\n  p = 3", "ERR elif without if"},
      {"elif b:\n  p = 3", "ERR elif without if"},
      {"if a:\n  p = 1\nelse: p = 2", "ERR Unexpected trailing tokens"},
      {"try:\n  x = 1\nexcept A:\n  x = 2\nexcept B:\n  x = 3",
       "ERR A try statement takes only one except or finally clause"},
      {"try:\n  x = 1\nexcept:\n  x = 2\nfinally:\n  x = 3",
       "ERR A try statement takes only one except or finally clause"},
      {"except:\n  x = 1", "ERR except without try"},
      {"finally:\n  x = 1", "ERR finally without try"},
      {"if a:\n  p = 1\n    q = 2", "ERR Unexpected indentation"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.source), c.expected) << "source: " << c.source;
}

// The target is kept as written, parentheses included, so the dump shows '(a, b)'. Its parts must
// still be names: a subscript or a number among them is an error that quotes the entire target.
TEST(StmtParser, ForTargetsMustBeNames) {
  EXPECT_EQ(parse("for (a, b) in x:\n  pass"), "[(for '(a, b)' x [pass])]");
  EXPECT_EQ(parse("for x[0] in y:\n  pass"), "ERR Invalid for target: x[0]");
  EXPECT_EQ(parse("for a, 1 in y:\n  pass"), "ERR Invalid for target: a, 1");
}

TEST(StmtParser, BlockNestingAndElifChainsAreBounded) {
  std::string deep;
  // Header i is indented by i spaces, which makes each line the body of the line before and the
  // nesting 5000 deep. The parser has to answer with an error before its depth bound is passed.
  for (int i = 0; i < 5000; ++i) deep += std::string(i, ' ') + "if x:\n";
  EXPECT_EQ(parse(deep), "ERR Blocks nested too deeply");
  // This source is flat, but the tree is not: each elif sits in the alt list of the previous if,
  // so 5000 clauses would nest as deeply as blocks do. That is why the chain has a bound and a
  // message of its own.
  std::string chain = "if a:\n  pass\n";
  for (int i = 0; i < 5000; ++i) chain += "elif a:\n  pass\n";
  EXPECT_EQ(parse(chain), "ERR Too many elif clauses");
  // Fifty levels must stay within the bound. The innermost header has no body, which the parser
  // accepts as an empty block.
  std::string ok;
  for (int i = 0; i < 50; ++i) ok += std::string(i, ' ') + "if x:\n";
  EXPECT_TRUE(executor::parser::parse_code(ok).ok());
}

}  // namespace
