// The room records: reading rules, the written form, the turn order and the transcript line.
#include <gtest/gtest.h>

#include "groups/transcript_line.hpp"
#include "groups/types.hpp"

namespace {

using core::json::Json;
using groups::types::Group;
using groups::types::GroupMessage;
using groups::types::GroupTrigger;
using groups::types::ScheduledTrigger;

// Only id and title are required. An unknown key such as "extra" is ignored rather than refused,
// and enabled is the one flag that defaults to true.
TEST(GroupRecord, IdAndTitleAloneTakeTheDefaults) {
  auto g = Group::from_json(Json::parse(R"({"id":"r","title":"Room","extra":[1]})"));
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(g->company_id, "default");
  EXPECT_TRUE(g->enabled);
  EXPECT_FALSE(g->auto_output);
  // Compared as text, so the key order counts too: all thirteen fields are written in this order
  // even when they still hold their defaults.
  EXPECT_EQ(g->to_json().dump(),
            R"({"id":"r","title":"Room","company_id":"default","proposition":"","workspace":"","members":[],)"
            R"("member_priorities":{},"triggers":[],"interactions":[],"auto_output":false,"enabled":true,)"
            R"("created_at":"","updated_at":""})");
  // A record may also be an array whose values are taken by position. Two values fill id and title
  // and the rest default, so moving a field would change what such arrays mean.
  auto positional = Group::from_json(Json::parse(R"(["r","Room"])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, *g);
}

TEST(GroupRecord, RefusedRecords) {
  // The array form is checked by length: one value stops short of the required title, while
  // fourteen are refused although the first thirteen would each fit their field.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "missing field `id`"},
      {R"({"id":"r"})", "missing field `title`"},
      {R"(["r"])", "invalid length 1, expected struct Group with 13 elements"},
      {R"(["r","t","","","",[],{},[],[],false,true,"","","x"])",
       "invalid length 14, expected struct Group with 13 elements"},
  };
  for (const auto& [text, error] : cases) {
    auto g = Group::from_json(Json::parse(text));
    ASSERT_FALSE(g) << text;
    EXPECT_EQ(g.error().message, error);
  }
  // Null is not the same as absent: a missing enabled becomes true, a null one is refused.
  // 2147483648 is one above the 32-bit maximum, and 1.5 is no integer.
  for (const char* text : {R"({"id":"r","title":"t","enabled":null})", R"({"id":"r","title":"t","members":{}})",
                           R"({"id":"r","title":"t","member_priorities":{"a":2147483648}})",
                           R"({"id":"r","title":"t","member_priorities":{"a":1.5}})", R"("room")"})
    EXPECT_FALSE(Group::from_json(Json::parse(text))) << text;
  // A repeated key is an error instead of the last value winning. This goes through from_text,
  // which gets the raw text rather than an already parsed value.
  EXPECT_EQ(Group::from_text(R"({"id":"r","id":"s","title":"t"})").error().message, "duplicate field `id`");
  auto edges = Group::from_json(
      Json::parse(R"({"id":"r","title":"t","member_priorities":{"a":-2147483648,"b":2147483647}})"));
  ASSERT_TRUE(edges);
  EXPECT_EQ(edges->member_priorities.at("a"), INT32_MIN);
  EXPECT_EQ(edges->member_priorities.at("b"), INT32_MAX);
}

// Lower priorities speak first, a member without an entry counts as 0, and ties keep the order of
// members. Here c has -1, b (no entry) and d (0) tie in list order, and a comes last with 5. The
// entry for ghost adds nobody, since only members are listed.
TEST(GroupRecord, TurnOrder) {
  Group g;
  g.members = {"a", "b", "c", "d"};
  g.member_priorities = {{"c", -1}, {"a", 5}, {"d", 0}, {"ghost", -9}};
  EXPECT_EQ(g.sorted_members(), (std::vector<std::string>{"c", "b", "d", "a"}));
  // The priorities from above still apply, so c moves ahead with -1. A member listed twice keeps
  // both turns.
  g.members = {"x", "c", "x"};
  EXPECT_EQ(g.sorted_members(), (std::vector<std::string>{"c", "x", "x"}));
  g.members.clear();
  EXPECT_TRUE(g.sorted_members().empty());
}

// Unknown keys beside config are dropped, whereas everything inside config is kept as it came,
// including nested values. A missing config is written as null.
TEST(GroupRecord, TriggersKeepTheirConfigWhole) {
  auto t = GroupTrigger::from_json(Json::parse(R"({"kind":"schedule","id":"t1","other":1})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->to_json().dump(), R"({"id":"t1","kind":"schedule","label":"","config":null,"enabled":true})");
  auto c = GroupTrigger::from_json(Json::parse(R"(["t2","folder","L",{"path":"in","x":[1]}])"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->config.dump(), R"({"path":"in","x":[1]})");
  EXPECT_EQ(GroupTrigger::from_json(Json::parse(R"({"id":"t"})")).error().message, "missing field `kind`");
  EXPECT_EQ(ScheduledTrigger{}.to_json().dump(), R"({"last_fired":null,"next_run":null})");
}

TEST(GroupMessageRecord, ReadingAndWriting) {
  auto m = GroupMessage::from_json(
      Json::parse(R"({"id":"1","group_id":"r","role":"admin","content":"hi","created_at":"t","x":true})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->author, "");
  EXPECT_TRUE(m->meta.is_null());
  EXPECT_EQ(m->to_json().dump(),
            R"({"id":"1","group_id":"r","role":"admin","author":"","content":"hi","created_at":"t","meta":null})");
  // Meta is last and optional, so six values are enough. Five leave out created_at and fail.
  // Author has a default, yet needs its place in an array because later values follow it.
  EXPECT_TRUE(GroupMessage::from_json(Json::parse(R"(["1","r","admin","a","hi","t"])")));
  EXPECT_TRUE(GroupMessage::from_json(Json::parse(R"(["1","r","admin","a","hi","t",{"k":1}])")));
  EXPECT_FALSE(GroupMessage::from_json(Json::parse(R"(["1","r","admin","a","hi"])")));
  EXPECT_FALSE(GroupMessage::from_json(Json::parse(R"({"id":"1","group_id":"r","role":"a","created_at":"t"})")));
}

// The quick line reader either agrees with the general reader or leaves the line to it.
TEST(GroupMessageRecord, QuickLineReaderAgreesWithTheGeneralOne) {
  const char* lines[] = {
      R"({"id":"1","group_id":"r","role":"admin","author":"a","content":"hi","created_at":"t","meta":null})",
      R"({ "id" : "1" , "group_id":"r","role":"a","content":"tab\t \"q\" \u00e9 \/","created_at":"t" })",
      R"({"id":"1","group_id":"r","role":"a","content":"c","created_at":"t","meta":{"silent":true,"x":[1,"}",{}]}})",
      R"({"id":"1","group_id":"r","role":"a","content":"c","created_at":"t","meta":"s\"}"})",
      R"({"id":"1","group_id":"r","role":"a","content":"c","created_at":"t","meta":-1.5e3})",
      R"({"id":"1","group_id":"r","role":"a","content":"😀 \ud83d\ude00","created_at":"t"})",
      R"({"id":"1","id":"2","group_id":"r","role":"a","content":"c","created_at":"t"})",
      R"({"id":"1","group_id":"r","role":"a","created_at":"t"})",
      R"({"id":1,"group_id":"r","role":"a","content":"c","created_at":"t"})",
      R"({"id":"1","group_id":"r","role":"a","content":"c","created_at":"t","other":[1]})",
      R"({"id":"1","group_id":"r","role":"a","content":"c","created_at":"t","meta":})",
      R"({"id":"1","group_id":"r","role":"a","content":"c","created_at":"t"} x)",
      R"(["1","r","a","","c","t"])",
      R"({"id":"1","group_id":"r","role":"a","content":"bad \q","created_at":"t"})",
      "{\"id\":\"1\",\"group_id\":\"r\",\"role\":\"a\",\"content\":\"\xff\",\"created_at\":\"t\"}",
  };
  for (const char* line : lines) {
    auto general = core::json::parse_strict(line);
    // Stays empty when either the strict parse or the record check refuses the line, so a quick
    // result for such a line fails the comparison.
    std::optional<GroupMessage> expected;
    if (general)
      if (auto m = GroupMessage::from_json(*general)) expected = *m;
    auto quick = groups::types::read_plain_message_line(line);
    // Declining a line is allowed and passes unchecked; only an answer that differs from the
    // general reader is a failure.
    if (quick) {
      EXPECT_EQ(quick, expected) << line;
    }
  }
  EXPECT_TRUE(groups::types::read_plain_message_line(lines[0]));
  EXPECT_TRUE(groups::types::read_plain_message_line(lines[2]));
  EXPECT_FALSE(groups::types::read_plain_message_line(lines[6]));
}

TEST(GroupMessageRecord, Silence) {
  EXPECT_TRUE(groups::types::is_silent(Json::parse(R"({"silent":true})")));
  // Only the boolean true in an object silences a post. The string "true" and the number 1 do not,
  // and meta that is no object simply reads as not silent.
  for (const char* meta : {R"({"silent":"true"})", R"({"silent":1})", R"({"silent":false})", "null", "[true]"})
    EXPECT_FALSE(groups::types::is_silent(Json::parse(meta))) << meta;
}

}  // namespace
