/*
 * Checks the recovery of a tool call that a model wrote as JSON in its text instead of as code.
 * The function under test looks for a JSON object, returns where it lies and, if it can, the
 * equivalent call in Python syntax. A table covers the accepted shapes and the refusals, and a
 * last test bounds the time spent on hostile-looking input full of open braces.
 */
#include <gtest/gtest.h>

#include "agent/streaming/tool_call_recovery.hpp"

namespace s = agent::streaming;

TEST(ToolCallRecovery, Cases) {
  // The two results are separate: found with no code means that an object was located but no call
  // could be built from it.
  struct Case {
    std::string text;
    bool found;
    std::optional<std::string> code;
  };
  // Arguments come out sorted by name, so limit precedes path. JSON true becomes True, a list
  // becomes a string of JSON, and null values or names such as max-lines are left out. Text that
  // does not parse is skipped, but the first object that does parse decides: {"note": 1} gives no
  // code even though a valid call follows it.
  const Case cases[] = {
      {"", false, std::nullopt},
      {"no braces at all", false, std::nullopt},
      {R"(I'll read it: {"name": "read_file", "arguments": {"path": "notes.md", "limit": 20}})", true,
       R"(read_file(limit=20, path="notes.md"))"},
      {R"(<tool_call>{"name": "read_file", "arguments": {"path": "notes.md"}}</tool_call>)", true,
       R"(read_file(path="notes.md"))"},
      {R"({"tool": "run_bash", "args": "{\"command\": \"ls -la\"}"})", true, R"(run_bash(command="ls -la"))"},
      {R"({"name": "run_bash", "command": "ls"})", true, R"(run_bash(command="ls"))"},
      {R"({"name": "time_now"})", true, std::nullopt},
      {R"({"name": "time_now", "arguments": {}})", true, std::nullopt},
      {R"({"name": "read_file", "arguments": {"path": "a.md", "offset": null, "max-lines": 5}})", true,
       R"(read_file(path="a.md"))"},
      {R"({"name": "read_document", "arguments": {"path": "r.docx", "toc": true, "offset": 1.5}})", true,
       R"(read_document(offset=1.5, path="r.docx", toc=True))"},
      {R"({"name": "ask_user", "arguments": {"question": "Pick one", "options": ["a", "b"]}})", true,
       R"(ask_user(options="[\"a\",\"b\"]", question="Pick one"))"},
      {R"({"name": "write_file", "arguments": {"path": "a", "content": "q\"b\\c\td\ne"}})", true,
       R"(write_file(content="q\"b\\c\td\ne", path="a"))"},
      {R"({"function": {"name": "read_file", "arguments": "{}"}})", true, std::nullopt},
      {R"({"name": 7, "tool": "run_bash", "args": {"command": "pwd"}})", true, R"(run_bash(command="pwd"))"},
      {R"({"operation": "run_bash", "command": "ls"})", true, R"(run_bash(command="ls"))"},
      {R"({"name": "fs", "operation": "list", "path": "."})", true, std::nullopt},
      {R"({"name": "summarise", "arguments": {"x": 1}})", true, std::nullopt},
      {R"({"name": " run_bash ", "arguments": [1]})", true, std::nullopt},
      {R"({"name": " run_bash ", "arguments": {"command": "ls"}})", true, R"(run_bash(command="ls"))"},
      {R"({"note": 1} then {"name": "run_bash", "arguments": {"command": "ls"}})", true, std::nullopt},
      {R"({not json} {"name": "run_bash", "arguments": {"command": "ls"}})", true, R"(run_bash(command="ls"))"},
      {R"(Use { wisely. {"name": "run_bash", "arguments": {"command": "ls"}})", true, R"(run_bash(command="ls"))"},
      {R"({"name": "run_bash", "arguments": {"command": "echo }"}})", true, R"(run_bash(command="echo }"))"},
      {R"([{"name": "run_bash", "arguments": {"command": "ls"}}, {"name": "read_file", "arguments": {"path": "a"}}])",
       true, R"(run_bash(command="ls"))"},
      {R"({"name": "mcp_x y", "arguments": {"a": 1}})", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = s::try_json_tool_call_recovery(c.text);
    ASSERT_EQ(r.has_value(), c.found) << c.text;
    // Cases that expect nothing end here, since there is no result to read.
    if (!r) continue;
    EXPECT_EQ(r->code, c.code) << c.text;
    // The range is half open: start is the opening brace and end is one past the closing one.
    EXPECT_EQ(c.text[r->start], '{') << c.text;
    EXPECT_EQ(c.text[r->end - 1], '}') << c.text;
  }
  std::string tagged = R"(<tool_call>{"name": "read_file", "arguments": {"path": "n"}}</tool_call>)";
  auto r = s::try_json_tool_call_recovery(tagged);
  // The opening tag has 11 characters and the closing tag 12, so the range covers the JSON without
  // its tags.
  EXPECT_EQ(r->start, 11u);
  EXPECT_EQ(r->end, tagged.size() - 12);
}

TEST(ToolCallRecovery, ManyUnclosedBracesStayFast) {
  // Scanning to the end again from each open brace would take about 20 billion character visits,
  // far beyond the limit of two seconds. The real call comes last, so giving up early would fail
  // the test as well.
  std::string text(200000, '{');
  text += R"({"name": "run_bash", "arguments": {"command": "ls"}})";
  auto start = std::chrono::steady_clock::now();
  auto r = s::try_json_tool_call_recovery(text);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, std::optional<std::string>(R"(run_bash(command="ls"))"));
}
