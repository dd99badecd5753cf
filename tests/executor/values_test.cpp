// Values and expression evaluation: arithmetic, comparisons, display, subscripts, boolean
// operators and f-strings, as one table of expressions with their echoed text or error.
#include <gtest/gtest.h>

#include <cmath>

#include "run_helper.hpp"

namespace {

using testing_support::eval_text;

struct Case {
  const char* expr;
  const char* expected;
};

// Each row runs in a new executor, so no name carries over to the next. The remainder takes the
// sign of the left operand: -7 % 3 is -1.0 and 7 % -3 is 1.0. Comparisons group from the left: 1 <
// 2 < 3 compares True with 3 and fails, while 1 < 2 == True holds. Numbers compare by value at the
// top level only, so 1 == 1.0 is True but [1] == [1.0] is False.
TEST(Values, CaseTable) {
  // Dict entries stay a list of pairs: a repeated key is kept and shown twice, and a lookup
  // returns the first match. A missing key gives None, while a list or string index out of range
  // is an error; negative indexes count from the end. The operators and / or return one of their
  // operands and stop early, so 0 and undefined_name gives 0 without looking the name up. A
  // conditional likewise evaluates only the branch it takes.
  const Case cases[] = {
      // arithmetic: only + and * of two Ints stay Int
      {"5 - 3", "2.0"}, {"7 / 2", "3.5"}, {"7 // 2", "3.0"}, {"7 % 3", "1.0"}, {"2 ** 10", "1024.0"},
      {"2 + 3", "5"}, {"2 * 3", "6"}, {"-7 % 3", "-1.0"}, {"7 % -3", "1.0"}, {"0 ** -1", "inf"},
      {"7.5 % 0", "ERR Modulo by zero"}, {"1 / 0.0", "ERR Division by zero"}, {"1 // 0", "ERR Division by zero"},
      {"1 / -0.0", "ERR Division by zero"},
      {"'ab' * 3", "ababab"}, {"3 * 'ab'", "ababab"}, {"'ab' * -1", ""},
      {"[1] * 2", "ERR Operands must be numbers"}, {"True + 1", "ERR Unsupported + operands"},
      {"None + 1", "ERR Unsupported + operands"}, {"'a' - 'b'", "ERR Operands must be numbers"},
      {"[1, 2] + [3]", "[1, 2, 3]"}, {"1 + 2.5", "3.5"}, {"2 * 1.5", "3.0"},
      // comparisons
      {"1 == 1.0", "True"}, {"[1] == [1.0]", "False"}, {"True == 1", "False"}, {"None == None", "True"},
      {"[1, 'a'] != [1, 'a']", "False"}, {"'b' > 'a'", "True"}, {"1 < 2.5", "True"},
      {"'a' < 1", "ERR Cannot compare values"}, {"1 < 2 < 3", "ERR Cannot compare values"},
      {"1 < 2 == True", "True"},
      {"1 in [1.0]", "False"}, {"'1' in [1]", "False"}, {"1 in '123'", "True"}, {"'a' in {'a': 1}", "False"},
      {"'é' < 'z'", "False"}, {"'Z' < 'a'", "True"},
      {"{'a': 1, 'b': 2} == {'b': 2, 'a': 1}", "True"}, {"{'a': 1} == {'a': 2}", "False"},
      {"{'a': 1} != {'a': 1}", "False"},
      // display
      {"3.0", "3.0"}, {"1e15", "ERR Unexpected trailing tokens"}, {"float('1e15')", "1000000000000000"}, {"2.5", "2.5"},
      {"0.1 + 0.2", "0.30000000000000004"}, {"float('nan')", "NaN"}, {"-0.0", "-0.0"},
      {"float('1e-7')", "0.0000001"}, {"float('-inf')", "-inf"}, {"100000000000000.0", "100000000000000.0"},
      {"['a', None]", "[a, None]"}, {"{'k': [True]}", "{k: [True]}"}, {"[]", "[]"}, {"{}", "{}"},
      {"(1, 'x')", "[1, x]"}, {"{1: 'a', 1: 'b'}", "{1: a, 1: b}"},
      // subscripts
      {"{'a': 1}['b']", "None"}, {"{1.0: 'x'}[1]", "None"}, {"{1: 'a', 1: 'b'}[1]", "a"},
      {"'abc'[-1]", "c"}, {"'abc'[-4]", "ERR String index out of range"}, {"'añb'[1]", "ñ"},
      {"'abc'['x']", "ERR String indices must be integers"}, {"[1, 2][2]", "ERR List index out of range"},
      {"[1, 2][-2]", "1"}, {"[1]['a']", "ERR List indices must be integers"}, {"5[0]", "ERR Cannot index this value"},
      // names, attributes, calls
      {"nope", "ERR Name 'nope' is not defined"}, {"'abc'.upper", "ERR Attribute access requires call: .upper"},
      {"[1].x", "ERR Cannot access attribute 'x' on this value"}, {"(1)(2)", "ERR Cannot call non-function"},
      {"read_file('x')", "ERR Tool 'read_file' not available"},
      // unary, boolean operators and conditionals
      {"-'a'", "ERR Unary minus on non-number"}, {"not []", "True"}, {"not 0.0", "True"},
      {"0 or ''", ""}, {"[] or [1]", "[1]"}, {"0 and undefined_name", "0"}, {"1 and 'x'", "x"},
      {"'y' if 0 else 'n'", "n"}, {"'y' if [0] else nope", "y"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_text(c.expr), c.expected) << "expr: " << c.expr;
}

// Integer arithmetic that leaves the 64-bit range fails instead of wrapping around; only
// + and * (and the built-ins that make integers) can overflow, as the other operators give
// floats.
TEST(Values, IntegerOverflowTable) {
  // The smallest integer cannot be written directly: the minus is a separate token, and
  // 9223372036854775808 alone is already too large for a literal. It is built with + -1 because
  // the - operator would give a float.
  const std::string setup = "big = 9223372036854775807\nsmall = -9223372036854775807 + -1";
  // The values sit right at the limits. 3037000500 squared is 9223372037000250000, just above the
  // maximum of 9223372036854775807. Negating small fails because its magnitude is one more than
  // that maximum. The maximum read as a float rounds up to 2^63, which no longer fits an Int,
  // whereas -2^63 is exact and does. The range with step big yields small, -1 and big - 1; the
  // step after that would overflow, so the loop that builds it must stop without wrapping.
  const Case cases[] = {
      {"big + 1", "ERR Integer overflow"}, {"9223372036854775807 + 1", "ERR Integer overflow"},
      {"small + -1", "ERR Integer overflow"}, {"big + 0", "9223372036854775807"}, {"small", "-9223372036854775808"},
      {"big * 2", "ERR Integer overflow"}, {"3037000500 * 3037000500", "ERR Integer overflow"},
      {"small * -1", "ERR Integer overflow"}, {"-1 * big", "-9223372036854775807"},
      {"-small", "ERR Integer overflow"}, {"-big", "-9223372036854775807"},
      {"abs(small)", "ERR Integer overflow"}, {"abs(-big)", "9223372036854775807"},
      {"int(float('9223372036854775807'))", "ERR Integer overflow"}, {"int(float('-inf'))", "ERR Integer overflow"},
      {"int(float('-9223372036854775808'))", "-9223372036854775808"}, {"int('1e30')", "ERR Integer overflow"},
      {"int('99999999999999999999')", "ERR Integer overflow"}, {"int(float('nan'))", "0"},
      {"range(float('1e30'))", "ERR Integer overflow"}, {"len(range(-9223372036854775807 + -1, big, big))", "3"},
      {"big - -1", "9223372036854776000"}, {"2 ** 64", "18446744073709552000"},
  };
  // The setup runs before the row's expression in the same executor, which defines big and small
  // anew for each row.
  for (const auto& c : cases) EXPECT_EQ(eval_text(c.expr, setup), c.expected) << "expr: " << c.expr;
  // Statements: augmented assignment, and factorials computed in a loop.
  EXPECT_EQ(eval_text("x = big\nx += 1\nx", setup), "ERR Integer overflow");
  // N stands for the end of the range, which is exclusive: 21 gives 20! = 2432902008176640000,
  // which still fits, and 26 asks for 25!, which overflows on the way, at 21!. Each use works on a
  // copy, since replace changes the string it is called on.
  const std::string fact = "f = 1\nfor i in range(1, N):\n    f *= i\nf";
  EXPECT_EQ(eval_text(std::string(fact).replace(fact.find('N'), 1, "21")), "2432902008176640000");
  EXPECT_EQ(eval_text(std::string(fact).replace(fact.find('N'), 1, "26")), "ERR Integer overflow");
}

// Floats outside the one-decimal range show the shortest digits that read back to the same
// number, written out in full.
TEST(Values, FloatDisplayTable) {
  // The first two rows are different doubles: the power lands on a neighbour of the one nearest to
  // 1e23, and the shortest digits must keep them apart. Digits past the shortest form are filled
  // with zeros, so 123456789012345678 ends in 680. Whole numbers lose their ".0" once they are
  // large: 99999999999999.0 keeps it and 1e15 does not.
  const Case cases[] = {
      {"10.0 ** 23", "100000000000000010000000"}, {"float('1e23')", "100000000000000000000000"},
      {"float('123456789012345678')", "123456789012345680"}, {"float('-1e16')", "-10000000000000000"},
      {"float('1e15') + 0.5", "1000000000000000.5"}, {"99999999999999.0", "99999999999999.0"},
      {"float('1e-7')", "0.0000001"}, {"float('1.5e-10')", "0.00000000015"}, {"float('-2.5e-5')", "-0.000025"},
      {"1.0 / 3", "0.3333333333333333"}, {"2.0 / 3 * 100", "66.66666666666666"}, {"0.1 * 3", "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_text(c.expr), c.expected) << "expr: " << c.expr;
  // The ends of the double range: every digit written out, none invented.
  EXPECT_EQ(eval_text("float('5e-324')"), "0." + std::string(323, '0') + "5");
  // The shortest form of the largest double has 17 digits. With exponent 308 the number is 309
  // digits long, which leaves 292 zeros to fill.
  EXPECT_EQ(eval_text("float('1.7976931348623157e308')"), "17976931348623157" + std::string(292, '0'));
}

TEST(Values, FStringTable) {
  // The variable nan is set to show that a field is tried as a number before it is looked up as a
  // name: f'{nan}' prints NaN, not 5.
  const std::string setup = "x = 3.0\nname = 'ab'\nnan = 5\nn = 2";
  // A field holds a literal, a name or a name with a method, which is called without parentheses:
  // {name.upper} gives AB. Operators, subscripts, calls and format specs are refused with the
  // field's text in the message. An integer too large for 64 bits is read as a float here, where a
  // plain literal would be an error. A brace that is never closed stays as text.
  const Case cases[] = {
      {"f'{x}'", "3.0"}, {"f'{ 42 }'", "42"}, {"f\"{'hi'}\"", "hi"}, {"f'{name.upper}'", "AB"},
      {"f'{x + 1}'", "ERR Cannot parse expression: x + 1"}, {"f'{{x}}'", "x"}, {"f'{{{x}}}'", "3.0"},
      {"f'{nan}'", "NaN"}, {"f'{}'", "ERR Cannot parse expression: "}, {"f'a{b'", "a{b"},
      {"f'{99999999999999999999}'", "100000000000000000000"}, {"f'{x[0]}'", "ERR Cannot parse expression: x[0]"},
      {"f'{len(x)}'", "ERR Cannot parse expression: len(x)"}, {"f'{x:.2f}'", "ERR Cannot parse expression: x:.2f"},
      {"f'{missing}'", "ERR Name 'missing' is not defined"}, {"f'{n} and {name}!'", "2 and ab!"},
      {"f'}{'", "}{"}, {"f'{True}{None}'", "TrueNone"}, {"f'{\"}'", "ERR Cannot parse expression: \""},
      {"f'{n.bit_length}'", "ERR Unsupported method: int.bit_length()"}, {"f'{-1.5e3}'", "-1500.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_text(c.expr, setup), c.expected) << "expr: " << c.expr;
}

TEST(Values, StructuralEqualityAndTruth) {
  using executor::value::Value;
  // Equality of Value objects is structural, so different kinds are never equal, although the
  // expression 1 == 1.0 gives True. NaN differs from itself and yet counts as true; negative zero
  // counts as false.
  EXPECT_NE(Value::integer(1), Value::floating(1.0));
  EXPECT_NE(Value::boolean(true), Value::integer(1));
  EXPECT_NE(Value::floating(std::nan("")), Value::floating(std::nan("")));
  EXPECT_TRUE(Value::floating(std::nan("")).truthy());
  EXPECT_FALSE(Value::floating(-0.0).truthy());
  Value a = Value::list({Value::str("x")});
  Value b = a;  // copies never share
  // Writes through the copy and then displays the original. If both used the same list, a would
  // show [y].
  b.as_list()[0] = Value::str("y");
  EXPECT_EQ(a.to_display(), "[x]");
}

}  // namespace
