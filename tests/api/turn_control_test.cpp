// Abort of a running turn, the queued-message endpoints, to-do clearing and rollback.
#include <filesystem>
#include <fstream>

#include "questions/pending_questions.hpp"
#include "session_fixture.hpp"

namespace session_tests {
namespace {

namespace fs = std::filesystem;

// Event type and data of a session frame (the id line dropped).
std::string type_of(const std::optional<std::string>& frame) {
  if (!frame) return "<none>";
  auto p = frame->find("\nevent: ");
  if (p == std::string::npos) return *frame;
  return frame->substr(p + 8, frame->find('\n', p + 1) - p - 8);
}
Json data_of(const std::optional<std::string>& frame) {
  if (!frame || frame->rfind("data: ", 0) != 0) return nullptr;
  return Json::parse(frame->substr(6, frame->find('\n') - 6));
}

class TurnControlTest : public SessionApiTest {
 protected:
  // A session with a user message, an assistant message, and three queued user messages.
  void SetUp() override {
    SessionApiTest::SetUp();
    sid_ = make_session();
    first_ = add_message(sid_, "user", "first");
    asst_ = add_message(sid_, "assistant", "answer");
    for (int i = 0; i < 3; ++i) {
      std::string id = add_message(sid_, "user", "queued " + std::to_string(i));
      app_->sessions.with([&](stores::sessions::SessionStore& s) {
        s.update_message(sid_, id, {{"queued", Json(true)}});
        models::QueuedSend q;
        q.message_id = id;
        q.text = "queued " + std::to_string(i);
        s.queue_message(sid_, q);
      });
      queued_.push_back(id);
    }
  }
  std::vector<std::string> queue() {
    // The queue as the turn runner takes it: pop everything and put it back.
    return app_->sessions.with([&](stores::sessions::SessionStore& s) {
      std::vector<models::QueuedSend> all;
      while (auto q = s.pop_queued(sid_)) all.push_back(*q);
      std::vector<std::string> ids;
      for (auto& q : all) {
        ids.push_back(q.message_id);
        s.queue_message(sid_, q);
      }
      return ids;
    });
  }
  std::vector<std::string> history() {
    std::vector<std::string> ids;
    for (const auto& m : app_->sessions.with([&](stores::sessions::SessionStore& s) { return s.get_messages(sid_); }))
      ids.push_back(m.id);
    return ids;
  }
  Json file() {
    std::ifstream in(dir() / "activity" / "sessions" / (sid_ + ".json"));
    return Json::parse(in);
  }
  std::string pfx() const { return "/api/sessions/" + sid_; }

  std::string sid_, first_, asst_;
  std::vector<std::string> queued_;
};

TEST_F(TurnControlTest, AbortStopsTheRunningTurnAndDismissesItsQuestion) {
  // Nothing running: still 200, nothing emitted.
  auto events = open_events(pfx() + "/events");
  ASSERT_EQ(events->next(), "event: __heartbeat\n\n");
  EXPECT_EQ(post(pfx() + "/abort", Json::object()).body, R"({"ok":true,"cancelled_subagents":0})");
  EXPECT_EQ(events->next(100), std::nullopt);

  // A question of another session, which the abort leaves waiting.
  const std::string other = make_session();
  const std::string other_msg = add_message(other, "assistant", "");
  std::optional<core::Result<questions::Answer>> other_asked;
  std::thread other_asker(
      [&] { other_asked = st_.questions->ask(app_, other, other_msg, "Keep?", {"Allow", "Deny"}, "guard"); });
  for (int i = 0; i < 5000 && st_.questions->pending_for_session(other).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  RunningTurnDouble turn(st_, sid_);
  std::optional<core::Result<questions::Answer>> asked;
  std::thread asker([&] { asked = st_.questions->ask(app_, sid_, asst_, "Proceed?", {"yes", "no"}, "ask"); });
  EXPECT_EQ(type_of(events->next()), "message.part");
  EXPECT_EQ(type_of(events->next()), "question.asked");

  EXPECT_EQ(post(pfx() + "/abort", Json::object()).body, R"({"ok":true,"cancelled_subagents":0})");
  EXPECT_TRUE(turn.wait_stopped());
  asker.join();
  ASSERT_TRUE(asked);
  EXPECT_FALSE(asked->ok());
  // The question part reads dismissed; no question.rejected is sent for it.
  auto f = events->next();
  EXPECT_EQ(type_of(f), "message.part");
  EXPECT_EQ(data_of(f)["part"]["answer"], "Dismissed");
  EXPECT_EQ(data_of(f)["part"]["state"], "answered");
  EXPECT_EQ(events->next(100), std::nullopt);
  EXPECT_EQ(get(pfx()).json["session"]["state"], "idle");

  ASSERT_EQ(st_.questions->pending_for_session(other).size(), 1u);
  auto other_parts = app_->sessions.with([&](auto& s) { return s.get_message(other, other_msg)->parts; });
  EXPECT_EQ(other_parts.at(0)["state"], "waiting");
  EXPECT_FALSE(other_asked.has_value());
  EXPECT_TRUE(st_.questions->reply(*app_, st_.questions->pending_for_session(other).at(0), {"Allow"}));
  other_asker.join();
  ASSERT_TRUE(other_asked && other_asked->ok());
  EXPECT_EQ((*other_asked)->answers, std::vector<std::string>{"Allow"});
}

TEST_F(TurnControlTest, QueuedMessages) {
  auto events = open_events(pfx() + "/events");
  ASSERT_EQ(events->next(), "event: __heartbeat\n\n");

  // Send-now of the second makes it first and interrupts the running turn.
  {
    RunningTurnDouble turn(st_, sid_);
    EXPECT_EQ(post(pfx() + "/messages/" + queued_[1] + "/send-now", Json::object()).body,
              R"({"ok":true,"promoted":true})");
    EXPECT_TRUE(turn.wait_stopped());
  }
  EXPECT_EQ(queue(), (std::vector<std::string>{queued_[1], queued_[0], queued_[2]}));
  auto f = events->next();
  EXPECT_EQ(type_of(f), "message.updated");
  EXPECT_EQ(data_of(f)["message_id"], queued_[1]);
  EXPECT_EQ(data_of(f)["message"]["content"], "queued 1");

  // Send-now of a message that is not queued: false, nothing emitted, the flag still raised.
  {
    RunningTurnDouble turn(st_, sid_);
    EXPECT_EQ(post(pfx() + "/messages/" + first_ + "/send-now", Json::object()).body,
              R"({"ok":true,"promoted":false})");
    EXPECT_TRUE(turn.wait_stopped());
  }
  EXPECT_EQ(events->next(100), std::nullopt);

  // Cancel removes the queued send and its history entry; an unknown id changes nothing.
  EXPECT_EQ(post(pfx() + "/messages/" + queued_[0] + "/cancel", Json::object()).body,
            R"({"ok":true,"cancelled":true})");
  EXPECT_EQ(queue(), (std::vector<std::string>{queued_[1], queued_[2]}));
  EXPECT_EQ(get(pfx()).json["session"]["message_count"], 4);
  f = events->next();
  EXPECT_EQ(type_of(f), "message.removed");
  EXPECT_EQ(data_of(f), Json({{"message_id", queued_[0]}}));
  EXPECT_EQ(post(pfx() + "/messages/nope/cancel", Json::object()).body, R"({"ok":true,"cancelled":false})");
  EXPECT_EQ(events->next(100), std::nullopt);

  // Force-push of the last drops every other queued message.
  std::string extra = add_message(sid_, "user", "queued 3");
  app_->sessions.with([&](stores::sessions::SessionStore& s) {
    models::QueuedSend q;
    q.message_id = extra;
    s.queue_message(sid_, q);
  });
  {
    RunningTurnDouble turn(st_, sid_);
    EXPECT_EQ(post(pfx() + "/messages/" + extra + "/force-push", Json::object()).body,
              R"({"ok":true,"dropped":2})");
    EXPECT_TRUE(turn.wait_stopped());
  }
  EXPECT_EQ(queue(), (std::vector<std::string>{extra}));
  EXPECT_EQ(history(), (std::vector<std::string>{first_, asst_, extra}));
  EXPECT_EQ(data_of(events->next())["message_id"], queued_[1]);
  EXPECT_EQ(data_of(events->next())["message_id"], queued_[2]);
  f = events->next();
  EXPECT_EQ(type_of(f), "message.updated");
  EXPECT_EQ(data_of(f)["message_id"], extra);
  // The file on disk matches.
  Json on_disk = file();
  EXPECT_EQ(on_disk["messages"].size(), 3u);

  // Force-push of a message that is not queued drops nothing but still announces it.
  EXPECT_EQ(post(pfx() + "/messages/" + first_ + "/force-push", Json::object()).body,
            R"({"ok":true,"dropped":0})");
  EXPECT_EQ(type_of(events->next()), "message.updated");

  // Clearing the to-dos always emits an empty list.
  app_->sessions.with([&](stores::sessions::SessionStore& s) { s.update_todos(sid_, {models::Todo{"x"}}); });
  EXPECT_EQ(post(pfx() + "/todos/clear", Json::object()).body, R"({"ok":true})");
  EXPECT_EQ(get(pfx()).json["todos"], Json::array());
  f = events->next();
  EXPECT_EQ(type_of(f), "todo.updated");
  EXPECT_EQ(data_of(f), Json({{"todos", Json::array()}}));
}

TEST_F(TurnControlTest, RollbackOfTheLastTurnOnDisk) {
  const std::string second = add_message(sid_, "user", "second");
  const std::string reply = add_message(sid_, "assistant", "second answer");
  app_->sessions.with([&](stores::sessions::SessionStore& s) { s.update_todos(sid_, {models::Todo{"keep"}}); });
  auto events = open_events(pfx() + "/events");
  ASSERT_EQ(events->next(), "event: __heartbeat\n\n");

  RunningTurnDouble turn(st_, sid_);
  std::thread asker([&] { (void)st_.questions->ask(app_, sid_, reply, "More?", {}, "ask"); });
  EXPECT_EQ(type_of(events->next()), "message.part");
  EXPECT_EQ(type_of(events->next()), "question.asked");
  const std::string request_id = st_.questions->pending_for_session(sid_).at(0);

  // Roll back the newest user message: it, its answer, and the queued messages after it go.
  auto r = post(pfx() + "/rollback", Json{{"message_id", queued_[0]}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(turn.wait_stopped());
  asker.join();
  ASSERT_EQ(r.json["removed"].size(), 5u);
  EXPECT_EQ(r.json["removed"][0]["id"], queued_[0]);
  EXPECT_EQ(r.json["removed"][4]["id"], reply);
  EXPECT_EQ(history(), (std::vector<std::string>{first_, asst_}));
  // The rolled-back queued messages will not be started afterwards.
  EXPECT_EQ(queue(), std::vector<std::string>{});
  {
    std::lock_guard g(st_.aborts->mu);
    EXPECT_EQ(st_.aborts->flags.count(sid_), 0u);
  }

  Json on_disk = file();
  EXPECT_EQ(on_disk["messages"].size(), 2u);
  EXPECT_EQ(on_disk["messages"][1]["id"], asst_);
  EXPECT_EQ(on_disk["session"]["state"], "idle");
  EXPECT_EQ(on_disk["session"]["message_count"], 2);
  EXPECT_EQ(on_disk["todos"][0]["content"], "keep");

  // The dismissed question's part, then the rollback and the updated record.
  std::vector<std::string> types;
  for (int i = 0; i < 3; ++i) types.push_back(type_of(events->next()));
  EXPECT_EQ(types, (std::vector<std::string>{"message.part", "session.rolledback", "session.updated"}));
  EXPECT_EQ(post(pfx() + "/questions/" + request_id + "/reply", Json{{"answers", {"x"}}}).status, 404);

  // An id the session does not hold: nothing removed, still idle; an unknown session: 404.
  EXPECT_EQ(post(pfx() + "/rollback", Json{{"message_id", "nope"}}).body, R"({"ok":true,"removed":[]})");
  EXPECT_EQ(post("/api/sessions/nope/rollback", Json{{"message_id", "x"}}).body, R"({"error":"Session not found"})");
  EXPECT_EQ(post(pfx() + "/rollback", Json::object()).status, 422);

  // Rolling back to the first message empties the session.
  r = post(pfx() + "/rollback", Json{{"message_id", first_}});
  EXPECT_EQ(r.json["removed"].size(), 2u);
  EXPECT_EQ(get(pfx()).json["session"]["message_count"], 0);
}

}  // namespace
}  // namespace session_tests
