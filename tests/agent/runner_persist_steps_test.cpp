// A long run of steps into one reply: the session file stays byte for byte what one whole
// serialisation of the same records writes, and a step written at once (parts with usage)
// stores and announces what the two separate writes did.
#include "core/json.hpp"
#include "runner_fixture.hpp"

namespace runner_test {
namespace {

// The session's records written whole, as a fresh save of them would.
std::string whole_save(const stores::sessions::SessionStore& store, const std::string& sid) {
  Json doc = Json::object();
  auto s = store.get_session(sid);
  doc["session"] = s ? s->to_json() : Json(nullptr);
  Json msgs = Json::array();
  for (const auto& m : store.get_messages(sid)) msgs.push_back(m.to_json());
  doc["messages"] = std::move(msgs);
  Json todos = Json::array();
  for (const auto& t : store.get_todos(sid)) todos.push_back(t.to_json());
  doc["todos"] = std::move(todos);
  return core::json::dump_pretty(doc);
}

// The parts of step n: reasoning, a tool result and text with texts that need escaping, and
// every fourth step a second file diff under the same id (kept apart by their order).
std::vector<Json> step_parts(size_t n, const std::string& flavour) {
  const std::string k = std::to_string(n);
  std::vector<Json> parts{
      Json{{"type", "reasoning"}, {"id", "reasoning-" + k}, {"text", "think " + flavour + " \"q\"\n\t" + k}},
      Json{{"type", "tool_result"}, {"id", "tool-" + k + "-0"}, {"code", "run_bash('ls')"}, {"output", "línea " + flavour}},
      Json{{"type", "text"}, {"id", "text-" + k}, {"text", "خطا " + flavour + " \xF0\x9F\x98\x80"}, {"score", 1.5}}};
  if (n % 4 == 0) {
    parts.push_back(Json{{"type", "file_diff"}, {"id", "diff-" + k}, {"path", "a"}, {"ratio", 2.0}});
    parts.push_back(Json{{"type", "file_diff"}, {"id", "diff-" + k}, {"path", "b"}, {"ratio", -0.0}});
  }
  return parts;
}

class PersistStepsTest : public RunnerTest {
 protected:
  void expect_file_is_whole_save(const std::string& after) {
    const std::string got = testing_support::read_file(dir() / "activity" / "sessions" / (sid + ".json"));
    const std::string want = whole_save(*app->sessions.lock(), sid);
    if (got == want) return;
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    const size_t from = at > 80 ? at - 80 : 0;
    FAIL() << "after " << after << ": the file differs at byte " << at << "\nfile:  " << got.substr(from, 200)
           << "\nwhole: " << want.substr(from, 200);
  }
};

TEST_F(PersistStepsTest, ManyStepsLeaveTheFileOneWholeSaveWrites) {
  auto run = make_run();
  for (size_t n = 1; n <= 60; ++n) {
    SCOPED_TRACE(n);
    const llm::LlmUsage usage{.input = 1000 * n, .output = 10 * n, .cache_read = 500 * n};
    run->persist_step("answer " + std::to_string(n), step_parts(n, "first"), usage);
    ASSERT_NO_FATAL_FAILURE(expect_file_is_whole_save("step " + std::to_string(n)));
    // A step re-persisted with new values replaces its parts in place.
    if (n % 3 == 0) {
      run->persist_parts("answer again", step_parts(n - 1, "second"));
      ASSERT_NO_FATAL_FAILURE(expect_file_is_whole_save("re-persisting step " + std::to_string(n - 1)));
    }
    // Writes of other kinds in between: usage alone, other messages, the to-do list, and a
    // whole parts list given back unchanged but for values equal to the old ones that are
    // written differently (2 for 2.0, 0.0 for -0.0).
    if (n % 5 == 0) {
      run->persist_message_usage({.input = 7});
      auto store = app->sessions.lock();
      store->update_message(sid, user_id, {{"content", Json("edited " + std::to_string(n))}});
      store->update_todos(sid, {{"todo " + std::to_string(n), "in_progress", "high"}});
      auto parts = store->get_message(sid, mid)->parts;
      parts[12]["ratio"] = 2;
      parts[13]["ratio"] = 0.0;
      store->update_message(sid, mid, {{"parts", Json(parts)}});
    }
    if (n % 5 == 0) ASSERT_NO_FATAL_FAILURE(expect_file_is_whole_save("other writes at " + std::to_string(n)));
  }
  EXPECT_GE(stored().parts.size(), 180u);

  // A new process reads the same records back and its first save writes the same bytes.
  const std::string file = testing_support::read_file(dir() / "activity" / "sessions" / (sid + ".json"));
  stores::sessions::SessionStore reopened(dir() / "activity" / "sessions", [](std::string_view) {
    return stores::sessions::ModelPrices{2, 8, 0.5, 2};
  });
  reopened.save_session(sid);
  EXPECT_EQ(testing_support::read_file(dir() / "activity" / "sessions" / (sid + ".json")), file);
}

TEST_F(PersistStepsTest, AStepWrittenAtOnceStoresAndAnnouncesWhatTwoWritesDid) {
  // Two identical sessions; one takes the step in two writes, the other in one.
  std::string other_mid;
  std::string other_sid;
  {
    auto store = app->sessions.lock();
    other_sid = store->create_session("t", "", "").id;
    store->add_message(other_sid, "user", "do it", {});
    other_mid = store->add_message(other_sid, "assistant", "", {}).id;
  }
  auto other_events = app->bus().subscribe(other_sid);
  auto two = make_run();
  auto c = context();
  c.session_id = other_sid;
  c.message_id = other_mid;
  auto one = make_run(c);
  const llm::LlmUsage usage{.input = 1200, .output = 300, .reasoning = 20, .cache_read = 100, .cache_write = 5};
  two->persist_parts("the answer", step_parts(4, "x"));
  two->persist_message_usage(usage);
  one->persist_step("the answer", step_parts(4, "x"), usage);

  auto a = stored();
  auto b = *app->sessions.lock()->get_message(other_sid, other_mid);
  a.id = b.id;
  a.session_id = b.session_id;
  a.created_at = b.created_at;
  EXPECT_EQ(a.to_json(), b.to_json());
  const double cost = app->sessions.lock()->get_session(sid)->cost;
  EXPECT_EQ(cost, app->sessions.lock()->get_session(other_sid)->cost);

  auto kinds = [](const std::vector<events::Event>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) out.push_back(e.type + ":" + e.properties.value("part", Json::object()).value("type", ""));
    return out;
  };
  std::vector<events::Event> theirs;
  while (auto e = other_events.try_recv()) theirs.push_back(std::move(*e));
  EXPECT_EQ(kinds(all_events()), kinds(theirs));
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(theirs.back().type, "session.updated");
}

}  // namespace
}  // namespace runner_test
