// Firing a trigger by its table of cases: the variables object, the default and rendered
// texts, the briefing's header and digest, the meta, and the order of the refusals.
#include "engine_fixture.hpp"

#include "groups/run/fire.hpp"

namespace {

using namespace engine_test;
using groups::types::GroupTrigger;

class FireTest : public EngineTest {
 protected:
  // Each call saves room "r" anew with t as its sole trigger and then fires it by id, so cases do
  // not see each other's triggers. A refused firing comes back as the Result's error.
  core::Result<GroupMessage> fire(const GroupTrigger& t, Json input = Json::object(), bool room_enabled = true) {
    Group g = room("r", {});
    g.triggers = {t};
    g.enabled = room_enabled;
    save(g);
    return groups::run::fire_trigger(st_, "r", t.id, std::move(input));
  }
};

TEST_F(FireTest, TextsAndVariables) {
  struct Case {
    const char* name;
    GroupTrigger trigger;
    Json input;
    std::string text;
  };
  // Variables come from the config, then the input, then the firing itself, later ones winning: x
  // is 1 from the config and 2 once the input sets it. An unknown name renders as nothing. A
  // template that is not text falls back to the default sentence, while one of spaces is kept for
  // a custom trigger. An array input adds no names, so "${0}${trigger}" gives just "L".
  const std::vector<Case> cases = {
      {"null config", {"t", "interval", "Daily", nullptr, true}, Json{{"who", "Ana"}}, "⚡ Trigger Daily fired"},
      {"empty label", {"t", "interval", "", Json::object(), true}, Json::object(), "⚡ Trigger  fired"},
      {"input fills", {"t", "schedule", "L", Json{{"template", "Hello ${who}"}}, true}, Json{{"who", "Ana"}},
       "Hello Ana"},
      {"missing name", {"t", "schedule", "L", Json{{"template", "Hello ${who}"}}, true}, Json::object(), "Hello "},
      {"config var", {"t", "folder", "L", Json{{"template", "${group}: ${x}"}, {"x", 1}}, true}, Json::object(),
       "Room r: 1"},
      {"input wins", {"t", "folder", "L", Json{{"template", "${group}: ${x}"}, {"x", 1}}, true}, Json{{"x", 2}},
       "Room r: 2"},
      {"spaces only", {"t", "custom", "L", Json{{"template", "   "}}, true}, Json::object(), "   "},
      {"template not text", {"t", "interval", "L", Json{{"template", 5}}, true}, Json::object(),
       "⚡ Trigger L fired"},
      {"array input", {"t", "interval", "L", Json{{"template", "${0}${trigger}"}}, true}, Json::array({"x"}), "L"},
  };
  for (const auto& c : cases) {
    auto m = fire(c.trigger, c.input);
    // The checks below dereference m, so a refusal has to stop the test here.
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().message;
    EXPECT_EQ(m->content, c.text) << c.name;
    EXPECT_EQ(m->role, "trigger");
    EXPECT_EQ(m->author, "trigger");
    // A firing is not silent, which is what lets the room's members answer it.
    EXPECT_FALSE(groups::types::is_silent(m->meta));
  }
}

TEST_F(FireTest, MetaKeepsConfigThenInputThenTheThreeFixedMembers) {
  // The input tries to set "time" and "group", two names that the firing sets itself.
  auto m = fire({"t", "schedule", "Morning", Json{{"cron", "0 8 * * *"}, {"template", "${time}"}}, true},
                Json{{"time", "mine"}, {"extra", 1}, {"group", "x"}});
  ASSERT_TRUE(m.ok()) << m.error().message;
  ASSERT_TRUE(m->meta.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, _] : m->meta.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"trigger_id", "trigger_kind", "vars"}));
  EXPECT_EQ(m->meta["trigger_kind"], "schedule");
  const Json& vars = m->meta["vars"];
  keys.clear();
  for (const auto& [k, _] : vars.items()) keys.push_back(k);
  // A replaced member keeps its first position: "time" stands before "extra" because the input
  // brought it first, though its value is the firing's. "trigger" was in neither source and so
  // comes last.
  EXPECT_EQ(keys, (std::vector<std::string>{"cron", "template", "time", "extra", "group", "trigger"}));
  EXPECT_EQ(vars["group"], "Room r");
  EXPECT_EQ(vars["trigger"], "Morning");
  EXPECT_NE(vars["time"], "mine");
  // The template is just "${time}", so this shows that the text and the stored variables share one
  // value and the clock is not read twice with different results.
  EXPECT_EQ(m->content, vars["time"].get<std::string>());

  auto plain = fire({"t", "interval", "L", nullptr, true}, Json{{"x", 1}});
  ASSERT_TRUE(plain.ok());
  // With a null config the stored vars are null too, even though the input held x.
  EXPECT_TRUE(plain->meta["vars"].is_null());
}

TEST_F(FireTest, BriefingHeaderAndDigest) {
  // The task sits in another room, so finding it in the digest shows that a briefing in "r" also
  // reports on other rooms.
  Group other = room("o", {});
  other.title = "Other";
  save(other);
  {
    // The store's lock is held around the save and released at the end of this block, before
    // anything fires.
    std::lock_guard g(*store_->lock());
    tools::OfficeTask t;
    t.id = "t1";
    t.group_id = "o";
    t.title = "Call the bank";
    ASSERT_TRUE(store_->save_task("o", t).ok());
  }
  // For a briefing a blank template counts as none and the standard header is used, unlike the
  // "spaces only" custom trigger above, whose spaces are posted.
  auto plain = fire({"b", "briefing", "B", Json{{"template", "  \n "}}, true});
  ASSERT_TRUE(plain.ok());
  const std::string digest = store_->compose_digest("Room r");
  EXPECT_NE(digest.find("Call the bank"), std::string::npos);
  EXPECT_EQ(plain->content, "☀️ Morning briefing — Room r:\n" + digest);
  // A custom header is trimmed before the digest is put under it: "  Hi ${group}  " becomes "Hi
  // Room r", a line feed, then the digest.
  auto custom = fire({"b", "briefing", "B", Json{{"template", "  Hi ${group}  "}}, true});
  ASSERT_TRUE(custom.ok());
  EXPECT_EQ(custom->content, "Hi Room r\n" + digest);
}

TEST_F(FireTest, RefusalsInOrder) {
  EXPECT_EQ(groups::run::fire_trigger(st_, "nope", "t", Json::object()).error().message, "group 'nope' not found");
  // This firing succeeds and leaves room "r" saved with trigger "t", so that the next call gets
  // past the room check and fails on the unknown trigger "u".
  auto missing = fire({"t", "interval", "L", nullptr, true});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(groups::run::fire_trigger(st_, "r", "u", Json::object()).error().message, "trigger 'u' not found");
  // Trigger and room are both off here, and the trigger's refusal is the one reported. The room's
  // own refusal shows below, where the trigger is on.
  EXPECT_EQ(fire({"t", "interval", "L", nullptr, false}, {}, false).error().message, "trigger is disabled");
  const size_t before = transcript("r").size();
  EXPECT_EQ(fire({"t", "interval", "L", nullptr, true}, {}, false).error().message, "group 'r' is disabled");
  // A refusal adds no message to the room.
  EXPECT_EQ(transcript("r").size(), before);

  // Two triggers with one id: the first fires.
  Group g = room("r", {});
  g.triggers = {{"t", "interval", "first", nullptr, true}, {"t", "interval", "second", nullptr, true}};
  save(g);
  EXPECT_EQ(groups::run::fire_trigger(st_, "r", "t", Json::object())->content, "⚡ Trigger first fired");
}

TEST_F(FireTest, AFiringCallsTheMembers) {
  member("a");
  Group g = room("r", {"a"});
  g.triggers = {{"t", "interval", "L", nullptr, true}};
  save(g);
  ASSERT_TRUE(groups::run::fire_trigger(st_, "r", "t", Json::object()).ok());
  ASSERT_TRUE(settle());
  EXPECT_EQ(asked(), (std::vector<std::string>{"a"}));
  // The member's prompt ends with the trigger's text on a line of its own.
  EXPECT_TRUE(prompts().at(0).ends_with("\n⚡ Trigger L fired"));
}

}  // namespace
