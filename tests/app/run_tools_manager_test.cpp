// The run-level tools through POST /api/chat in the real manager: lessons proposed by the
// agent and persona switching in AUTO mode, with the fake provider calling the tools.
#include <unistd.h>

#include <gtest/gtest.h>

#include "manager_fixture.hpp"
#include "stores/settings.hpp"

namespace {

using testing_support::FakeReply;
using testing_support::FakeToolCall;
using Json = core::json::Json;

// Builds a model reply with no text and one tool call. The arguments travel as a JSON string, and
// each call carries the id "c1", even when a test scripts several in a row.
FakeReply tool_call(const std::string& name, const Json& args) {
  return FakeReply::text("").with_tool_call(FakeToolCall{"c1", name, args.dump()});
}

// Tests here script the model's tool calls and then look for the effects in three places: the
// requests that reach the fake model, the data the manager stored, and its event streams.
class RunToolsManagerTest : public ManagerWithFakeTest {
 protected:
  // Writes the setting straight into the config folder. Both callers do this before
  // start_manager(), so the value is on disk when the manager starts.
  void set_wisdom(bool auto_apply) {
    stores::settings::SettingsStore settings(dir() / "config");
    settings.settings().wisdom.auto_apply = auto_apply;
    settings.save();
  }
  // The streamed requests from index `from` on that carry `text`.
  bool requests_carry(size_t from, const std::string& text) {
    // Searches a local copy, so the size and the indexes stay consistent if another request
    // arrives meanwhile. A `from` past the end finds nothing and gives false.
    auto reqs = fake_.requests();
    for (size_t i = from; i < reqs.size(); ++i)
      if (reqs[i].stream && reqs[i].body.find(text) != std::string::npos) return true;
    return false;
  }
};

// The same lesson is proposed twice in one run. The first call must store a pending proposal and
// the second must be turned down as a duplicate, which leaves one entry.
TEST_F(RunToolsManagerTest, LearnLessonProposesOnceAndAppliesWithAutoApply) {
  set_wisdom(false);
  const Json lesson{{"intent", "Run the tests before every commit."}, {"reason", "The user asked twice."}};
  script_steps({tool_call("learn_lesson", lesson), tool_call("learn_lesson", lesson)});
  start_manager();
  // Opened before the turn, so the event published during the run can still be read from this
  // stream afterwards.
  const int events = test_client::open_stream(port_, "/api/events");
  ASSERT_GE(events, 0);
  const std::string sid = call("POST", "/api/sessions")["id"];
  say(sid, "Remember that.");

  auto saved = core::json::parse(testing_support::read_file(dir() / "config" / "wisdom.json"));
  ASSERT_TRUE(saved) << "no wisdom.json";
  ASSERT_EQ((*saved)["proposals"].size(), 1u) << *saved;
  EXPECT_EQ((*saved)["proposals"][0]["status"], "pending");
  EXPECT_EQ((*saved)["proposals"][0]["source"], "agent");
  // A tool's result reaches the fake model as part of a later request, so searching the request
  // bodies shows what the agent was told.
  EXPECT_TRUE(requests_carry(0, "Lesson proposed (pending in the Review tab)."));
  EXPECT_TRUE(requests_carry(0, "A pending proposal with the same intent already exists"));
  const std::string stream = read_until(events, "wisdom.proposal.new", 10);
  ::close(events);
  EXPECT_NE(stream.find("event: wisdom.proposal.new\n"), std::string::npos) << stream;
  EXPECT_NE(stream.find("\"auto_applied\":false"), std::string::npos) << stream;
}

// With the setting on, the lesson is still recorded as a proposal, but as approved instead of
// pending.
TEST_F(RunToolsManagerTest, WithAutoApplyTheLessonIsAppliedAtOnce) {
  set_wisdom(true);
  script_steps({tool_call("learn_lesson", Json{{"intent", "Never edit generated files."}, {"reason", "r"}})});
  start_manager();
  const std::string sid = call("POST", "/api/sessions")["id"];
  say(sid, "Remember that.");
  EXPECT_TRUE(requests_carry(0, "Lesson applied automatically (logged in the Review history; revertable)."));
  auto saved = core::json::parse(testing_support::read_file(dir() / "config" / "wisdom.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["proposals"][0]["status"], "approved");
}

TEST_F(RunToolsManagerTest, AnAutoTurnSwitchesToPlanOnce) {
  // The three calls cover three outcomes: no agent lists the choices, " plan " is trimmed and
  // switches, and "plan" again finds nothing left to switch.
  script_steps({tool_call("switch_persona", Json::object()), tool_call("switch_persona", Json{{"agent", " plan "}}),
          tool_call("switch_persona", Json{{"agent", "plan"}})});
  start_manager();
  const std::string sid = call("POST", "/api/sessions")["id"];
  const int stream_fd = test_client::open_stream(port_, "/api/sessions/" + sid + "/events");
  ASSERT_GE(stream_fd, 0);
  const size_t before = fake_.requests().size();
  call("POST", "/api/chat", Json{{"session_id", sid}, {"content", "Design the cache layer"}, {"model_id", "fake-model"},
                                 {"agent", "auto"}});
  // With `before` at 0 this needs four requests: three answered by the scripted calls and one that
  // carries the last result back. The idle check makes sure the turn has also ended.
  ASSERT_TRUE(eventually([&] { return fake_.requests().size() > before + 3 && session_idle(sid); }));

  // The body is raw JSON, so the newline is matched as a backslash followed by n.
  EXPECT_TRUE(requests_carry(before, "Available agents for switch_persona (pass one as the `agent` argument):\\n- "));
  EXPECT_TRUE(requests_carry(before, "Switched persona to 'plan' (mode: plan). The new persona applies from the next step."));
  EXPECT_TRUE(requests_carry(before, "via switch_persona; these directives apply NOW"));
  EXPECT_TRUE(requests_carry(before, "Already on persona 'plan'. Nothing to switch."));

  Json messages = call("GET", "/api/sessions/" + sid)["messages"];
  ASSERT_TRUE(messages.is_array() && messages.size() >= 2) << messages;
  // The turn was posted with agent "auto", yet the stored answer carries the persona and mode it
  // switched to.
  EXPECT_EQ(messages.back()["agent"], "plan") << messages.back();
  EXPECT_EQ(messages.back()["mode"], "plan") << messages.back();
  const std::string events = read_until(stream_fd, "\"persona_switch\"", 10);
  ::close(stream_fd);
  EXPECT_NE(events.find("event: message.updated\n"), std::string::npos);
  EXPECT_NE(events.find("\"type\":\"persona_switch\",\"agent\":\"plan\",\"mode\":\"plan\""), std::string::npos)
      << events;
}

TEST_F(RunToolsManagerTest, OutsideAutoTheSwitchIsRefused) {
  // The same empty arguments produce the agent list in an AUTO turn, so the refusal comes from the
  // mode and not from the missing agent.
  script_steps({tool_call("switch_persona", Json::object())});
  start_manager();
  const std::string sid = call("POST", "/api/sessions")["id"];
  say(sid, "Hello");
  EXPECT_TRUE(requests_carry(0, "switch_persona is only available in AUTO mode."));
}

}  // namespace
