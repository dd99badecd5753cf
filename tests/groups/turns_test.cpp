// Members' rounds on real room files with the fake provider answering each member on a model
// of its own: turn order, who skips, what is posted and announced, automatic output through
// the recording connector, rounds of one room one after another and of two rooms side by
// side, the chain limit of staff-started rounds, and the turn holder.
#include "engine_fixture.hpp"

#include "groups/run/turns.hpp"

namespace {

using namespace engine_test;

class TurnsTest : public EngineTest {
 protected:
  // Authors of the staff messages answering `id`, in transcript order.
  std::vector<std::string> answered(const std::string& room, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& m : transcript(room))
      if (m.meta.is_object() && m.meta.value("in_reply_to", "") == id) out.push_back(m.author);
    return out;
  }
};

TEST_F(TurnsTest, MembersRunByPriorityAndPostTheirAnswers) {
  for (const char* n : {"a", "b", "c"}) member(n);
  save(room("r", {"a", "b", "c"}, {{"a", 5}, {"c", -1}}));
  Events ev(*app_, "group:r");
  script("c", says("  from c  "));
  const GroupMessage m = post("r", "admin", "boss", "Plan the week");
  ASSERT_TRUE(settle());
  auto order = asked();
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(answered("r", m.id), (std::vector<std::string>{"c", "b", "a"}));

  const auto all = transcript("r");
  const GroupMessage& first = all.at(1);
  EXPECT_EQ(first.role, "staff");
  EXPECT_EQ(first.content, "from c");
  EXPECT_EQ(first.meta.dump(), Json({{"turn", true}, {"in_reply_to", m.id}, {"priority", -1}}).dump());
  // The agent gets the member prompt as its task.
  EXPECT_TRUE(prompts().at(0).ends_with(groups::run::member_prompt("Room r", "r", -1, false, "Plan the week")))
      << prompts().at(0);

  // The first round's events under the room key, then on the global bus with fewer members.
  std::vector<std::pair<std::string, Json>> turns;
  for (auto& e : ev.local("group.turn.")) turns.push_back(e);
  ASSERT_GE(turns.size(), 6u);
  EXPECT_EQ(turns[0].first, "group.turn.started");
  EXPECT_EQ(turns[0].second.dump(),
            Json({{"group_id", "r"}, {"staff", "c"}, {"priority", -1}, {"in_reply_to", m.id}}).dump());
  EXPECT_EQ(turns[1].first, "group.turn.completed");
  EXPECT_EQ(turns[1].second.dump(), Json({{"group_id", "r"}, {"staff", "c"}, {"priority", -1}, {"posted", true}}).dump());
  auto global = ev.global("group.turn.");
  ASSERT_GE(global.size(), 2u);
  EXPECT_EQ(global[0].second.dump(), Json({{"group_id", "r"}, {"staff", "c"}, {"priority", -1}}).dump());
  EXPECT_EQ(global[1].second.dump(), Json({{"group_id", "r"}, {"staff", "c"}}).dump());

  // Each member keeps one session in the room.
  auto sid = app_->sessions.with([](auto& s) { return s.session_for_key("group:r:c"); });
  ASSERT_TRUE(sid);
}

TEST_F(TurnsTest, TheAuthorOfAStaffMessageSkipsOnlyThatRound) {
  for (const char* n : {"a", "b", "c"}) member(n);
  save(room("r", {"a", "b", "c"}, {{"a", 5}, {"c", -1}}));
  const GroupMessage by_staff = post("r", "staff", "b", "done here");
  ASSERT_TRUE(settle());
  EXPECT_EQ(answered("r", by_staff.id), (std::vector<std::string>{"c", "a"}));
  const GroupMessage by_admin = post("r", "admin", "b", "and you?");
  ASSERT_TRUE(settle());
  EXPECT_EQ(answered("r", by_admin.id), (std::vector<std::string>{"c", "b", "a"}));
}

TEST_F(TurnsTest, FailuresAndBlankAnswers) {
  for (const char* n : {"a", "b", "c"}) member(n);
  member("off", false);
  save(room("r", {"off", "a", "b", "ghost", "c"}));
  Events ev(*app_, "group:r");
  script("a", FakeReply::text("").stream_error(Json{{"message", "boom  \n"}}));
  // b's answer never comes: its turn is interrupted before it wrote a word.
  script("b", FakeReply::text("").stall_after(0));
  script("c", says("fine"));
  const GroupMessage m = post("r", "admin", "boss", "go");
  ASSERT_TRUE(eventually([&] {
    auto who = asked();
    return std::find(who.begin(), who.end(), "b") != who.end();
  }));
  auto sid = app_->sessions.with([](auto& s) { return s.session_for_key("group:r:b"); });
  ASSERT_TRUE(sid);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(st_.aborts->mu);
    auto it = st_.aborts->flags.find(*sid);
    if (it == st_.aborts->flags.end() || !it->second) return false;
    it->second->store(true);
    return true;
  }));
  ASSERT_TRUE(settle());
  // The disabled member and the one without a staff record take no turn.
  EXPECT_EQ(answered("r", m.id), (std::vector<std::string>{"a", "c"}));
  const auto all = transcript("r");
  EXPECT_EQ(all.at(1).content, "Error: boom");
  EXPECT_EQ(all.at(1).meta.dump(),
            Json({{"turn", true}, {"in_reply_to", m.id}, {"priority", 0}, {"run_error", true}}).dump());
  std::map<std::string, bool> posted;
  for (auto& [type, p] : ev.local("group.turn.completed"))
    if (!posted.contains(p["staff"].get<std::string>())) posted[p["staff"]] = p["posted"].get<bool>();
  EXPECT_EQ(posted, (std::map<std::string, bool>{{"a", true}, {"b", false}, {"c", true}}));
  for (auto& [type, p] : ev.local("group.turn.")) EXPECT_NE(p["staff"], "off");
}

TEST_F(TurnsTest, AllMembersDisabledStillSweeps) {
  member("x", false);
  save(room("r", {"x"}));
  // A big room session of the disabled member: only the post-round sweep can compact it.
  app_->sessions.with([](stores::sessions::SessionStore& s) {
    s.create_session_with_id("group:r:x", "", "");
    s.add_message("group:r:x", "user", std::string(80000, 'q'), {});
    s.add_message("group:r:x", "assistant", std::string(80000, 'a'), {});
    s.add_message("group:r:x", "user", "and?", {});
    s.add_message("group:r:x", "assistant", "so.", {});
  });
  Events ev(*app_, "group:r");
  post("r", "admin", "boss", "anyone?");
  ASSERT_TRUE(eventually([&] { return !ev.local("group.compacted").empty(); }));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(ev.local("group.turn.").empty());
  EXPECT_EQ(transcript("r").size(), 2u);  // the post and the compaction note
}

TEST_F(TurnsTest, AutoOutputDeliversTheLastAnswerOfAChannelRound) {
  for (const char* n : {"a", "b", "c"}) member(n);
  auto rec = connect_channels();
  Group g = room("r", {"a", "b", "c"});
  g.auto_output = true;
  g.interactions = {{"off", "channel", "", Json{{"channel", "x"}, {"to", "y"}}, false},
                    {"reply", "channel", "Reply", Json{{"channel", "${from_channel}"}, {"to", "${peer}"}}, true}};
  save(g);
  script("a", says("draft"));
  script("b", says("final answer"));
  script("c", FakeReply::text("").stream_error(Json{{"message", "c is down"}}));  // keeps b's answer
  post("r", "channel", "Bob", "Where is my order?", Json{{"channel", "tg"}, {"peer", "42"}});
  ASSERT_TRUE(settle());
  auto sent = rec->deliveries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].channel, "tg");
  EXPECT_EQ(sent[0].peer, "42");
  EXPECT_EQ(sent[0].text, "final answer");
  EXPECT_NE(prompts().at(0).find("AUTO-OUTPUT is ON"), std::string::npos);
  // The account of the delivery is a silent note.
  bool note = false;
  for (const auto& m : transcript("r"))
    if (m.content == "📤 Reply — sent to 42") note = groups::types::is_silent(m.meta);
  EXPECT_TRUE(note);

  post("r", "admin", "boss", "anything else?");
  ASSERT_TRUE(settle());
  EXPECT_EQ(rec->deliveries().size(), 1u);
}

TEST_F(TurnsTest, ARoundKeepsItsSnapshotWhileItWaits) {
  member("a");
  auto rec = connect_channels();
  Group g = room("r", {"a"});
  g.auto_output = true;
  g.interactions = {{"reply", "channel", "", Json{{"channel", "tg"}, {"to", "${peer}"}}, true}};
  save(g);
  script("a", says("first"), "hold");
  script("a", says("second"));
  post("r", "admin", "boss", "one");
  ASSERT_TRUE(wait_asked(1));
  post("r", "channel", "Bob", "two", Json{{"peer", "42"}});
  g.auto_output = false;  // switched off while the second round waits for the lock
  save(g);
  open_gate("hold");
  ASSERT_TRUE(settle());
  auto sent = rec->deliveries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "second");
  EXPECT_NE(prompts().at(1).find("AUTO-OUTPUT is ON"), std::string::npos);
}

TEST_F(TurnsTest, RoundsOfOneRoomTakeTurnsAndRoomsRunSideBySide) {
  member("a");
  save(room("r1", {"a"}));
  save(room("r2", {"a"}));
  script("a", says("r1 first"), "g1");
  script("a", says("other room"), "g2");
  post("r1", "admin", "boss", "one");
  ASSERT_TRUE(wait_asked(1));
  post("r2", "admin", "boss", "two");
  // The second room's round runs while the first room's holds its lock.
  ASSERT_TRUE(wait_asked(2));
  EXPECT_EQ(max_overall(), 2);
  open_gate("g2");
  open_gate("g1");
  ASSERT_TRUE(settle());

  script("a", says("held"), "g3");
  post("r1", "admin", "boss", "three");
  ASSERT_TRUE(eventually([&] { return max_in_room("r1") == 1 && asked().size() == 3; }));
  post("r1", "admin", "boss", "four");
  // Its round waits for the lock: no turn reaches the fake while the third's is held.
  EXPECT_FALSE(eventually([&] { return asked().size() > 3; }, std::chrono::milliseconds(300)));
  open_gate("g3");
  ASSERT_TRUE(settle());
  EXPECT_EQ(max_in_room("r1"), 1);
  // The fourth message's turn started only after the third's had ended.
  auto p = prompts();
  EXPECT_TRUE(p.back().ends_with("\nfour"));
}

TEST_F(TurnsTest, StaffStartedRoundsStopAfterTwo) {
  member("a");
  member("b");
  save(room("r", {"a", "b"}));
  post("r", "admin", "boss", "talk among yourselves");
  ASSERT_TRUE(settle());
  // The outside round (a, b), then one round for each of its answers: b alone, a alone.
  EXPECT_EQ(asked(), (std::vector<std::string>{"a", "b", "b", "a"}));
  // A trigger resets the count: the chain starts over.
  post("r", "trigger", "trigger", "tick");
  ASSERT_TRUE(settle());
  EXPECT_EQ(asked().size(), 8u);
}

TEST_F(TurnsTest, TheHolderIsNamedOnlyDuringTheTurn) {
  member("a");
  save(room("r", {"a"}));
  script("a", says("answer"), "hold");
  EXPECT_FALSE(store_->turn_holder("r"));
  post("r", "admin", "boss", "hello");
  ASSERT_TRUE(wait_asked(1));
  EXPECT_EQ(store_->turn_holder("r"), "a");
  EXPECT_TRUE(store_->turn_lock("r")->held());
  open_gate("hold");
  ASSERT_TRUE(settle());
  EXPECT_FALSE(store_->turn_holder("r"));
  EXPECT_FALSE(store_->turn_lock("r")->held());
}

TEST(MemberPrompt, MatchesTheRoomPreambleWithoutAskingForSecrets) {
  const std::string p = groups::run::member_prompt("Ops", "ops", 3, false, "line one\nline two");
  EXPECT_EQ(p,
            "[You are a member of the group \"Ops\" (group id: ops). Your turn priority is 3 (lower runs earlier; "
            "logger is 100 last). Wait for your turn — the group lock ensures turn-based chat. This room keeps shared "
            "group notes — use group_notes(operation='list'/'get') to read them and "
            "group_notes(operation='write'/'update'/'delete'/'pin') to maintain them. The notes are the group's "
            "shared memory: store important info (decisions, facts) there so the whole group can use it. The room "
            "also keeps a task board and a calendar: use group_tasks(operation='list'/'create'/'update'/'done') to "
            "track work items, and group_events(operation='list'/'add') to keep the timetable. Use "
            "office(operation='today') for a cross-room view of today's events and tasks, and "
            "office(operation='archive') to file documents into the workspace archive.]\nline one\nline two");
  EXPECT_EQ(p.find("credentials"), std::string::npos);
  const std::string on = groups::run::member_prompt("Ops", "ops", 3, true, "x");
  EXPECT_EQ(on.size() - groups::run::member_prompt("Ops", "ops", 3, false, "x").size(), 423u);
  EXPECT_NE(on.find("turn-based chat. AUTO-OUTPUT is ON for this room"), std::string::npos);
}

}  // namespace
