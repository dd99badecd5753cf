// A manager killed with SIGKILL in the middle of a turn: the next start completes the reply
// it left unfinished as a turn cut short, and a routine run it killed counts as failed.
#include <csignal>

#include <gtest/gtest.h>

#include "manager_fixture.hpp"
#include "stores/sessions.hpp"

namespace {

using testing_support::FakeReply;
using testing_support::FakeToolCall;
using Json = core::json::Json;

const std::string kCutShortText = std::string("Error: ") + stores::sessions::kCutShortMessage;

class KilledTurnsTest : public ManagerWithFakeTest {
 protected:
  // Streamed calls begin a reply and then hold it open until the client goes; others get a
  // title. A held reply is how a turn stays in the middle of its model call.
  void hold_streamed_replies() {
    fake_.on_request([](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
      if (!r.stream) return FakeReply::text("\"Title\"");
      return FakeReply::text("Working on it, step by step").split(4).stall_after(3);
    });
  }

  size_t streamed_calls() const {
    size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.stream;
    return n;
  }

  // Waits for a streamed model call past the first `before`, then kills the manager outright.
  void kill_during_call(size_t before) {
    ASSERT_TRUE(eventually([&] { return streamed_calls() > before; }));
    manager_->kill_group(SIGKILL);
    auto st = manager_->wait();
    ASSERT_EQ(st.signal, SIGKILL) << st.describe();
    manager_.reset();
  }

  Json session(const std::string& sid) { return call("GET", "/api/sessions/" + sid); }

  Json routine(const std::string& id) {
    const Json list = call("GET", "/api/routines");
    for (const auto& r : list["routines"])
      if (r["id"] == id) return r;
    return Json();
  }

  // The reply of a killed turn after the next start: completed, closed by the note, and the
  // session idle. Returns the reply.
  Json expect_cut_short(const std::string& sid) {
    Json s = session(sid);
    EXPECT_EQ(s["session"]["state"], "idle") << s["session"];
    const Json& messages = s["messages"];
    EXPECT_FALSE(messages.empty());
    if (messages.empty()) return Json();
    const Json reply = messages.back();
    EXPECT_EQ(reply["role"], "assistant");
    EXPECT_FALSE(reply["completed_at"].get<std::string>().empty()) << reply;
    EXPECT_EQ(reply["content"], kCutShortText);
    EXPECT_FALSE(reply["parts"].empty()) << reply;
    if (!reply["parts"].empty()) {
      const Json& last = reply["parts"].back();
      EXPECT_EQ(last["type"], "text") << last;
      EXPECT_EQ(last["text"], kCutShortText);
      EXPECT_EQ(last["agent"], reply["agent"]);
    }
    return reply;
  }
};

TEST_F(KilledTurnsTest, ChatTurnKilledMidCallIsCompletedAtTheNextStart) {
  start_manager();
  const std::string sid = call("POST", "/api/sessions", Json{{"title", "kill me"}})["id"];
  // An earlier turn that finished stays as it was.
  script_streamed(FakeReply::text("<final>First answer.</final>"));
  say(sid, "first");
  const Json first = session(sid)["messages"];
  ASSERT_EQ(first.size(), 2u) << first;

  const size_t before = streamed_calls();
  hold_streamed_replies();
  call("POST", "/api/chat", Json{{"session_id", sid}, {"content", "second"}, {"model_id", "fake-model"}});
  ASSERT_NO_FATAL_FAILURE(kill_during_call(before));
  // What the killed process left: a reply without completion time, the session working.
  auto left = core::json::parse(testing_support::read_file(dir() / "activity" / "sessions" / (sid + ".json")));
  ASSERT_TRUE(left.ok());
  EXPECT_EQ((*left)["session"]["state"], "working");
  EXPECT_EQ((*left)["messages"].back()["completed_at"], "");

  start_manager(false);
  expect_cut_short(sid);
  const Json after = session(sid)["messages"];
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], first[0]);
  EXPECT_EQ(after[1], first[1]);
  EXPECT_EQ(after[2]["content"], "second");

  // The repair was written: a third start finds nothing to do and changes nothing.
  const std::string file = testing_support::read_file(dir() / "activity" / "sessions" / (sid + ".json"));
  manager_->kill_group(SIGKILL);
  manager_->wait();
  start_manager(false);
  EXPECT_EQ(testing_support::read_file(dir() / "activity" / "sessions" / (sid + ".json")), file);
  // The session takes new turns again.
  script_streamed(FakeReply::text("<final>Back.</final>"));
  say(sid, "third");
  EXPECT_EQ(session(sid)["messages"].size(), 6u);
}

TEST_F(KilledTurnsTest, RoutineRunKilledMidCallIsRecordedAsAnError) {
  fake_.on_request([](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    if (!r.stream) return FakeReply::text("\"Title\"");
    return FakeReply::text("").with_tool_call(
        FakeToolCall{"f", "final_answer", Json{{"answer", "done"}, {"status", "success"}}.dump()});
  });
  start_manager();
  auto created = send("POST", "/api/routines", Json{{"title", "Daily"}, {"prompt", "p"}, {"cron", "0 9 * * *"}}, 201);
  const std::string id = (*core::json::parse(created.body))["id"];
  send("POST", "/api/routines/" + id + "/run", std::nullopt);
  ASSERT_TRUE(eventually([&] { return routine(id)["last_status"] == "success"; })) << routine(id);
  const std::string sid = routine(id)["session_id"];
  ASSERT_TRUE(eventually([&] { return session_idle(sid); }));

  const size_t before = streamed_calls();
  hold_streamed_replies();
  send("POST", "/api/routines/" + id + "/run", std::nullopt);
  ASSERT_NO_FATAL_FAILURE(kill_during_call(before));

  start_manager(false);
  expect_cut_short(sid);
  const Json r = routine(id);
  EXPECT_EQ(r["last_status"], "error") << r;
  EXPECT_EQ(r["status_note"], stores::sessions::kCutShortMessage);
  EXPECT_EQ(r["error_streak"], 1);
  EXPECT_EQ(r["panicked"], false);
}

}  // namespace
