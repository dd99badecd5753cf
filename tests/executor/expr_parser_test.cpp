// Expression trees: one table of expression texts with their trees or error sentences.
#include <gtest/gtest.h>

#include "executor/parser.hpp"
#include "tree_dump.hpp"

namespace {

// Turns either outcome into one string so that trees and errors fit in the same table. The result
// is dereferenced only after the ok check.
std::string parse(const std::string& text) {
  auto r = executor::parser::parse_expr_str(text);
  if (!r.ok()) return "ERR " + r.error().message;
  return testing_support::dump(*r);
}

// Trees are written with the operator first, so "1 + 2 * 3" becomes (+ 1 (* 2 3)). A conditional
// puts its condition first: "a if b else c" is (if b a c).
struct Case {
  const char* input;
  const char* expected;
};

// Some rows fix grammar that is not standard Python: unary minus binds tighter than **, a second
// ** is left over as trailing tokens, and a < b < c groups to the left as (a < b) < c. A trailing
// comma is accepted in tuples and calls but not in lists. Keyword arguments are listed after
// positional ones and duplicates are kept, so f(k=1, 2, k=3) gives 2 k=1 k=3.
TEST(ExprParser, CaseTable) {
  const Case cases[] = {
      {"1 + 2 * 3", "(+ 1 (* 2 3))"},
      {"a - b - c", "(- (- a b) c)"},
      {"10 // 3 % 2", "(% (// 10 3) 2)"},
      {"2 ** 3 ** 2", "ERR Unexpected trailing tokens"},
      {"-2 ** 2", "(** (- 2) 2)"},
      {"2 ** -1", "(** 2 (- 1))"},
      {"not a == b", "(not (== a b))"},
      {"a < b < c", "(< (< a b) c)"},
      {"x not in y", "ERR Unexpected trailing tokens"},
      {"x is None", "ERR Unexpected trailing tokens"},
      {"not x in y", "(not (in x y))"},
      {"a or b and c", "(or a (and b c))"},
      {"a if c", "a"},
      {"a if b else c", "(if b a c)"},
      {"a if b else c if d else e", "ERR Unexpected trailing tokens"},
      {"a if b else (c if d else e)", "(if b a (if d c e))"},
      {"(1)", "1"},
      {"(1,)", "(tuple 1)"},
      {"()", "(tuple)"},
      {"(1, 2,)", "(tuple 1 2)"},
      {"(1 2)", "ERR Expected ')'"},
      {"(1, 2", "ERR Expected RParen, got end of input"},
      {"[1, 2,]", "ERR Unexpected token in expression: RBracket"},
      {"[]", "(list)"},
      {"f(1, 2,)", "(call f 1 2)"},
      {"{}", "(dict)"},
      {"{'a': 1, 2: [x]}", "(dict 'a':1 2:(list x))"},
      {"{1, 2}", "ERR Expected Colon, got Comma"},
      {"{1: 2 3}", "ERR Expected ',' or '}' in dict"},
      {"f(a, b=2)", "(call f a b=2)"},
      {"f(b == 2)", "(call f (== b 2))"},
      {"f(k=1, 2, k=3)", "(call f 2 k=1 k=3)"},
      {"f(*args)", "ERR Unexpected token in expression: Op(\"*\")"},
      {"f(1 2)", "ERR Expected ',' or ')' in call args"},
      {"s[1:2]", "ERR Expected RBracket, got Colon"},
      {"s[-1]", "(idx s (- 1))"},
      {"obj.method(1).attr[0]", "(idx (. (call (. obj method) 1) attr) 0)"},
      {"'a b'.split()", "(call (. 'a b' split))"},
      {"x.", "ERR Expected attribute name"},
      {"x.1", "ERR Expected attribute name, got Int(1)"},
      {"[x for x in y]", "ERR Expected ',' or ']' in list"},
      {"lambda x: x", "ERR Unexpected trailing tokens"},
      {"+1", "ERR Unexpected token in expression: Op(\"+\")"},
      {"", "ERR Unexpected end of expression"},
      {"   ", "ERR Unexpected end of expression"},
      {"1 +", "ERR Unexpected end of expression"},
      {"true", "true"},
      {"none", "none"},
      {"True and None", "(and True None)"},
      {"f'{x}' + 'y'", "(+ f'{x}' 'y')"},
      {"x # c", "ERR Unexpected character: #"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.input), c.expected) << "input: " << c.input;
}

TEST(ExprParser, NestingIsBoundedWithASentence) {
  // Brackets, prefix operators and long operator chains all stop at the depth bound
  // instead of exhausting the stack.
  auto wrap = [](const char* open, const char* mid, const char* close, int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += open;
    t += mid;
    for (int i = 0; i < n; ++i) t += close;
    return t;
  };
  // The last three inputs have no brackets around them, yet their trees are as deep as they are
  // long, because each operator, attribute or call takes everything before it as its left child. A
  // bound on brackets alone would miss them.
  std::vector<std::string> inputs = {wrap("(", "1", ")", 100000), wrap("[", "", "]", 100000),
                                     wrap("-", "1", "", 100000),   wrap("not ", "x", "", 50000),
                                     wrap("", "1", "+1", 50000),   wrap("", "x", ".a", 50000),
                                     wrap("", "f", "()", 50000)};
  for (const std::string& s : inputs) {
    auto r = executor::parser::parse_expr_str(s);
    // ASSERT stops the test here, because error() is meaningful only on a failed result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Expression nested too deeply");
  }
  // Ordinary nesting well below the bound parses.
  EXPECT_TRUE(executor::parser::parse_expr_str(wrap("(", "1", ")", 40)).ok());
  // Ninety additions make a left-leaning tree about ninety levels deep. Together with the inputs
  // above, this keeps the bound from being set so low that ordinary long sums are refused.
  std::string chain = "1";
  for (int i = 0; i < 90; ++i) chain += " + 1";
  EXPECT_TRUE(executor::parser::parse_expr_str(chain).ok());
}

}  // namespace
