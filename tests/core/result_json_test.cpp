/*
 * Checks how errors travel in a Result and how JSON text becomes a record. Parsing and field
 * reading each end in a Result, so the local read() chains them and a test sees whichever step
 * failed first through one error. The reader and depth tests compare that message as exact text,
 * which makes the wording part of what is tested. The other JSON tests call the parsers and the
 * printer directly.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/result.hpp"

using core::json::Json;
using core::json::Need;
using core::json::RecordReader;

namespace {

core::Result<int> half(int x) {
  if (x % 2) return core::fail("odd number");
  return x / 2;
}

core::Result<int> quarter(int x) {
  int h = TV_TRY(half(x));
  return TV_TRY(half(h));
}

struct Rec {
  std::string id;
  std::string ws;
  uint64_t count = 0;
  double cost = 0;
  bool flag = false;
  std::vector<std::string> tags;

  static core::Result<Rec> from_json(const Json& v) {
    Rec r;
    RecordReader rd("Rec");
    // field() only registers a destination; nothing is stored until read(v), so r has to outlive
    // that call. `project_id` is a second name for `workspace_id`, and just `id` must be present.
    rd.field("id", r.id, Need::Required)
        .field("workspace_id", r.ws, Need::Optional, {"project_id"})
        .field("count", r.count)
        .field("cost", r.cost)
        .field("flag", r.flag)
        .field("tags", r.tags);
    TV_CHECK(rd.read(v));
    return r;
  }
};

core::Result<Rec> read(const char* text) {
  // The strict parse keeps repeated names, which the reader needs in order to report
  // `{"id":"x","id":"y"}`; core::json::parse would keep only the last one.
  auto v = core::json::parse_strict(text);
  if (!v) return std::move(v).error();
  return Rec::from_json(*v);
}

}  // namespace

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  // half(6) gives 3 and half(3) fails, so the error leaves quarter through its second TV_TRY.
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "odd number");
  EXPECT_THROW((void)r.value(), core::BadResultAccess);
}

TEST(Json, StrictParseKeepsRepeatedNamesAndRejectsTrailingText) {
  auto v = core::json::parse_strict(R"({"a":1,"a":2})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->size(), 2u);
  auto last = core::json::parse(R"({"a":1,"a":2})");
  EXPECT_EQ((*last)["a"], 2);
  for (const char* bad : {"{} x", "", "[1,", "{\"a\":\xff}", "{\"a\":1}{}"}) {
    EXPECT_FALSE(core::json::parse_strict(bad).ok()) << bad;
  }
  EXPECT_TRUE(core::json::parse_strict("  {\"a\": [1, {\"b\": null}]}\n").ok());
}

TEST(Json, PrettyFormIsTwoSpacesWithUnescapedUtf8) {
  Json j = Json::object();
  // `z` goes in before `a` and must come out first: members keep their insertion order.
  j["z"] = "سلام";
  j["a"] = Json::array();
  j["o"] = Json::object();
  j["n"] = 1.5;
  j["list"] = Json::array({1, 2});
  EXPECT_EQ(core::json::dump_pretty(j),
            "{\n  \"z\": \"سلام\",\n  \"a\": [],\n  \"o\": {},\n  \"n\": 1.5,\n  \"list\": [\n    1,\n    2\n  ]\n}");
}

TEST(Json, RecordReaderErrors) {
  struct Case {
    const char* json;
    const char* error;  // empty: reads
  };
  // An alias shares its field's slot, so `project_id` beside `workspace_id` is a duplicate of the
  // latter. The integer 3 reads as a double, but 2.5 does not read as u64.
  const Case cases[] = {
      {R"({})", "missing field `id`"},
      {R"({"id":"x"})", ""},
      {R"({"id":"x","project_id":"p"})", ""},
      {R"({"id":"x","workspace_id":"w","project_id":"p"})", "duplicate field `workspace_id`"},
      {R"({"id":"x","id":"y"})", "duplicate field `id`"},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"id":"x","count":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"x","count":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"id":"x","cost":3})", ""},
      {R"({"id":"x","flag":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"id":"x","tags":{}})", "invalid type: map, expected a sequence"},
      {R"([])", "invalid type: sequence, expected struct Rec"},
      {R"({"id":"x","unknown":{"deep":[1]}})", ""},
  };
  for (const auto& c : cases) {
    auto r = read(c.json);
    if (*c.error == 0) {
      EXPECT_TRUE(r.ok()) << c.json << ": " << (r.ok() ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error().message, c.error) << c.json;
    }
  }
  auto alias = read(R"({"id":"x","project_id":"p","cost":3})");
  EXPECT_EQ(alias->ws, "p");
  EXPECT_DOUBLE_EQ(alias->cost, 3.0);
}

TEST(Json, NestingPastTheLimitIsRefusedWhileParsing) {
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // objects(2) gives `{"a":{"a":1}}`; the number inside adds no level, so objects(limit) still
  // parses.
  auto objects = [](size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(depth, '}');
    return s;
  };
  // Refusal starts at limit + 1. The expected message spells out 512, so it does not follow this
  // constant.
  const size_t limit = core::json::kMaxDepth;
  for (auto* parse : {&core::json::parse, &core::json::parse_strict}) {
    EXPECT_TRUE((*parse)(nested(limit, '[', ']')).ok());
    EXPECT_TRUE((*parse)(objects(limit)).ok());
    for (const std::string& deep : {nested(limit + 1, '[', ']'), objects(limit + 1), nested(100000, '[', ']'),
                                    "{\"ok\":1,\"x\":" + nested(70000, '[', ']') + "}"}) {
      auto r = (*parse)(deep);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, "invalid JSON: nested more than 512 levels deep");
    }
    // Deep but closed containers side by side are fine; only the depth counts.
    std::string wide = "[";
    // Depth here peaks at 1 + 300 = 301. A counter that ignored closing brackets would reach 601
    // in the second element and refuse it.
    for (int i = 0; i < 1000; ++i) wide += (i ? "," : "") + nested(300, '[', ']');
    EXPECT_TRUE((*parse)(wide + "]").ok());
    // Ordinary syntax errors keep their own message.
    auto bad = (*parse)("[1,");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message.find("invalid JSON"), std::string::npos);
    EXPECT_EQ(bad.error().message.find("nested"), std::string::npos);
  }
}
