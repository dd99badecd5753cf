// The quick reader of store files builds exactly what the general parser builds, and leaves
// every text it does not take to that parser.
#include <gtest/gtest.h>

#include <functional>

#include "core/json.hpp"
#include "stores/quick_json.hpp"

namespace {

using core::json::Json;

// Same value, same kinds of numbers, same member order: the pretty texts and the type of
// every number agree.
void expect_same(const std::string& text) {
  SCOPED_TRACE(text);
  auto general = core::json::parse(text);
  ASSERT_TRUE(general.ok()) << general.error().message;
  auto quick = stores::quick_parse(text);
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(core::json::dump_pretty(*quick), core::json::dump_pretty(*general));
  std::function<void(const Json&, const Json&)> kinds = [&](const Json& a, const Json& b) {
    ASSERT_EQ(a.type(), b.type()) << a.dump();
    if (a.is_structured())
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) kinds(*x, *y);
  };
  kinds(*quick, *general);
}

TEST(QuickJson, BuildsWhatTheGeneralParserBuilds) {
  const std::string cases[] = {
      "{}", "[]", " \n\t{ \"a\" : [ 1 , -2 , 3.5 , -0 , 0.0 , -0.0 , 1e3 , 2E-2 , 1.5e+10 ] } \r\n",
      R"({"n":18446744073709551615,"m":-9223372036854775808,"big":18446744073709551616,"neg":-9223372036854775809})",
      R"({"s":"q\" b\\ s\/ \b\f\n\r\t \u00e9 \u0627 \ud83d\ude00 \u0000","t":true,"f":false,"z":null})",
      R"({"dup":1,"x":2,"dup":[3]})", "\"línea خطا 😀\"", "123", "-7", "[[[[[]]]]]",
      R"({"session":{"id":"a","cost":0.30000000000000004},"messages":[{"parts":[{"type":"text"}]}],"todos":[]})"};
  for (const auto& c : cases) expect_same(c);
  // Objects wide enough to be gathered through a name table, with repeated names, nested
  // objects at several depths and siblings that reuse a depth's scratch list.
  std::string wide = "{";
  for (int i = 0; i < 60; ++i) wide += "\"k" + std::to_string(i % 45) + "\":{\"i\":" + std::to_string(i) + ",\"in\":{\"d\":[{\"x\":1},{\"x\":2,\"x\":3}]}},";
  wide += "\"last\":[{},{\"a\":{}}]}";
  expect_same(wide);
}

TEST(QuickJson, LeavesWhatItDoesNotTakeToTheGeneralParser) {
  const std::string refused[] = {"", "   ", "{", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "01", "1.", ".5", "-", "1e",
                                 "tru", "nul", "\"open", "\"tab\there\"", "\"\\x\"", "\"\\ud800\"", "\"\\udc00\"",
                                 "\"\\u12\"", "1 2", "[1] x", "1e400", "1e-400", "{1:2}"};
  for (const auto& c : refused) EXPECT_FALSE(stores::quick_parse(c).has_value()) << c;
  // Nesting: within the general parser's limit it is read, at the limit it is left over.
  const size_t limit = core::json::kMaxDepth;
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  expect_same(nested(limit - 1));
  EXPECT_FALSE(stores::quick_parse(nested(limit)).has_value());
  EXPECT_FALSE(stores::quick_parse(nested(limit + 1)).has_value());
}

}  // namespace
