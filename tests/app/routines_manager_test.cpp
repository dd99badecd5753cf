// Routines end to end in the real `tolvane manager`: the fake provider plays the agent and
// ends each run with a declared status through the final-answer tool.
#include <unistd.h>

#include <gtest/gtest.h>

#include "manager_fixture.hpp"

namespace {

using testing_support::FakeReply;
using testing_support::FakeToolCall;
using Json = core::json::Json;

FakeReply final_answer(const std::string& answer, const std::string& status) {
  return FakeReply::text("").with_tool_call(
      FakeToolCall{"f", "final_answer", Json{{"answer", answer}, {"status", status}}.dump()});
}

class RoutinesManagerTest : public ManagerWithFakeTest {
 protected:
  // Every streamed agent call ends the run with `status` and an empty answer.
  void script_status(const std::string& status) {
    fake_.on_request([status](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
      if (!r.stream) return FakeReply::text("\"Title\"");
      return final_answer("", status);
    });
  }

  Json routine(const std::string& id) {
    const Json list = call("GET", "/api/routines");
    for (const auto& r : list["routines"])
      if (r["id"] == id) return r;
    return Json();
  }

  // Counts the frames of one event type read so far from the open event stream, reading on
  // until there are `n` of them (or ten seconds pass).
  size_t events_seen(const std::string& type, size_t n) {
    auto count = [&] {
      size_t c = 0;
      for (size_t at = stream_.find("event: " + type + "\n"); at != std::string::npos;
           at = stream_.find("event: " + type + "\n", at + 1))
        ++c;
      return c;
    };
    for (int i = 0; i < 10 && count() < n; ++i) stream_ += read_until(events_, "event: " + type + "\n", 1);
    return count();
  }

  // Runs the routine now and waits until the run's result is announced.
  Json run_now(const std::string& id) {
    const size_t before = events_seen("routine.status", 0);
    auto r = send("POST", "/api/routines/" + id + "/run", std::nullopt);
    if (r.status != 200) return Json();
    EXPECT_EQ(events_seen("routine.status", before + 1), before + 1);
    return routine(id);
  }

  int events_ = -1;
  std::string stream_;
};

TEST_F(RoutinesManagerTest, ThreeFailedRunsPanicAndRerunClearsThem) {
  script_status("error");
  start_manager();
  events_ = test_client::open_stream(port_, "/api/events");
  ASSERT_GE(events_, 0);

  auto created = send("POST", "/api/routines",
                      Json{{"title", "Daily"}, {"prompt", "Append the date to out.txt"}, {"cron", "0 9 * * *"}}, 201);
  const Json daily = *core::json::parse(created.body);
  const std::string id = daily["id"];
  EXPECT_FALSE(daily["next_run"].get<std::string>().empty());
  EXPECT_TRUE(fs::is_directory(dir() / "data" / "routines" / id)) << dir();
  auto bad = send("POST", "/api/routines", Json{{"title", "X"}, {"cron", "0 0 30 2 *"}}, 400);
  EXPECT_EQ(bad.body, R"({"error":"invalid cron expression: '0 0 30 2 *'"})");

  struct Step {
    const char* status;
    bool panicked;
    const char* note;
  } steps[] = {{"error", false, nullptr}, {"error", false, nullptr}, {"panic", true, "3 consecutive failed runs"}};
  for (const auto& step : steps) {
    Json r = run_now(id);
    EXPECT_EQ(r["last_status"], step.status) << r;
    EXPECT_EQ(r["panicked"], step.panicked) << r;
    if (step.note) {
      EXPECT_EQ(r["status_note"], step.note);
    }
  }
  Json panicked = routine(id);
  EXPECT_EQ(panicked["next_run"], "");

  // The run's session: its title and the scheduled-run message the agent received.
  const std::string sid = panicked["session_id"];
  Json messages = call("GET", "/api/sessions/" + sid)["messages"];
  ASSERT_TRUE(messages.is_array() && !messages.empty()) << messages;
  EXPECT_TRUE(messages[0]["content"].get<std::string>().starts_with(
      "⏰ اجرای زمانبندیشده\n\n[روزمره] Scheduled run of the routine «Daily» at "))
      << messages[0];
  bool titled = false;
  for (const auto& s : call("GET", "/api/sessions"))
    if (s["id"] == sid) titled = s["title"] == "روزمره: Daily";
  EXPECT_TRUE(titled);

  // Rerun clears the streak, announces it and starts a run, which now succeeds.
  script_status("success");
  const size_t before = events_seen("routine.status", 0);
  send("POST", "/api/routines/" + id + "/rerun", std::nullopt);
  EXPECT_EQ(events_seen("routine.status", before + 2), before + 2);
  const size_t fired = stream_.find("event: routine.fired\n");
  ASSERT_NE(fired, std::string::npos) << stream_;
  EXPECT_NE(stream_.find("event: routine.status\n", fired), std::string::npos);
  EXPECT_NE(stream_.find("\"status\":\"rerun\""), std::string::npos) << stream_;
  Json ok = routine(id);
  EXPECT_EQ(ok["last_status"], "success") << ok;
  EXPECT_EQ(ok["panicked"], false);
  EXPECT_EQ(ok["error_streak"], 0);
  EXPECT_FALSE(ok["next_run"].get<std::string>().empty());
  ::close(events_);
}

TEST_F(RoutinesManagerTest, ForeignOriginCannotStartARunAndThePlannerStartsItsSession) {
  fake_.on_request([](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    if (!r.stream) return FakeReply::text("\"Title\"");
    return FakeReply::text("<final>Here is the plan.</final>");
  });
  start_manager();
  auto created = send("POST", "/api/routines", Json{{"title", "Daily"}, {"prompt", "p"}, {"cron", "0 9 * * *"}}, 201);
  const std::string id = (*core::json::parse(created.body))["id"];

  // A page on another site posts a body-less form at the run route: refused, nothing starts.
  auto refused = send("POST", "/api/routines/" + id + "/run", std::nullopt, 0, {"Origin: https://evil.example"});
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_TRUE(routine(id)["last_run"].is_null()) << routine(id);
  EXPECT_TRUE(call("GET", "/api/sessions").empty());
  EXPECT_EQ(fake_.requests().size(), 0u);

  auto planned = send("POST", "/api/routines/plan", Json{{"message", "Every morning summarise my inbox"}});
  Json plan = *core::json::parse(planned.body);
  EXPECT_EQ(plan["started"], true) << plan;
  EXPECT_TRUE(plan["error"].is_null());
  ASSERT_TRUE(plan["session_id"].is_string() && plan["message_id"].is_string()) << plan;
  const std::string sid = plan["session_id"];
  ASSERT_TRUE(eventually([&] { return !fake_.requests().empty() && session_idle(sid); }));
  bool planner_input = false;
  for (const auto& r : fake_.requests())
    if (r.stream && r.body.find("You are the ROUTINE PLANNER (روزمره)") != std::string::npos) planner_input = true;
  EXPECT_TRUE(planner_input);
  bool titled = false;
  for (const auto& s : call("GET", "/api/sessions"))
    if (s["id"] == sid) titled = s["title"] == "روزمره — تنظیم وظیفه";
  EXPECT_TRUE(titled);

  // Editing an existing routine: the planner's input carries the routine as a routine-json block.
  const size_t before = fake_.requests().size();
  auto edit = send("POST", "/api/routines/plan", Json{{"message", "Make it 10am"}, {"routine_id", id}});
  const std::string edit_sid = (*core::json::parse(edit.body))["session_id"];
  ASSERT_TRUE(eventually([&] { return fake_.requests().size() > before && session_idle(edit_sid); }));
  bool carried = false;
  for (size_t i = before; i < fake_.requests().size(); ++i) {
    const auto r = fake_.requests()[i];
    if (r.stream && r.body.find("The user is EDITING the existing routine below") != std::string::npos &&
        r.body.find("```routine-json") != std::string::npos && r.body.find(id) != std::string::npos)
      carried = true;
  }
  EXPECT_TRUE(carried);
}

}  // namespace
