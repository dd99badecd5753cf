// Values and expression evaluation: arithmetic, comparisons, display, subscripts, boolean
// operators and f-strings, as one table of expressions with their echoed text or error.
#include <gtest/gtest.h>

#include "run_helper.hpp"

namespace {

using testing_support::eval_text;

struct Case {
  const char* expr;
  const char* expected;
};

TEST(Values, CaseTable) {
  const Case cases[] = {
      // arithmetic: only + and * of two Ints stay Int
      {"5 - 3", "2.0"}, {"7 / 2", "3.5"}, {"7 // 2", "3.0"}, {"7 % 3", "1.0"}, {"2 ** 10", "1024.0"},
      {"2 + 3", "5"}, {"2 * 3", "6"}, {"-7 % 3", "-1.0"}, {"7 % -3", "1.0"}, {"0 ** -1", "inf"},
      {"7.5 % 0", "ERR Modulo by zero"}, {"1 / 0.0", "ERR Division by zero"}, {"1 // 0", "ERR Division by zero"},
      {"1 / -0.0", "ERR Division by zero"},
      {"9223372036854775807 + 1", "-9223372036854775808"},
      {"-(9223372036854775807 + 1)", "-9223372036854775808"}, {"-(-9223372036854775807 - 1)", "9223372036854775808"},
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

TEST(Values, FStringTable) {
  const std::string setup = "x = 3.0\nname = 'ab'\nnan = 5\nn = 2";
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
  EXPECT_NE(Value::integer(1), Value::floating(1.0));
  EXPECT_NE(Value::boolean(true), Value::integer(1));
  EXPECT_NE(Value::floating(std::nan("")), Value::floating(std::nan("")));
  EXPECT_TRUE(Value::floating(std::nan("")).truthy());
  EXPECT_FALSE(Value::floating(-0.0).truthy());
  Value a = Value::list({Value::str("x")});
  Value b = a;  // copies never share
  b.as_list()[0] = Value::str("y");
  EXPECT_EQ(a.to_display(), "[x]");
}

}  // namespace
