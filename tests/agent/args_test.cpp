#include <gtest/gtest.h>

#include <cmath>

#include "agent/args.hpp"
#include "executor/value.hpp"

namespace a = agent::args;
using core::json::Json;
using executor::value::Value;

TEST(Args, ParseToolArgs) {
  struct Case {
    std::string text;
    std::optional<std::string> json;  // compact form of the result
  };
  const Case cases[] = {
      {"", "{}"},
      {"   \n", "{}"},
      {R"({"path": "a.txt"})", R"({"path":"a.txt"})"},
      {R"({"a": 1)", std::nullopt},
      {"{\"content\": \"line1\nline2\"}", R"({"content":"line1\nline2"})"},
      {"{\"c\": \"t\tab\x01\"}", R"({"c":"t\tab\u0001"})"},
      {R"({"args": "{\"x\": 1}"})", R"({"args":{"x":1}})"},
      {R"("{\"path\": \"a\"}")", R"({"path":"a"})"},
      {R"({"content": "  hi\n"})", R"({"content":"hi"})"},
      {R"({"content": "[1, 2]"})", R"({"content":[1,2]})"},
      {R"({"title": "[draft] notes"})", R"({"title":"[draft] notes"})"},
      {R"({"outer": "{\"inner\": \"{\\\"x\\\": 2}\"}"})", R"({"outer":{"inner":{"x":2}}})"},
  };
  for (const auto& c : cases) {
    auto r = a::parse_tool_args(c.text);
    ASSERT_EQ(r.has_value(), c.json.has_value()) << c.text;
    if (r) EXPECT_EQ(core::json::dump_compact(*r), *c.json) << c.text;
  }
}

TEST(Args, FileContentIsNeverRewritten) {
  struct Case {
    const char* tool;
    std::string text;
    std::string key, expected;
  };
  const Case cases[] = {
      {"write_file", R"({"path": " a.json ", "content": "  {\"k\": 1}\n"})", "content", "  {\"k\": 1}\n"},
      {"edit_file", R"({"path": "a", "old_string": "  x\n", "new_string": "[1, 2]"})", "old_string", "  x\n"},
      {"edit_file", R"({"path": "a", "old_string": "  x\n", "new_string": "[1, 2]"})", "new_string", "[1, 2]"},
      {"fs", R"({"operation": "append", "path": "l", "content": "\n"})", "content", "\n"},
  };
  for (const auto& c : cases) {
    auto r = a::parse_tool_args(c.text, c.tool);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ((*r)[c.key], c.expected) << c.text;
  }
  // Other arguments of those tools are still repaired.
  EXPECT_EQ((*a::parse_tool_args(R"({"path": " a.json ", "content": "x"})", "write_file"))["path"], "a.json");
}

TEST(Args, SliceArgs) {
  EXPECT_EQ(a::read_slice_args(Json::parse(R"({"offset": 10, "limit": 50, "toc": true})")), (a::SliceArgs{10, 50, true}));
  EXPECT_EQ(a::read_slice_args(Json::parse(R"({"offset": -5, "limit": 2.5, "toc": "yes"})")), (a::SliceArgs{0, 0, false}));
  EXPECT_EQ(a::read_slice_args(Json::parse(R"({"limit": 18446744073709551615, "offset": 10.0})")), (a::SliceArgs{0, 0, false}));
  EXPECT_EQ(a::read_slice_args(Json::parse("[1]")), (a::SliceArgs{}));
}

TEST(Args, ExecValueToJson) {
  Value dict = Value::dict({{Value::integer(1), Value::str("a")}, {Value::str("b"), Value::integer(2)},
                            {Value::str("c"), Value::floating(NAN)}, {Value::str("b"), Value::boolean(true)}});
  EXPECT_EQ(core::json::dump_compact(a::exec_value_to_json(dict)), R"({"b":true,"c":null})");
  Value list = Value::list({Value::none(), Value::floating(1.5), Value::str("x")});
  EXPECT_EQ(core::json::dump_compact(a::exec_value_to_json(list)), R"([null,1.5,"x"])");
}

TEST(Args, Unescape) {
  struct Case {
    std::string in, out;
  };
  const Case unescape[] = {
      {"line1\\nline2", "line1\nline2"}, {"say \\\"hi\\\"", "say \"hi\""}, {"C:\\\\temp", "C:\\temp"},
      {"C:\\temp", "C:\temp"},          {"caf\\u00e9", "café"},           {"\\uZZZZ", "\\uZZZZ"},
      {"\\u12", "\\u12"},               {"\\ud83d\\ude00", "\\ud83d\\ude00"}, {"a\\qb", "aqb"},
      {"\\'", "'"},                     {"end\\", "end\\"},
  };
  for (const auto& c : unescape) EXPECT_EQ(a::unescape_tool_string(c.in), c.out) << c.in;
  const Case decode[] = {
      {"\\ud83d\\ude00", "😀"}, {"\\ud83d", "\\ud83d"}, {"\\udc00", "\\udc00"},
      {"\\\\u0041", "\\A"},     {"no escapes", "no escapes"}, {"\\u00E9\\n", "é\\n"},
  };
  for (const auto& c : decode) EXPECT_EQ(a::decode_unicode_escapes(c.in), c.out) << c.in;
}

TEST(Args, DetectToolAndErrors) {
  EXPECT_EQ(a::detect_tool("x = read_file(\"a\")\nrun_bash(\"ls\")"), std::optional<std::string>("run_bash"));
  EXPECT_EQ(a::detect_tool("prefs()"), std::optional<std::string>("fs"));
  EXPECT_EQ(a::detect_tool("print(1)"), std::nullopt);
  a::set_plugin_tool_lister([] { return std::vector<std::pair<std::string, std::string>>{{"weather", "forecast"}}; });
  EXPECT_EQ(a::detect_tool("weather(city='x')"), std::optional<std::string>("weather"));
  EXPECT_EQ(a::detect_tool("forecast(city='x')"), std::nullopt);
  a::set_plugin_tool_lister(nullptr);
  for (const char* yes : {"Error: boom", "  Error: boom  ", "Command failed (exit code: 127)", "it timed out"})
    EXPECT_TRUE(a::is_tool_error(yes)) << yes;
  for (const char* no : {"error: boom", "OK", "", "   "}) EXPECT_FALSE(a::is_tool_error(no)) << no;
}
