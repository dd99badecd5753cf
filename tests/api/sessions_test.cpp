// Session list, read, create and delete over real HTTP.
#include <filesystem>
#include <fstream>

#include "questions/pending_questions.hpp"
#include "session_fixture.hpp"

namespace session_tests {
namespace {

namespace fs = std::filesystem;

// Builds the path by hand, so the tests look at the disk itself and not at the store's own answer.
fs::path session_file(const fs::path& data, const std::string& sid) {
  return data / "activity" / "sessions" / (sid + ".json");
}

TEST_F(SessionApiTest, CreateReadListAndDelete) {
  EXPECT_EQ(get("/api/sessions").json, Json::array());

  auto made = post("/api/sessions", Json::object());
  ASSERT_EQ(made.status, 200) << made.body;
  const Json& s = made.json;
  EXPECT_EQ(s["title"], "New Session");
  EXPECT_EQ(s["workspace_id"], "");
  EXPECT_EQ(s["directory"], "");
  EXPECT_EQ(s["kind"], "");
  EXPECT_EQ(s["state"], "idle");
  const std::string sid = s["id"];
  EXPECT_TRUE(fs::exists(session_file(dir(), sid)));

  auto read = get("/api/sessions/" + sid);
  ASSERT_EQ(read.status, 200);
  std::vector<std::string> keys;
  for (auto it = read.json.begin(); it != read.json.end(); ++it) keys.push_back(it.key());
  // Compared as an ordered list, so the order of the keys in the reply is checked as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "messages", "todos", "tabs", "active_tab"}));
  EXPECT_EQ(read.json["session"], s);
  EXPECT_EQ(read.json["messages"], Json::array());
  EXPECT_EQ(read.json["todos"], Json::array());
  EXPECT_TRUE(read.json["active_tab"].is_null());

  add_message(sid, "user", "hello");
  read = get("/api/sessions/" + sid);
  ASSERT_EQ(read.json["messages"].size(), 1u);
  EXPECT_EQ(read.json["messages"][0]["content"], "hello");

  // Opened before the delete so that the removal event has a listener. The first frame is consumed
  // here, which makes the next one read the removal.
  auto global = open_events("/api/events");
  ASSERT_TRUE(global);
  ASSERT_TRUE(global->next());  // the opening heartbeat
  auto del = call("DELETE", "/api/sessions/" + sid);
  EXPECT_EQ(del.body, R"({"ok":true})");
  EXPECT_FALSE(fs::exists(session_file(dir(), sid)));
  EXPECT_EQ(get("/api/sessions/" + sid).status, 404);
  EXPECT_EQ(get("/api/sessions/" + sid).body, R"({"error":"Session not found"})");
  // The frame is compared as raw text: the data line comes before the event line, and a blank line
  // ends it.
  EXPECT_EQ(global->next(), "data: {\"id\":\"" + sid + "\"}\nevent: session.removed\n\n");

  // An unknown id is no failure and is still announced.
  EXPECT_EQ(call("DELETE", "/api/sessions/nope").body, R"({"ok":true})");
  EXPECT_EQ(global->next(), "data: {\"id\":\"nope\"}\nevent: session.removed\n\n");
}

TEST_F(SessionApiTest, CreationBodies) {
  // The unknown field "extra" is ignored and does not fail the request.
  auto with_kind = post("/api/sessions", Json{{"title", "T"}, {"workspace_id", "w"}, {"directory", "/d"},
                                              {"kind", "workflow"}, {"extra", 1}});
  ASSERT_EQ(with_kind.status, 200);
  EXPECT_EQ(with_kind.json["title"], "T");
  EXPECT_EQ(with_kind.json["kind"], "workflow");
  EXPECT_GE(with_kind.json["updated_at"].get<std::string>(), with_kind.json["created_at"].get<std::string>());

  // The refusals are told apart by status: 422 for text that is JSON but does not fit the request,
  // 400 for text that does not parse, 415 for a content type that is missing or not JSON. An empty
  // content_type makes call add no such header, and a type ending in "+json" is accepted.
  struct Case {
    std::string body, content_type;
    long status;
    std::string starts;
  } cases[] = {
      {R"({"title":null})", "application/json", 422, "Failed to deserialize the JSON body into the target type"},
      {R"({"title":1})", "application/json", 422, "Failed to deserialize the JSON body into the target type"},
      {R"({"title":"a","title":"b"})", "application/json", 422, "Failed to deserialize the JSON body"},
      {R"({"title":)", "application/json", 400, "Failed to parse the request body as JSON"},
      {R"({})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {R"({})", "", 415, "Expected request with `Content-Type: application/json`"},
      {R"({"title":"x"})", "application/vnd.api+json", 200, "{"},
  };
  for (const auto& c : cases) {
    // Json(c.body) is a JSON string, so call sends its characters unchanged; that is how the
    // cut-off and duplicate-key bodies reach the server.
    auto r = call("POST", "/api/sessions", Json(c.body), c.content_type);
    EXPECT_EQ(r.status, c.status) << c.body << " " << c.content_type;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.body.rfind(c.starts, 0), 0u) << r.body;
  }
  // Only the two accepted bodies made sessions (the workflow one is hidden from the list).
  EXPECT_EQ(get("/api/sessions").json.size(), 1u);
}

TEST_F(SessionApiTest, ListFiltersHiddenKindsAndOrder) {
  auto mk = [&](const std::string& title, const std::string& ws, const std::string& kind) {
    return post("/api/sessions", Json{{"title", title}, {"workspace_id", ws}, {"kind", kind}}).json["id"]
        .get<std::string>();
  };
  // Both the hidden kinds and the workspace filter match by exact case: "workflow" and "memory"
  // drop out of the list while "Workflow" stays, and "b" in "W1" is not found under "w1".
  mk("a", "w1", "");
  mk("b", "W1", "");
  mk("wf", "w1", "workflow");
  mk("mem", "w1", "memory");
  mk("Wf", "w1", "Workflow");
  const std::string newest = mk("c", "w2", "");
  // This session is both the last made and the last updated, so it leads the list by either time.
  app_->sessions.with([&](stores::sessions::SessionStore& s) { s.update_session(newest, {{"title", Json("c2")}}); });

  auto titles = [&](const std::string& query) {
    std::vector<std::string> out;
    for (const auto& s : get("/api/sessions" + query).json) out.push_back(s["title"]);
    return out;
  };
  EXPECT_EQ(titles(""), (std::vector<std::string>{"c2", "Wf", "b", "a"}));
  EXPECT_EQ(titles("?workspace_id=w1"), (std::vector<std::string>{"Wf", "a"}));
  // Without a workspace_id, project_id serves as the same filter.
  EXPECT_EQ(titles("?project_id=w2"), (std::vector<std::string>{"c2"}));
  // An empty id filters nothing, so all four visible sessions come back, where project_id=w2 alone
  // gives one.
  EXPECT_EQ(titles("?workspace_id=&project_id=w2").size(), 4u);  // a present, empty workspace_id wins
  // Hidden kinds are still readable by id.
  for (const auto& s : app_->sessions.with([](stores::sessions::SessionStore& st) { return st.list_sessions(""); })) {
    // The id comes from the store's list because the HTTP list leaves this kind out.
    if (s.kind == "memory") {
      EXPECT_EQ(get("/api/sessions/" + s.id).status, 200);
    }
  }
}

// The delete has two waiting threads to release: the turn, which polls its abort flag, and the
// asker, which is held inside ask.
TEST_F(SessionApiTest, DeletingASessionStopsItsRunningTurnFirst) {
  const std::string sid = make_session();
  add_message(sid, "user", "work");
  const std::string asst = add_message(sid, "assistant", "");
  RunningTurnDouble turn(st_, sid);
  // The running turn waits on a question of its own.
  std::thread asker([&] {
    // Nobody answers the question, so the delete has to end it with an error; otherwise the join
    // below would never return.
    auto r = st_.questions->ask(app_, sid, asst, "Go on?", {"yes"}, "ask");
    EXPECT_FALSE(r.ok());
  });
  // Deleting before the question is registered would not test the release of a pending one, so
  // this waits for it, up to 2000 short sleeps.
  for (int i = 0; i < 2000 && st_.questions->pending_for_session(sid).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  EXPECT_EQ(call("DELETE", "/api/sessions/" + sid).status, 200);
  // The double keeps its own reference to the flag, so it can be read even after the map entry is
  // erased.
  EXPECT_TRUE(turn.flag()->load());
  EXPECT_TRUE(turn.wait_stopped());
  asker.join();
  EXPECT_TRUE(st_.questions->pending_for_session(sid).empty());
  {
    // Checked only after wait_stopped, because the turn's own thread may be the one that removes
    // the entry.
    std::lock_guard g(st_.aborts->mu);
    EXPECT_EQ(st_.aborts->flags.count(sid), 0u);
  }
  EXPECT_EQ(get("/api/sessions/" + sid).status, 404);
}

}  // namespace
}  // namespace session_tests
