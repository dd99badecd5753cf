// Compaction of the members' room sessions: the measure, the threshold, the pre-turn check
// and the post-round sweep against real sessions, with the fake provider writing summaries.
#include "engine_fixture.hpp"

#include "groups/run/compaction.hpp"

namespace {

using namespace engine_test;
using Sessions = stores::sessions::SessionStore;

TEST(CompactionMeasure, CountsCharactersOfContentAndCompactParts) {
  models::Message plain;
  plain.content = "日本語 ok";  // 6 characters, 12 bytes
  models::Message with_part;
  with_part.parts = {Json{{"type", "text"}, {"text", "é"}}};  // {"type":"text","text":"é"}: 26
  EXPECT_EQ(groups::run::session_transcript_chars({}), 0u);
  EXPECT_EQ(groups::run::session_transcript_chars({plain}), 6u);
  EXPECT_EQ(groups::run::session_transcript_chars({with_part}), 26u);
  // The total is the plain sum, 6 + 26 = 32, with nothing added between messages.
  EXPECT_EQ(groups::run::session_transcript_chars({plain, with_part}), 32u);
}

// The results fit 2.8 characters per unit of the window, rounded down and capped at 160000: 50000
// gives 140000, 57142 gives 159997 (from 159997.6), and 57143 reaches the cap. A missing or zero
// window also gives the cap.
TEST(CompactionMeasure, ThresholdFollowsTheContextWindow) {
  EXPECT_EQ(groups::run::compaction_threshold(50000), 140000u);
  EXPECT_EQ(groups::run::compaction_threshold(57142), 159997u);
  EXPECT_EQ(groups::run::compaction_threshold(57143), 160000u);
  EXPECT_EQ(groups::run::compaction_threshold(200000), 160000u);
  EXPECT_EQ(groups::run::compaction_threshold(std::nullopt), 160000u);
  EXPECT_EQ(groups::run::compaction_threshold(0), 160000u);
}

TEST(CompactionMeasure, NoteNamesTheSummarisedCharacters) {
  EXPECT_EQ(groups::run::compaction_note("ana", Json{{"summary_chars", 1234}}),
            "🗜️ Context compacted for ana (1234 chars summarized)");
  // A count that is negative, a string, a fraction, absent or in a null result is shown as 0
  // instead of failing.
  for (const Json& odd : {Json{{"summary_chars", -3}}, Json{{"summary_chars", "12"}}, Json{{"summary_chars", 1.5}},
                          Json::object(), Json(nullptr)})
    EXPECT_EQ(groups::run::compaction_note("ana", odd), "🗜️ Context compacted for ana (0 chars summarized)")
        << odd.dump();
}

class CompactionTest : public EngineTest {
 protected:
  // A room session of `chars` characters whose older half can be summarised; bound to the
  // member's key under its own id when `bound`.
  std::string session(const std::string& key, size_t chars, bool bound = false) {
    return app_->sessions.with([&](Sessions& s) {
      // Covers both ways a key leads to a session: the key is itself the session's id, or it is
      // bound to a session whose id the store chose.
      const std::string sid = bound ? s.create_session("other", "", "").id : s.create_session_with_id(key, "", "").id;
      if (bound) s.bind_key(key, sid);
      // The three one-letter messages below make up the rest, so 160000 becomes 159997 + 3.
      // `chars` must be at least 3, since the unsigned subtraction would wrap around.
      s.add_message(sid, "user", std::string(chars - 3, 'q'), {});
      s.add_message(sid, "assistant", "a", {});
      s.add_message(sid, "user", "b", {});
      s.add_message(sid, "assistant", "c", {});
      return sid;
    });
  }
  staff::Staff record(const std::string& name) {
    member(name);
    // The outer result tells whether there was a store, the inner one whether the name was found.
    // Both are dereferenced unchecked, which relies on member() having just created the record.
    return **staff::run::with_store(*app_, [&](staff::StaffStore& s) { return s.get(name); });
  }
  std::vector<std::string> notes(const std::string& room) {
    std::vector<std::string> out;
    for (const auto& m : transcript(room)) out.push_back(m.content);
    return out;
  }
};

// The limit is inclusive: a, one character below it, causes no request, while b, exactly on it, is
// summarised. b's session is reached through a bound key, so the lookup by key is covered too.
TEST_F(CompactionTest, PreTurnCheckCompactsAtTheThreshold) {
  save(room("r", {"a", "b"}));
  const staff::Staff a = record("a"), b = record("b");
  session("group:r:a", 159999);
  session("group:r:b", 160000, /*bound=*/true);
  // Subscribed before the checks run, so that the event is sent while both receivers are
  // listening.
  Events ev(*app_, "group:r");
  testing::internal::CaptureStderr();
  groups::run::compact_member_if_full(st_, "r", "a", a);
  EXPECT_EQ(fake_.request_count(), 0u);
  groups::run::compact_member_if_full(st_, "r", "b", b);
  groups::run::compact_member_if_full(st_, "r", "nobody", b);  // no session: nothing
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Still one after the call for "nobody", so the single request was b's summary.
  EXPECT_EQ(fake_.request_count(), 1u);
  auto n = notes("r");
  ASSERT_EQ(n.size(), 1u);
  EXPECT_TRUE(n[0].starts_with("🗜️ Context compacted for b (")) << n[0];
  EXPECT_EQ(transcript("r")[0].meta.dump(), Json({{"compaction", true}, {"staff", "b"}, {"silent", true}}).dump());
  const Json props = {{"group_id", "r"}, {"staff", "b"}, {"auto", true}};
  // The room's own key and the global broadcast each get the event once, with equal properties.
  ASSERT_EQ(ev.local("group.compacted").size(), 1u);
  EXPECT_EQ(ev.local("group.compacted")[0].second.dump(), props.dump());
  ASSERT_EQ(ev.global("group.compacted").size(), 1u);
  EXPECT_EQ(ev.global("group.compacted")[0].second.dump(), props.dump());
}

TEST_F(CompactionTest, BusySessionIsSkippedBeforeATurnAndLoggedBySweep) {
  save(room("r", {"a"}));
  const staff::Staff a = record("a");
  // At 170000 the session is well over the limit, so only its "working" state can stop the
  // compaction.
  const std::string sid = session("group:r:a", 170000);
  app_->sessions.with([&](Sessions& s) { s.update_session(sid, {{"state", "working"}}); });
  testing::internal::CaptureStderr();
  groups::run::compact_member_if_full(st_, "r", "a", a);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  // The same busy session that the pre-turn check passed over in silence is logged here with its
  // 409. "nobody" has no session and leaves no trace in the log.
  groups::run::maybe_compact_member_sessions({"a", "nobody"}, "r", st_);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[groups] compaction failed for group:r:a: 409"), std::string::npos) << err;
  EXPECT_NE(err.find("Session is busy"), std::string::npos) << err;
  EXPECT_EQ(err.find("nobody"), std::string::npos);
  EXPECT_TRUE(notes("r").empty());
}

TEST_F(CompactionTest, FailedPreTurnCompactionIsLoggedAndLeavesNoNote) {
  save(room("r", {"a"}));
  const staff::Staff a = record("a");
  // Only one message: nothing older than the last question to summarise.
  app_->sessions.with([&](Sessions& s) {
    s.create_session_with_id("group:r:a", "", "");
    s.add_message("group:r:a", "user", std::string(170000, 'q'), {});
  });
  testing::internal::CaptureStderr();
  // The refusal does not reach the caller: it ends as a log line with the 400, and the room gets
  // no note.
  groups::run::compact_member_if_full(st_, "r", "a", a);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[groups] auto-compact skipped for group:r:a: 400"), std::string::npos) << err;
  EXPECT_NE(err.find("Nothing to compact yet"), std::string::npos) << err;
  EXPECT_TRUE(notes("r").empty());
}

TEST_F(CompactionTest, SweepWaitsForTheRoomsTurnLock) {
  save(room("r", {"a"}));
  record("a");
  session("group:r:a", 160000);
  auto lock = store_->turn_lock("r");
  // Taken before the sweep is spawned; otherwise the sweep could get the lock first and send its
  // request at once.
  lock->lock();
  groups::run::spawn_task([st = st_] { groups::run::maybe_compact_member_sessions({"a"}, "r", st); });
  // Waits out the whole limit, because a request that never comes can only be shown by time
  // passing. The session is at the threshold, so the held lock is what keeps the sweep back.
  EXPECT_FALSE(eventually([&] { return fake_.request_count() > 0; }, std::chrono::milliseconds(200)));
  lock->unlock();
  // The sweep runs as a background task, so its request and note can be counted only once that
  // task has finished.
  ASSERT_TRUE(settle());
  EXPECT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(notes("r").size(), 1u);
}

}  // namespace
