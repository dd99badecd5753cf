#include "secretary/json_repair.hpp"

#include <gtest/gtest.h>

namespace {

using core::json::Json;
using secretary::pipeline::read_json_reply;
using secretary::pipeline::repair_truncated_json;
using secretary::pipeline::strip_json_fence;

TEST(StripJsonFence, Cases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"  ```\n{\"a\": 1}\n```  \n", "{\"a\": 1}"},
      {"\n {\"a\": 1} \t", "{\"a\": 1}"},
      {"```JSON\n{\"a\": 1}\n```", "JSON\n{\"a\": 1}"},  // only the lower-case word is an opening
      {"```python\n{}\n```", "python\n{}"},
      {"```json", ""},
      {"```", ""},
      {"Here it is:\n```json\n{\"a\": 1}\n```", "Here it is:\n```json\n{\"a\": 1}"},
      {"{\"a\": 1}```", "{\"a\": 1}"},  // the closing fence goes without an opening one
      {"\u00a0\u2003{}\u3000", "{}"},      // Unicode white space is trimmed too
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_json_fence(c.in), c.out) << c.in;
}

// Each case: the text given to the repair and the compact JSON it rebuilds ("" = nothing).
TEST(RepairTruncatedJson, Cases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // cut inside the second string value: the first member stays
      {R"({"name": "Chat", "summary": "a long desc)", R"({"name":"Chat"})"},
      // only the final brace is missing
      {R"({"name": "Chat", "summary": "done")", R"({"name":"Chat","summary":"done"})"},
      // cut after the comma, or after the next key and its colon
      {R"({"name": "Chat",)", R"({"name":"Chat"})"},
      {R"({"name": "Chat", "summary":)", R"({"name":"Chat"})"},
      {R"({"name": "Chat", "summary": )", R"({"name":"Chat"})"},
      // a number, true, false or null is never a cut point
      {R"({"name": "Chat", "count": 12)", R"({"name":"Chat"})"},
      {R"({"name": "Chat", "count": 12,)", R"({"name":"Chat"})"},
      {R"({"count": 12, "ok": true)", ""},
      {R"({"a": null, "b": fal)", ""},
      // a list cut inside its second element keeps the first
      {R"({"steps": ["open the app", "click sen)", R"({"steps":["open the app"]})"},
      {R"({"steps": [{"kind": "click", "target": "3"}, {"kind": "ty)",
       R"({"steps":[{"kind":"click","target":"3"}]})"},
      // escaped quotes do not end a string; brackets inside strings do not count
      {R"({"a": "say \"hi\" [{", "b": "x)", R"({"a":"say \"hi\" [{"})"},
      {R"({"a": "back\\", "b": "x)", R"({"a":"back\\"})"},
      // nothing to repair
      {"", ""},
      {"no braces here", ""},
      {"text {", ""},
      {R"(["a", {"b": "c")", ""},         // an outer array never closes
      {R"({"a": "b"} trailing)", ""},      // a closed object with text after it
      {R"(Sure: {"a": "b", "c": "d)", ""},  // text before the first brace stays in every candidate
      // a member list or object that closes with one opener left is a cut point (the open case)
      {R"({"tool": "t", "args": ["x", "y"], "reason": "because the long text)",
       R"({"tool":"t","args":["x","y"]})"},
      {R"({"plan": {"a": "b"}, "note": "cut)", R"({"plan":{"a":"b"}})"},
      {R"({"args": [1, 2], "note": "cut)", R"({"args":[1,2]})"},
      // open containers at the cut that differ from those at the end fall back further
      {R"({"a": "x", "list": [{"k": "v"}, {"k": 1)", R"({"a":"x","list":[{"k":"v"}]})"},
      // non-ASCII text is kept whole
      {"{\"t\": \"\u0633\u0644\u0627\u0645\", \"u\": \"\u062f\u0648", "{\"t\":\"\u0633\u0644\u0627\u0645\"}"},
  };
  for (const auto& c : cases) {
    auto v = repair_truncated_json(c.in);
    if (std::string(c.out).empty()) {
      EXPECT_FALSE(v.has_value()) << c.in << " gave " << (v ? v->dump() : "");
    } else {
      ASSERT_TRUE(v.has_value()) << c.in;
      EXPECT_EQ(v->dump(), c.out) << c.in;
    }
  }
}

TEST(RepairTruncatedJson, KeepsRepeatedMembersForTheRecordReader) {
  auto v = repair_truncated_json(R"({"a": "1", "a": "2", "b": "cu)");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ(v->items().begin().key(), "a");
}

TEST(RepairTruncatedJson, EveryCutOfALongReplyRepairsOrGivesNothing) {
  std::string reply = "{\"name\": \"Chat\", \"actions\": [";
  for (int i = 0; i < 40; ++i)
    reply += (i ? ", " : "") + std::string("{\"id\": \"a") + std::to_string(i) + "\", \"steps\": [\"s\", 3, true]}";
  reply += "], \"notes\": \"end\"}";
  for (size_t cut = 0; cut <= reply.size(); ++cut) {
    auto v = repair_truncated_json(reply.substr(0, cut));
    if (!v) continue;
    ASSERT_TRUE(v->is_object()) << cut;
    EXPECT_EQ(v->value("name", ""), "Chat") << cut;
  }
  auto whole = repair_truncated_json(reply.substr(0, reply.size() - 1));
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)["actions"].size(), 40u);
}

// The repair as the rule states it, trying every cut point with a full parse; the real one
// skips candidates that cannot parse and must still give the same answer.
std::optional<Json> naive_repair(std::string_view text) {
  const size_t first = text.find('{');
  if (first == std::string_view::npos) return std::nullopt;
  std::string stack = "{";
  std::vector<size_t> cuts;
  bool in_string = false, escape = false;
  for (size_t i = first + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escape) escape = false;
      else if (c == '"') in_string = false, cuts.push_back(i + 1);
      else if (c == '\\') escape = true;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      stack.push_back(c);
    } else if ((c == '}' || c == ']') && !stack.empty()) {
      stack.pop_back();
      if (!stack.empty()) cuts.push_back(i + 1);
    }
  }
  std::string suffix;
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) suffix += *it == '{' ? '}' : ']';
  for (size_t k = cuts.size(); k-- > 0;)
    if (auto v = core::json::parse_strict(std::string(text.substr(0, cuts[k])) + suffix)) return *v;
  return std::nullopt;
}

TEST(RepairTruncatedJson, AgreesWithTryingEveryCandidateOnEveryCut) {
  const char* texts[] = {
      R"({"a": "x", "b": [{"c": "d"}, {"e": ["f", "g"]}], "h": {"i": "j", "k": [1, "l"]}, "m": "n"})",
      R"(note {"a": "x"} {"b": "y", "c": "z"})",
      R"({"a": "x", "b": ["y"}, "c": "d", "e": {"f": "g"]})",   // brackets that do not match
      R"({"a": "q"{[", "b": "\", "c": [""]", "e"], "d": "f"})",
      R"(["{", {"a": "b", "c": "d"}])",
      R"({"a": "x"}, "b": "y", "c": "z"})",                    // the top level closes early
      R"({"a" "b" "c": "d", "e": "f"})",                       // a syntax error early on
  };
  for (std::string_view t : texts)
    for (size_t cut = 0; cut <= t.size(); ++cut) {
      const auto text = t.substr(0, cut);
      auto fast = repair_truncated_json(text);
      auto slow = naive_repair(text);
      ASSERT_EQ(fast.has_value(), slow.has_value()) << text;
      if (fast) {
        EXPECT_EQ(fast->dump(), slow->dump()) << text;
      }
    }
}

struct Plan {
  std::string tool;
  static core::Result<Plan> read(const Json& v) {
    Plan p;
    core::json::RecordReader r("Plan");
    r.field("tool", p.tool, core::json::Need::Required);
    if (auto st = r.read(v); !st) return std::move(st).error();
    return p;
  }
};

TEST(ReadJsonReply, StrictThenRepairedThenTheStrictError) {
  auto ok = read_json_reply<Plan>("```json\n{\"tool\": \"send\", \"extra\": 1}\n```", Plan::read);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->tool, "send");

  auto repaired = read_json_reply<Plan>("{\"tool\": \"send\", \"reason\": \"the rea", Plan::read);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->tool, "send");

  // The repaired value lacks the field: the strict read's JSON error is reported.
  auto bad = read_json_reply<Plan>("{\"other\": \"x\", \"tool\": \"se", Plan::read);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("line 1, column"), std::string::npos) << bad.error().message;

  auto capitals = read_json_reply<Plan>("```JSON\n{\"tool\": \"send\"}\n```", Plan::read);
  EXPECT_FALSE(capitals);

  auto missing = read_json_reply<Plan>("{\"other\": \"x\"}", Plan::read);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("tool"), std::string::npos) << missing.error().message;
}

}  // namespace
