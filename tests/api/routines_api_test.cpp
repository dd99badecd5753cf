// The routine endpoints over a real server; runs here have no model provider, so they
// stop at the model choice and never reach a model.
#include "api/routines/routines.hpp"
#include "routines/routine.hpp"
#include "session_fixture.hpp"

using session_tests::Json;
using Store = stores::sessions::SessionStore;

class RoutinesApiTest : public session_tests::SessionApiTest {
 protected:
  // A failed status check is recorded but does not stop the test, and the parsed body is returned
  // either way. The response body is streamed so that the server's reason appears in the failure.
  Json create(const std::string& title, const std::string& cron) {
    auto r = post("/api/routines", Json{{"title", title}, {"prompt", "Append the date to out.txt"}, {"cron", cron}});
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json;
  }
};

TEST_F(RoutinesApiTest, CreateValidatesAndListsNewestFirstWithNextRun) {
  Json daily = create("Daily", "0 9 * * *");
  EXPECT_FALSE(daily["next_run"].get<std::string>().empty());
  // Creating a routine also makes a folder for it, named by its id, under the data folder.
  EXPECT_TRUE(std::filesystem::is_directory(dir() / "data" / "routines" / daily["id"].get<std::string>()));

  struct Bad {
    Json body;
    long status;
    const char* error;
  } bad[] = {
      {Json{{"title", "X"}, {"cron", "0 0 30 2 *"}}, 400, "invalid cron expression: '0 0 30 2 *'"},
      {Json{{"title", "X"}, {"cron", "0 9 * *"}}, 400, "invalid cron expression: '0 9 * *'"},
      {Json{{"title", "  "}, {"cron", "nope"}}, 400, "title is required"},
  };
  // `0 0 30 2 *` has five well-formed fields but asks for 30 February, which never comes; `0 9 *
  // *` is one field short. In the last row both values are bad and the title is reported, so the
  // title is checked first.
  for (const auto& b : bad) {
    auto r = post("/api/routines", b.body);
    EXPECT_EQ(r.status, b.status) << r.body;
    EXPECT_EQ(r.json["error"], b.error);
  }
  // A missing title is a malformed body and gives 422, unlike the blank title above, which gives
  // 400.
  EXPECT_EQ(post("/api/routines", Json{{"cron", "* * * * *"}}).status, 422);

  Json off = create("Off", "0 8 * * *");
  // Switching a routine off leaves `next_run` in the answer as an empty string, so clients can
  // rely on the key being there.
  auto patched = call("PATCH", "/api/routines/" + off["id"].get<std::string>() + "/enabled", Json{{"enabled", false}});
  EXPECT_EQ(patched.status, 200);
  EXPECT_EQ(patched.json["next_run"], "");

  auto list = get("/api/routines");
  ASSERT_EQ(list.json["routines"].size(), 2u);
  EXPECT_EQ(list.json["routines"][0]["title"], "Off");
  EXPECT_EQ(list.json["routines"][0]["next_run"], "");
  EXPECT_NE(list.json["routines"][1]["next_run"], "");

  auto update = call("PUT", "/api/routines/nope", Json{{"title", "x"}, {"cron", ""}});
  EXPECT_EQ(update.status, 400);
  EXPECT_EQ(call("DELETE", "/api/routines/" + off["id"].get<std::string>()).status, 200);
  // The second delete proves that the first one removed the routine, and its message repeats the
  // id.
  auto again = call("DELETE", "/api/routines/" + off["id"].get<std::string>());
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json["error"], "routine '" + off["id"].get<std::string>() + "' not found");
}

// A run that finds no model provider is refused with 409 and also leaves its mark: the routine is
// stored as panicked, with the reason as its note.
TEST_F(RoutinesApiTest, RunWithoutProviderPanicsAndRerunClears) {
  Json daily = create("Daily", "0 9 * * *");
  const std::string id = daily["id"];
  // Subscribed before the run, so that the events it publishes are waiting here when they are
  // drained further down.
  auto rx = app_->bus().subscribe_global();
  auto run = call("POST", "/api/routines/" + id + "/run", std::nullopt, "");
  EXPECT_EQ(run.status, 409) << run.body;
  EXPECT_EQ(run.json, Json({{"error", "no model provider configured"}}));

  // Reloaded from the data folder, so the outcome is checked as it was stored and not merely as it
  // was answered.
  auto stored = routines::load(app_->data_dir()).at(0);
  EXPECT_TRUE(stored.panicked);
  EXPECT_EQ(stored.last_status, "panic");
  EXPECT_EQ(stored.status_note, "no model provider configured");
  EXPECT_TRUE(stored.last_run);
  // The run made a session before it stopped. That session must be idle again, or it would look
  // busy to a later run.
  auto session = app_->sessions.with([&](Store& s) { return s.get_session(stored.session_id); });
  ASSERT_TRUE(session);
  EXPECT_EQ(session->title, "روزمره: Daily");
  EXPECT_EQ(session->state, "idle");
  auto messages = app_->sessions.with([&](Store& s) { return s.get_messages(stored.session_id); });
  ASSERT_EQ(messages.size(), 1u);  // no assistant placeholder
  EXPECT_TRUE(messages[0].content.starts_with("⏰ اجرای زمانبندیشده\n\n[روزمره] Scheduled run of the routine «Daily» at "));

  std::vector<std::string> types;
  // Takes what is already queued and ends at the first empty receive, without waiting. Other
  // events may be mixed in, so only the presence of the two types is checked.
  for (auto e = rx.try_recv(); e.value; e = rx.try_recv()) types.push_back(e.value->type);
  EXPECT_NE(std::find(types.begin(), types.end(), "routine.fired"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "routine.status"), types.end());

  auto listed = get("/api/routines");
  // A panicked routine shows no next run, just as a disabled one does, although it was never
  // switched off.
  EXPECT_EQ(listed.json["routines"][0]["next_run"], "");

  auto rerun = call("POST", "/api/routines/" + id + "/rerun", std::nullopt, "");
  EXPECT_EQ(rerun.status, 409);
  auto after = routines::load(app_->data_dir()).at(0);
  EXPECT_EQ(after.last_status, "panic");  // the rerun's own run failed again
  // The failed rerun leaves the streak at 0, so a panic of this kind is not counted in it.
  EXPECT_EQ(after.error_streak, 0u);
  // A body of the wrong type is refused with 415, while the earlier calls without a body were
  // accepted.
  EXPECT_EQ(call("POST", "/api/routines/" + id + "/run", std::string("x"), "text/plain").status, 415);
}

// A busy session is a skip and not a failure: the caller gets 409, but the routine keeps an empty
// status, does not panic, and the session keeps its title.
TEST_F(RoutinesApiTest, BusySessionSkipsWithoutResult) {
  Json daily = create("Daily", "0 9 * * *");
  const std::string id = daily["id"];
  const std::string sid = make_session("mine");
  // Ties the only stored routine to an existing session, which is then marked as working, so the
  // run meets a busy session instead of making its own.
  routines::update_list(app_->data_dir(), [&](std::vector<routines::Routine>& l) {
    l[0].session_id = sid;
    return true;
  });
  app_->sessions.with([&](Store& s) { s.update_session(sid, {{"state", Json("working")}}); });
  auto run = call("POST", "/api/routines/" + id + "/run", Json{{"initial", true}});
  EXPECT_EQ(run.status, 409);
  EXPECT_EQ(run.json["error"], "session is busy");
  auto stored = routines::load(app_->data_dir()).at(0);
  EXPECT_EQ(stored.last_status, "");
  EXPECT_FALSE(stored.panicked);
  auto session = app_->sessions.with([&](Store& s) { return s.get_session(sid); });
  EXPECT_EQ(session->title, "mine");

  // Unlike a run, planning reports a refusal with status 200 and `started` false, so callers must
  // read the body.
  auto plan = post("/api/routines/plan", Json{{"message", "  hi  "}, {"session_id", sid}});
  EXPECT_EQ(plan.status, 200);
  EXPECT_EQ(plan.json["started"], false);
  EXPECT_EQ(plan.json["error"], "session is busy");
  EXPECT_EQ(post("/api/routines/plan", Json{{"message", " "}}).json["error"], "message is required");

  // Without a session id the planner makes its own session and returns its id even though planning
  // could not start.
  auto fresh = post("/api/routines/plan", Json{{"message", "every morning"}});
  EXPECT_EQ(fresh.json["started"], false);
  EXPECT_EQ(fresh.json["error"], "no model provider configured");
  auto planner = app_->sessions.with([&](Store& s) { return s.get_session(fresh.json["session_id"].get<std::string>()); });
  ASSERT_TRUE(planner);
  EXPECT_EQ(planner->title, "روزمره — تنظیم وظیفه");
  EXPECT_EQ(planner->state, "idle");
}
