#include <gtest/gtest.h>

#include <condition_variable>

#include <nlohmann/json.hpp>

#include "core/tempfile.hpp"
#include "stores/sessions.hpp"
#include "test_support.hpp"
#include "tools/todo.hpp"

using tools::Json;

namespace {

// Collects the announcements, which go out on their own thread.
class Events : public tools::EventSink {
 public:
  void emit(const std::string& key, const std::string& type, const Json& props) override {
    std::lock_guard g(mu_);
    got.push_back(Json{{"key", key}, {"type", type}, {"properties", props}});
    cv_.notify_all();
  }
  void emit_message_part(const std::string&, const std::string&, const Json&) override {}
  // Waits until at least n events are in, and returns false after 5 seconds. The count is tested
  // under the lock, so an event that came before the call is not missed.
  bool wait_for(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
  // Read without the lock by the test, so only after wait_for has seen the expected number of
  // events.
  std::vector<Json> got;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

class TodoWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = core::TempDir::create("tv-todo-");
    ASSERT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
    store = std::make_shared<stores::sessions::SessionStore>(dir_->path(), [](std::string_view) {
      return stores::sessions::ModelPrices{};
    });
    session_id = store->create_session("t", "", "").id;
  }
  tools::Tools handle() {
    tools::Tools t(tools::ToolContext{}, nullptr, nullptr, session_id, "m1");
    t.todo_store = std::make_shared<tools::LockedSessionTodos>(mu, store);
    t.events = events;
    return t;
  }
  // Declared before the store and so destroyed after the fixture's reference to it, which keeps
  // the folder in place until then.
  std::optional<core::TempDir> dir_;
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<stores::sessions::SessionStore> store;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::string session_id;
};

}  // namespace

TEST_F(TodoWrite, ReplacesTheListAndAnnouncesIt) {
  auto t = handle();
  // Five entries, of which two survive: an entry needs a `content` that is a string. A missing
  // status becomes "pending", a missing priority "medium", and the unknown field "x" is dropped.
  Json todos = Json::parse(R"([{"content": "write tests", "status": "in_progress", "priority": "high", "x": 1},
                               {"status": "pending"},
                               {"content": "ship"},
                               {"content": 5},
                               "text"])");
  EXPECT_EQ(t.todowrite(todos), "Updated 2 todos");
  auto stored = store->get_todos(session_id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content, "ship");
  EXPECT_EQ(stored[1].status, "pending");
  EXPECT_EQ(stored[1].priority, "medium");

  ASSERT_TRUE(events->wait_for(1));
  const Json& ev = events->got[0];
  EXPECT_EQ(ev["key"], session_id);
  EXPECT_EQ(ev["type"], "todo.updated");
  EXPECT_EQ(ev["properties"].dump(),
            Json({{"session_id", session_id},
                  {"todos", Json::array({Json({{"content", "write tests"}, {"status", "in_progress"}, {"priority", "high"}}),
                                         Json({{"content", "ship"}, {"status", "pending"}, {"priority", "medium"}})})}})
                .dump());

  // The session file holds the list: a fresh store over the same folder reads it back.
  stores::sessions::SessionStore reread(store->dir(), [](std::string_view) { return stores::sessions::ModelPrices{}; });
  EXPECT_EQ(reread.get_todos(session_id).size(), 2u);

  // Anything but an array empties the list.
  EXPECT_EQ(t.todowrite(Json("not a list")), "Updated 0 todos");
  EXPECT_EQ(t.todowrite(Json()), "Updated 0 todos");
  EXPECT_TRUE(store->get_todos(session_id).empty());
  // Three calls, three events: emptying the list is announced as well.
  ASSERT_TRUE(events->wait_for(3));
}

TEST_F(TodoWrite, WithoutASessionStoreNothingIsClaimed) {
  tools::Tools t(tools::ToolContext{}, nullptr, nullptr, session_id, "m1");
  // A handle without a store must answer with an error, or the model would believe its list was
  // saved.
  EXPECT_EQ(t.todowrite(Json::array({Json({{"content", "x"}})})), "Error: to-do list unavailable in this context");
}
