// Replies to and rejections of an agent's question over HTTP, with a real asker waiting.
#include "questions/pending_questions.hpp"
#include "session_fixture.hpp"

namespace session_tests {
namespace {

using namespace std::chrono_literals;

class QuestionsTest : public SessionApiTest {
 protected:
  void SetUp() override {
    SessionApiTest::SetUp();
    sid_ = make_session();
    msg_ = add_message(sid_, "assistant", "");
  }
  // Starts an asker on its own thread and returns the request id once it waits.
  std::string ask(const std::string& kind) {
    const size_t before = st_.questions->pending_for_session(sid_).size();
    asked_ = false;
    asker_ = std::thread([this, kind] {
      result_ = st_.questions->ask(app_, sid_, msg_, "Which?", {"a", "b"}, kind);
      asked_ = true;
    });
    for (int i = 0; i < 5000 && st_.questions->pending_for_session(sid_).size() == before; ++i)
      std::this_thread::sleep_for(1ms);
    return st_.questions->pending_for_session(sid_).at(0);
  }
  Json stored_part() {
    auto m = app_->sessions.with([&](stores::sessions::SessionStore& s) { return s.get_message(sid_, msg_); });
    return m && !m->parts.empty() ? m->parts.back() : Json();
  }
  void TearDown() override {
    if (asker_.joinable()) asker_.join();
    SessionApiTest::TearDown();
  }

  std::string sid_, msg_;
  std::thread asker_;
  std::optional<core::Result<questions::Answer>> result_;
  std::atomic<bool> asked_{false};
};

TEST_F(QuestionsTest, ReplyReachesTheAskerAndRewritesThePart) {
  auto global = open_events("/api/events");
  ASSERT_EQ(global->next(), "event: __heartbeat\n\n");
  const std::string id = ask("ask");
  EXPECT_EQ(stored_part()["state"], "waiting");
  EXPECT_EQ(stored_part()["options"], Json({"a", "b"}));
  EXPECT_NE(global->next()->find("event: question.asked"), std::string::npos);

  auto events = open_events("/api/sessions/" + sid_ + "/events");
  ASSERT_EQ(events->next(), "event: __heartbeat\n\n");
  // Under the path of another session: the question is found by its id alone.
  auto r = post("/api/sessions/elsewhere/questions/" + id + "/reply", Json{{"answers", {"a", "b c"}}});
  EXPECT_EQ(r.body, R"({"ok":true})");
  asker_.join();
  ASSERT_TRUE(result_ && result_->ok());
  EXPECT_EQ((*result_)->answers, (std::vector<std::string>{"a", "b c"}));

  Json part = stored_part();
  std::vector<std::string> keys;
  for (auto it = part.begin(); it != part.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "id", "question", "answer", "state", "kind", "agent", "tool"}));
  EXPECT_EQ(part["answer"], "a, b c");
  EXPECT_EQ(part["state"], "answered");
  EXPECT_EQ(part["agent"], "main");
  EXPECT_EQ(part["tool"], "ask_user");
  EXPECT_NE(events->next()->find("event: message.part"), std::string::npos);
  auto replied = events->next();
  EXPECT_EQ(replied->substr(0, replied->find('\n')),
            "data: {\"request_id\":\"" + id + "\",\"session_id\":\"" + sid_ + "\",\"answers\":[\"a\",\"b c\"]}");
  EXPECT_NE(global->next()->find("event: question.replied"), std::string::npos);

  // A second reply finds nothing.
  EXPECT_EQ(post("/api/sessions/" + sid_ + "/questions/" + id + "/reply", Json::object()).body,
            R"({"error":"Question not found"})");
}

TEST_F(QuestionsTest, EmptyReplyRejectionAndExpiry) {
  std::string id = ask("guard");
  EXPECT_EQ(post("/api/sessions/" + sid_ + "/questions/" + id + "/reply", Json{{"other", 1}}).status, 200);
  asker_.join();
  EXPECT_TRUE(result_->ok() && (*result_)->answers.empty());
  EXPECT_EQ(stored_part()["answer"], "");
  EXPECT_EQ(stored_part()["tool"], "guard");
  // A body that does not fit leaves the question pending.
  id = ask("ask");
  EXPECT_EQ(post("/api/sessions/" + sid_ + "/questions/" + id + "/reply", Json{{"answers", "a"}}).status, 422);
  EXPECT_EQ(st_.questions->pending_for_session(sid_).size(), 1u);

  auto events = open_events("/api/sessions/" + sid_ + "/events");
  ASSERT_EQ(events->next(), "event: __heartbeat\n\n");
  EXPECT_EQ(post("/api/sessions/" + sid_ + "/questions/" + id + "/reject", Json::object()).body, R"({"ok":true})");
  asker_.join();
  EXPECT_FALSE(result_->ok());
  EXPECT_EQ(stored_part()["answer"], "Dismissed");
  EXPECT_EQ(stored_part()["state"], "answered");
  EXPECT_NE(events->next()->find("event: message.part"), std::string::npos);
  EXPECT_NE(events->next()->find("event: question.rejected"), std::string::npos);
  EXPECT_EQ(post("/api/sessions/" + sid_ + "/questions/" + id + "/reject", Json::object()).status, 404);

  // A question whose 24-hour wait ended is gone, and the chat shows it dismissed: its part
  // is rewritten, then "question.rejected" follows.
  events.reset();
  auto bus = app_->bus().subscribe(sid_);
  id = ask("ask");
  // The question is listed a moment before its asker starts waiting on the clock, and other
  // waits (event streams) count among the clock's waiters too: the day is moved on until the
  // asker has seen its wait end, however late it started waiting.
  for (int i = 0; i < 10'000 && !asked_; ++i) {
    clock_->advance(std::chrono::seconds(86'400));
    std::this_thread::sleep_for(1ms);
  }
  asker_.join();
  EXPECT_FALSE(result_->ok());
  EXPECT_EQ(stored_part()["answer"], "Dismissed");
  EXPECT_EQ(stored_part()["state"], "answered");
  EXPECT_FALSE(stored_part().contains("options"));
  std::vector<std::string> types;
  while (auto ev = bus.try_recv()) {
    const bool part = ev->type == "message.part";
    types.push_back(ev->type + (part ? ":" + ev->properties["part"]["state"].get<std::string>() : ""));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"message.part:waiting", "question.asked", "message.part:answered",
                                             "question.rejected"}));
  EXPECT_EQ(post("/api/sessions/" + sid_ + "/questions/" + id + "/reply", Json::object()).status, 404);
}

}  // namespace
}  // namespace session_tests
