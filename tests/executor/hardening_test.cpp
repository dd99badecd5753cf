// Runaway and hostile code ends with an error sentence, and the three places where plain
// Python gave silently wrong answers (max/min of several values, sorting, mutating methods)
// behave as Python code expects.
#include <gtest/gtest.h>

#include "run_helper.hpp"

namespace {

using executor::exec::ExecLimits;
using executor::exec::KwArgs;
using executor::exec::PythonExecutor;
using executor::value::Value;
using testing_support::run_code;

// Runs code under the given limits without a host or a stop token. It returns only the output or
// the error, so a final answer would not show in the result.
std::string run_limited(const std::string& code, ExecLimits limits) {
  PythonExecutor ex(limits);
  auto r = ex.execute(code, nullptr);
  return r.ok() ? r->output : "ERR " + r.error().message;
}

TEST(Hardening, LoopPassesAreBounded) {
  ExecLimits l;
  l.max_loop_passes = 1000;
  // Passes of both loops count towards one total: 10 outer passes and 10 * 99 inner ones make
  // exactly 1000, and reaching the limit is still allowed.
  EXPECT_EQ(run_limited("n = 0\nfor i in range(10):\n  for j in range(99):\n    n += 1\nprint(n)", l), "990");
  // Each loop on its own makes only 100 passes at a time, well under 1000. The error therefore
  // depends on a total that is not reset when the inner loop starts again.
  EXPECT_EQ(run_limited("for i in range(100):\n  for j in range(100):\n    pass", l),
            "ERR Code execution error: Loop iteration limit exceeded (over 1000 passes)");
  // The default bound stops a nested loop of ten billion passes.
  auto r = run_code("n = 0\nfor i in range(100000):\n  for j in range(100000):\n    n += 1");
  EXPECT_EQ(r, "ERR Code execution error: Loop iteration limit exceeded (over 10000000 passes)");
}

TEST(Hardening, OutputIsBounded) {
  ExecLimits l;
  l.max_output_bytes = 100;
  // Ten lines of 9 characters and the 9 line breaks between them make 99 bytes, just under the
  // limit. The row of x is only a placeholder that replace swaps in full for those lines.
  EXPECT_EQ(run_limited("for i in range(10):\n  print('123456789')", l), std::string(99, 'x').replace(0, 99, [] {
              std::string s;
              for (int i = 0; i < 10; ++i) s += (i ? "\n" : "") + std::string("123456789");
              return s;
            }()));
  // An eleventh line brings the total to 109 bytes, and the run then returns the error without the
  // earlier output.
  EXPECT_EQ(run_limited("for i in range(11):\n  print('123456789')", l),
            "ERR Code execution error: Output limit exceeded (over 100 bytes)");
  // Nothing is printed explicitly here; the echo of a bare expression counts as output too.
  EXPECT_EQ(run_limited("'x' * 200", l), "ERR Code execution error: Output limit exceeded (over 100 bytes)");
}

TEST(Hardening, ValuesAreBounded) {
  ExecLimits l;
  l.max_value_bytes = 1000;
  l.max_value_depth = 20;
  EXPECT_EQ(run_limited("s = 'ab' * 1000", l), "ERR Code execution error: Value too large (over 1000 bytes)");
  // No single step is large, but the text doubles on each pass and reaches 1024 bytes on the
  // ninth, so the result of every addition has to be measured.
  EXPECT_EQ(run_limited("s = 'ab'\nfor i in range(20):\n  s = s + s", l),
            "ERR Code execution error: Value too large (over 1000 bytes)");
  EXPECT_EQ(run_limited("xs = [1]\nfor i in range(20):\n  xs = xs + xs", l),
            "ERR Code execution error: Value too large (over 1000 bytes)");
  EXPECT_EQ(run_limited("x = []\nfor i in range(50):\n  x = [x]", l),
            "ERR Code execution error: Value nested too deeply (over 20 levels)");
  // The nesting grows through append instead of a list literal, so the depth must also be checked
  // when a method changes a value.
  EXPECT_EQ(run_limited("x = []\nfor i in range(50):\n  y = []\n  y.append(x)\n  x = y", l),
            "ERR Code execution error: Value nested too deeply (over 20 levels)");
  // Replacing 100 characters with 11 each would give 1100 bytes, although both inputs are small.
  EXPECT_EQ(run_limited("s = 'x' * 100\nt = s.replace('x', 'abcdefghijk')", l),
            "ERR Code execution error: Value too large (over 1000 bytes)");
  // Defaults: a huge repetition is refused before any memory is asked for.
  EXPECT_EQ(run_code("s = 'x' * 9223372036854775807"), "ERR Code execution error: Value too large (over 67108864 bytes)");
  // The bound applies to intermediate values as well: len would return a small number, but its
  // argument would need 200000000 bytes.
  EXPECT_EQ(run_code("s = len('ab' * 100000000)"), "ERR Code execution error: Value too large (over 67108864 bytes)");
}

TEST(Hardening, DeepNestingIsAnErrorSentenceInBothParsers) {
  // The brackets are never closed, so this also shows that the depth error is reported before the
  // missing ends are.
  std::string expr = "x = ";
  for (int i = 0; i < 100000; ++i) expr += "(";
  EXPECT_EQ(run_code(expr), "ERR Expression nested too deeply");
  std::string blocks;
  // Each header is indented one space more than the last, which opens a new block every time.
  for (int i = 0; i < 3000; ++i) blocks += std::string(i, ' ') + "for i in x:\n";
  EXPECT_EQ(run_code(blocks), "ERR Blocks nested too deeply");
  // This error has the execution prefix, unlike the two above, because the expression inside an
  // f-string is reached only when the code runs.
  std::string fstr = "x = 1\nprint(f'";
  for (int i = 0; i < 100000; ++i) fstr += "{";
  fstr += "x";
  for (int i = 0; i < 100000; ++i) fstr += "}";
  EXPECT_EQ(run_code(fstr + "')"), "ERR Code execution error: Expression nested too deeply");
}

TEST(Hardening, StopIsCheckedBetweenStatements) {
  std::stop_source src;
  int calls = 0;
  auto host = [&](const std::string&, std::vector<Value>, KwArgs) -> core::Result<Value> {
    // The third call asks for the stop but still returns a value normally, so the cancellation has
    // to come from the executor's own check and not from a failed tool.
    if (++calls == 3) src.request_stop();
    return Value();
  };
  PythonExecutor ex;
  auto r = ex.execute("for i in range(100000):\n  fs(i)\n  print(i)", host, src.get_token());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Code execution error: Execution cancelled");
  // Exactly three calls show that the loop did not get as far as another fs.
  EXPECT_EQ(calls, 3);
  // A run stopped before it starts runs nothing.
  std::stop_source stopped;
  stopped.request_stop();
  // The counter is reset so that zero at the end proves the stop was checked before the first
  // statement.
  calls = 0;
  auto r2 = ex.execute("fs(1)", host, stopped.get_token());
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(calls, 0);
}

TEST(Hardening, ElseIsRunOrRefusedNeverDropped) {
  // Each source here has an else. It either runs, as in this one, or the whole code is refused
  // with a message, because ignoring it would give a wrong result without warning.
  EXPECT_EQ(run_code("x = 5\nif x > 9:\n  print('big')\nelse:\n  print('small')\nprint('end')"), "small\nend");
  EXPECT_EQ(run_code("if False:\n  pass\nelse: print('same line')"), "ERR Unexpected trailing tokens");
  EXPECT_EQ(run_code("for i in []:\n  pass\nelse:\n  print('for-else')"), "ERR else without if");
  EXPECT_EQ(run_code("try:\n  pass\nexcept:\n  pass\nelse:\n  print('x')"),
            "ERR A try statement takes only one except or finally clause");
}

struct Case {
  const char* code;
  const char* expected;
};

// A bare call to a mutating method echoes the changed container, so append followed by print shows
// the list twice. Assigned, append and sort give the updated list, while pop gives the removed
// item. Lists are copied on assignment: after ys = xs, appending to ys leaves xs at [1]. Strings
// sort with capitals first and é after b, and max(1, 'a') gives 1 where sorted reports that it
// cannot compare.
TEST(Hardening, MaxMinSortedAndMutatingMethodsActAsInPython) {
  const Case cases[] = {
      {"print(max(3, 7), min(3, 7))", "7 3"},
      {"print(max(2, 9, 4), min('b', 'a', 'c'))", "9 a"},
      {"print(max([3, 9, 2]), max(5))", "9 5"},
      {"print(max(1, 'a'))", "1"},
      {"print(sorted([10, 9, 2]))", "[2, 9, 10]"},
      {"print(sorted([2.5, 1, -3]))", "[-3, 1, 2.5]"},
      {"print(sorted(['b', 'B', 'a', 'é']))", "[B, a, b, é]"},
      {"print(sorted([[2, 'b'], [1, 'z'], [1, 'a']]))", "[[1, a], [1, z], [2, b]]"},
      {"print(sorted([10, 9, 2], reverse=True))", "[10, 9, 2]"},
      {"print(sorted([1, 'a']))", "ERR Code execution error: Cannot compare values"},
      {"xs = [10, 9, 2]\nxs.sort()\nprint(xs)", "[2, 9, 10]\n[2, 9, 10]"},
      {"xs = [1, 3, 2]\nys = xs.sort(reverse=True)\nprint(xs, ys)", "[3, 2, 1] [3, 2, 1]"},
      {"xs = [1, 2]\nxs.append(3)\nprint(xs)", "[1, 2, 3]\n[1, 2, 3]"},
      {"xs = [1, 2]\nv = xs.pop()\nprint(v, xs)", "2 [1]"},
      {"xs = [1, 2, 3]\nv = xs.pop(0)\nprint(v, xs)", "1 [2, 3]"},
      {"xs = [1]\nxs.extend([2])\nxs.insert(0, 0)\nxs.remove(1)\nxs.reverse()\nprint(xs)",
       "[1, 2]\n[0, 1, 2]\n[0, 2]\n[2, 0]\n[2, 0]"},
      {"xs = [1]\nys = xs\nys.append(2)\nprint(xs, ys)", "[1, 2]\n[1] [1, 2]"},
      {"items = []\nitems = items.append(1)\nprint(items)", "[1]"},
      {"d = {'a': 1}\nd.update({'b': 2})\nv = d.setdefault('c', 3)\nw = d.pop('a')\nprint(d, v, w)",
       "{a: 1, b: 2}\n{b: 2, c: 3} 3 1"},
      {"d = {'a': 1}\nd.clear()\nprint(d)", "{}\n{}"},
      {"xs = []\nfor i in range(3):\n  xs.append(i * i)\nprint(xs)", "[0]\n[0, 1]\n[0, 1, 4]\n[0, 1, 4]"},
      {"d = {'k': [1]}\nd['k'].append(2)\nprint(d)", "[1, 2]\n{k: [1]}"},
      {"xs = [1]\nxs.pop(5)\n", "ERR Code execution error: pop index out of range"},
      {"xs = [1]\ntry:\n  xs.pop(5)\nexcept:\n  pass\nprint(xs)", "[1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_code(c.code), c.expected) << "code: " << c.code;
}

}  // namespace
