// Statements and execution: printing, echo, final answers, loops, try, control flow at the
// top level and the host tool protocol.
#include <gtest/gtest.h>

#include "run_helper.hpp"

namespace {

using executor::exec::KwArgs;
using executor::exec::PythonExecutor;
using executor::value::Value;
using testing_support::run_code;

// A row's expected text is the whole outcome in one string: the printed lines, then ";final=" and
// ";status=" when there is a final answer, or "ERR " and the message alone on failure. So
// "kept;final=1" is one printed line and the answer 1, while a row that prints 'lost' and then
// divides by zero expects only the error.
struct Case {
  const char* code;
  const char* expected;
};

// Several rows fix behaviour that differs from standard Python: sep='-' is printed as one more
// value, 7 // 2 gives 3.0, looping over the number 5 makes no passes, and an import binds no name.
// A bare expression echoes its value, None included. An error with the "Code execution error"
// prefix comes from running the code; one without it, as for while, means the text was refused.
TEST(Exec, CaseTable) {
  // A return or break outside a loop ends only its own block, so the statement after that block
  // still runs. Augmented assignment looks up its target first, which is why x += nope complains
  // about x. When the operation fails, the old value stays.
  const Case cases[] = {
      {"", ""},
      {"# only comments\n\n# more", ""},
      {"print('a', 1, 2.0)", "a 1 2.0"},
      {"print([1, 'b'])", "[1, b]"},
      {"print()", ""},
      {"print('a')\nprint('b')", "a\nb"},
      {"print('a', sep='-')", "a -"},
      {"1 + 1", "2"},
      {"None", "None"},
      {"'x'.upper()", "X"},
      {"final_answer('done', status='ok')\nprint('after')", ";final=done;status=ok"},
      {"final_answer()", ";final=None"},
      {"final_answer(result=5)", ";final=5"},
      {"print('kept')\nfinal_answer(1, 2)", "kept;final=1"},
      {"x = [final_answer(3)]", "ERR Code execution error: Tool 'final_answer' not available"},
      {"final_answer(nope)", "ERR Code execution error: Name 'nope' is not defined"},
      {"print('lost')\nx = 1 / 0", "ERR Code execution error: Division by zero"},
      {"for c in 'ab':\n  print(c)", "a\nb"},
      {"for k in {'a': 1, 'b': 2}:\n  print(k)", "a\nb"},
      {"for i in 5:\n  print(i)\nprint('end')", "end"},
      {"for i in range(5):\n  if i == 2:\n    break\nprint(i)", "2"},
      {"for i in range(5):\n  if i == 2:\n    continue\n  print(i)", "0\n1\n3\n4"},
      {"i = 9\nfor i in []:\n  pass\nprint(i)", "9"},
      {"xs = [1, 2]\nfor x in xs:\n  xs = xs + [x]\nprint(xs)", "[1, 2, 1, 2]"},
      {"return 5\nprint('next')", "next"},
      {"for i in range(3):\n  return\nprint('after loop')", "after loop"},
      {"if True:\n  break\n  print('no')\nprint('yes')", "yes"},
      {"try:\n  print('a')\n  x = 1 / 0\n  print('no')\nexcept:\n  print('handled')\nprint('on')", "a\nhandled\non"},
      {"try:\n  x = 1 / 0\nexcept:\n  y = nope\nprint('no')", "ERR Code execution error: Name 'nope' is not defined"},
      {"x += 1", "ERR Code execution error: Name 'x' is not defined"},
      {"x += nope", "ERR Code execution error: Name 'x' is not defined"},
      {"x = 'a'\nx += 'b'\nx *= 2\nprint(x)", "abab"},
      {"x = 7\nx //= 2\nprint(x)", "3.0"},
      {"x = 'a'\ntry:\n  x += 1\nexcept:\n  pass\nprint(x)", "a"},
      {"import json\njson.dumps(1)", "ERR Code execution error: Name 'json' is not defined"},
      {"x = 1\nif x > 0:\n  print('pos')\nelif x < 0:\n  print('neg')\nelse:\n  print('zero')", "pos"},
      {"x = 0\nif x > 0:\n  print('pos')\nelif x < 0:\n  print('neg')\nelse:\n  print('zero')", "zero"},
      {"x = -1\nif x > 0:\n  print('pos')\nelif x < 0:\n  print('neg')\nelse:\n  print('zero')", "neg"},
      {"for k, v in {'a': 1, 'b': 2}.items():\n  print(k, v)", "a 1\nb 2"},
      {"for i, x in enumerate(['p', 'q']):\n  print(i, x)", "0 p\n1 q"},
      {"for a, b in [[1, 2, 3]]:\n  pass", "ERR Code execution error: Cannot unpack list value into a, b"},
      {"while x:\n  pass", "ERR while loops not supported"},
      {"a = \"\"\"one\n  two\"\"\"\nprint(a)", "one\n  two"},
      // Control flow inside an except handler leaves it, as in Python.
      {"for i in range(3):\n  try:\n    x = 1 / 0\n  except:\n    break\nprint(i)", "0"},
      {"try:\n  x = 1 / 0\nexcept:\n  final_answer('from handler')\nprint('not reached')", ";final=from handler"},
      // `finally` always runs, and an error in the body still ends the code afterwards.
      {"try:\n  print('body')\nfinally:\n  print('cleanup')\nprint('after')", "body\ncleanup\nafter"},
      {"try:\n  x = 1 / 0\nfinally:\n  print('cleanup')", "ERR Code execution error: Division by zero"},
      // `except ... as e` binds the failure's sentence (without the prefix) for the handler only.
      {"try:\n  x = 1 / 0\nexcept Exception as e:\n  print(e)\n  print(e.upper())", "Division by zero\nDIVISION BY ZERO"},
      {"try:\n  y = nope\nexcept NameError as err:\n  msg = 'failed: ' + err\nprint(msg)", "failed: Name 'nope' is not defined"},
      {"e = 'kept'\ntry:\n  x = 1 / 0\nexcept Exception as e:\n  pass\nprint(e)", "ERR Code execution error: Name 'e' is not defined"},
      {"try:\n  x = 1\nexcept Exception as e:\n  pass\nprint(e)", "ERR Code execution error: Name 'e' is not defined"},
      {"try:\n  x = 1 / 0\nexcept Exception:\n  print('plain')", "plain"},
      {"try:\n  x = 1 / 0\nexcept as e:\n  print('bare')", "bare"},
      {"try:\n  x = 1\nexcept Exception as 9e:\n  pass", "ERR Invalid except clause: except Exception as 9e"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the code is added
  // to the message because all rows report this same line.
  for (const auto& c : cases) EXPECT_EQ(run_code(c.code), c.expected) << "code: " << c.code;
}

TEST(Exec, NoVariablesSurviveBetweenActions) {
  // All the runs share one executor. With a new one for each run, the checks below would pass even
  // if state leaked.
  PythonExecutor ex;
  // This must succeed, or the missing x in the next run would prove nothing.
  ASSERT_TRUE(ex.execute("x = 1", nullptr).ok());
  auto r = ex.execute("print(x)", nullptr);
  ASSERT_FALSE(r.ok());
  // There is no "ERR " here because the message is read straight from the result and not through
  // run_code.
  EXPECT_EQ(r.error().message, "Code execution error: Name 'x' is not defined");
  // The final status is cleared for each action.
  ASSERT_TRUE(ex.execute("final_answer(1, status='s')", nullptr).ok());
  // If the status were kept from the run before, this answer would carry 's', since it sets none
  // itself.
  auto again = ex.execute("final_answer(2)", nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->status.has_value());
}

TEST(Exec, HostToolCallsGetEvaluatedArgumentsAndGiveTheirResult) {
  std::vector<std::string> calls;
  // The host logs each call as text with a comma after each argument, positional ones first, as in
  // read_file(a.txt,offset=2,). It captures the log by reference, so the log has to outlive every
  // run that uses it.
  auto host = [&](const std::string& name, std::vector<Value> args, KwArgs kw) -> core::Result<Value> {
    std::string c = name + "(";
    for (const auto& a : args) c += a.to_display() + ",";
    for (const auto& [k, v] : kw) c += k + "=" + v.to_display() + ",";
    calls.push_back(c + ")");
    // The refusal comes after the logging, so failed calls are counted in the final comparison
    // too.
    if (name == "run_bash") return core::fail("command refused");
    // at(0) throws when there is no positional argument, so every call in this test other than
    // run_bash has to pass one.
    return Value::str("content of " + args.at(0).to_display());
  };
  // Both arguments are expressions, and the log shows that the host receives their results, a.txt
  // and 2.
  EXPECT_EQ(run_code("p = 'a' + '.txt'\ntext = read_file(p, offset=1 + 1)\nprint(text.upper())", host),
            "CONTENT OF A.TXT");
  EXPECT_EQ(run_code("mcp_anything(1)", host), "content of 1");
  // Inside a larger expression, final_answer goes to the host like any other tool and does not end
  // the run. The same code without a host fails as not available in the case table.
  EXPECT_EQ(run_code("x = [final_answer('v')]\nprint(x)", host), "[content of v]");
  // A host failure becomes an execution error with the usual prefix, so a bare except can catch
  // it, as the next check shows.
  EXPECT_EQ(run_code("run_bash('ls')", host), "ERR Code execution error: command refused");
  EXPECT_EQ(run_code("try:\n  run_bash('ls')\nexcept:\n  print('caught')", host), "caught");
  // The log must match in order and number. run_bash appears twice because it was called in two
  // separate runs.
  EXPECT_EQ(calls, (std::vector<std::string>{"read_file(a.txt,offset=2,)", "mcp_anything(1,)",
                                            "final_answer(v,)", "run_bash(ls,)", "run_bash(ls,)"}));
}

TEST(Exec, ToolNamePredicate) {
  using executor::exec::is_tool_name;
  EXPECT_TRUE(is_tool_name("fs"));
  EXPECT_TRUE(is_tool_name("workspace_index_status"));
  EXPECT_TRUE(is_tool_name("final_answer"));
  // The prefix with its underscore is enough, with nothing after it. Without the underscore the
  // name is rejected.
  EXPECT_TRUE(is_tool_name("mcp_"));
  EXPECT_FALSE(is_tool_name("mcp"));
  EXPECT_FALSE(is_tool_name("print"));
  EXPECT_FALSE(is_tool_name("Read_file"));
  EXPECT_FALSE(is_tool_name("weather"));
  // A plugin that offers a tool makes its name a host tool while the predicate is installed.
  executor::exec::set_plugin_tool_predicate([](std::string_view n) { return n == "weather"; });
  EXPECT_TRUE(is_tool_name("weather"));
  // No host is given here, so a recognised tool name is reported as "not available". Once the
  // predicate is gone, the same call says "not defined".
  EXPECT_EQ(run_code("weather('x')"), "ERR Code execution error: Tool 'weather' not available");
  // The predicate is shared by the whole process, so leaving it installed would change the result
  // of later tests.
  executor::exec::set_plugin_tool_predicate(nullptr);
  EXPECT_FALSE(is_tool_name("weather"));
  EXPECT_EQ(run_code("weather('x')"), "ERR Code execution error: Tool 'weather' not defined");
}

TEST(Exec, ExecErrorPrefix) {
  EXPECT_EQ(executor::exec::exec_error("Division by zero"), "Code execution error: Division by zero");
}

}  // namespace
