/*
 * Checks the tool handle itself: its defaults, how it joins paths, what its copies share, how
 * runners are swapped and what it announces. Copies of a handle work on the same images, flags and
 * diffs, while plain fields such as the policy belong to each copy. Events reach RecordingSink on
 * another thread, so the tests wait for a count before they compare the JSON text.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include <nlohmann/json.hpp>

#include "models/session.hpp"
#include "tools/tools.hpp"

using tools::Json;
using tools::Tools;

namespace {

// Collects what the tools announce; waits because announcements go out on their own thread.
class RecordingSink : public tools::EventSink {
 public:
  void emit(const std::string& key, const std::string& type, const Json& props) override {
    std::lock_guard g(mu_);
    events.push_back(Json{{"key", key}, {"type", type}, {"properties", props}});
    cv_.notify_all();
  }
  // Message parts are folded into the same list as ordinary events, under the type "message.part",
  // so one count covers both.
  void emit_message_part(const std::string& sid, const std::string& mid, const Json& part) override {
    emit(sid, "message.part", Json{{"message_id", mid}, {"part", part}});
  }
  bool wait_for(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] { return events.size() >= n; });
  }
  // Takes the lock because an event may still be arriving while the test asks.
  size_t count() {
    std::lock_guard g(mu_);
    return events.size();
  }
  std::vector<Json> events;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

Tools make_tools(std::optional<std::filesystem::path> wd = std::nullopt, std::string sid = "s1") {
  return Tools(tools::ToolContext{std::move(wd), std::nullopt}, nullptr, nullptr, std::move(sid), "m1");
}

}  // namespace

TEST(ToolHandle, NewHandleDefaults) {
  Tools t = make_tools();
  EXPECT_EQ(t.policy, guard::Policy::Allow);
  EXPECT_FALSE(t.guard || t.diff_box || t.interrupt || t.staff_runner || t.workflow_runner || t.subagent_runner ||
               t.group_runner);
  EXPECT_FALSE(t.computer_approved());
  EXPECT_FALSE(t.screen_scale().has_value());
  EXPECT_TRUE(t.take_pending_images().empty());
}

TEST(ToolHandle, ResolvePathJoinsRelativePathsOnly) {
  EXPECT_EQ(make_tools("/w").resolve_path("notes/a.md"), "/w/notes/a.md");
  EXPECT_EQ(make_tools().resolve_path("notes/a.md"), "notes/a.md");
  EXPECT_EQ(make_tools("/w").resolve_path("/etc/hosts"), "/etc/hosts");
  // Joining is purely textual: "~" is not expanded and ".." is not folded away.
  EXPECT_EQ(make_tools("/w").resolve_path("~/x"), "/w/~/x");
  EXPECT_EQ(make_tools("/w").resolve_path("../x"), "/w/../x");
}

TEST(ToolHandle, ClonesShareImagesFlagsAndDiffs) {
  Tools a = make_tools();
  a.diff_box = std::make_shared<tools::files::DiffBox>();
  // Copied before any flag is set. That it sees later changes shows that the state is shared, not
  // copied along with the handle.
  Tools early = a;
  Tools b = a;
  a.push_pending_image("computer_screenshot", "data:image/png;base64,AA");
  auto taken = b.take_pending_images();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].first, "computer_screenshot");
  // Taking the images empties the list for every copy, so an image is handed out once.
  EXPECT_TRUE(a.take_pending_images().empty());
  b.set_computer_approved(true);
  EXPECT_TRUE(early.computer_approved());
  b.set_screen_scale(std::make_pair(2.0, 1.5));
  EXPECT_EQ(early.screen_scale(), std::make_pair(2.0, 1.5));
  early.diff_box->push(Json{{"path", "a"}});
  early.diff_box->push(Json{{"path", "b"}});
  // Draining returns the diffs in the order they were pushed and leaves the shared box empty.
  auto diffs = a.diff_box->drain();
  ASSERT_EQ(diffs.size(), 2u);
  EXPECT_EQ(diffs[1]["path"], "b");
  EXPECT_TRUE(b.diff_box->drain().empty());
  // Owned fields are copies.
  b.policy = guard::Policy::Deny;
  EXPECT_EQ(a.policy, guard::Policy::Allow);
}

TEST(ToolHandle, WithRunnersReplacesOnlyStaffAndWorkflow) {
  Tools t = make_tools();
  t.subagent_runner = std::make_shared<const tools::SubagentRunner>(
      [](const std::string&, const Json&) -> core::Result<std::string> { return std::string("sub"); });
  // Builds a runner that answers with its tag, so the result tells which of two runners is in
  // place.
  auto staff = [](std::string tag) {
    return [tag](const std::string&, const std::string&, const std::string&, bool) -> core::Result<std::string> {
      return tag;
    };
  };
  auto wf = [](const std::string&, const std::string&, const std::string&, const Json&) -> core::Result<std::string> {
    return std::string("run-1");
  };
  // The call consumes the handle, so its result must be assigned back. The second call replaces
  // the first pair, and the subagent runner set earlier has to survive both.
  t = std::move(t).with_runners(staff("first"), wf);
  t = std::move(t).with_runners(staff("second"), wf);
  EXPECT_EQ(*(*t.staff_runner)("a", "b", "c", true), "second");
  EXPECT_EQ(*(*t.workflow_runner)("w", "f", "t", Json::object()), "run-1");
  ASSERT_TRUE(t.subagent_runner);
  EXPECT_EQ(*(*t.subagent_runner)("x", Json::object()), "sub");
}

TEST(ToolHandle, ToolRunningPartAndTodoEvent) {
  auto sink = std::make_shared<RecordingSink>();
  Tools t = make_tools("/w");
  t.events = sink;
  t.emit_tool_running("write_file", "src/a_b.rs");
  ASSERT_TRUE(sink->wait_for(1));
  // In the id the underscore of the tool name becomes a dash, while the path keeps its own:
  // "write_file" turns into "write-file", but "a_b.rs" stays.
  EXPECT_EQ(sink->events[0].dump(),
            R"({"key":"s1","type":"message.part","properties":{"message_id":"m1","part":{"type":"tool",)"
            R"("id":"running-write-file-src/a_b.rs","name":"write_file","state":"running","input":{"path":"src/a_b.rs"},)"
            R"("file":"src/a_b.rs"}}})");
  models::Todo todo;
  // Only the content is set; "pending" and "medium" in the expected text are the defaults of the
  // model.
  todo.content = "x";
  t.emit_todo_updated({todo});
  ASSERT_TRUE(sink->wait_for(2));
  EXPECT_EQ(sink->events[1].dump(),
            R"({"key":"s1","type":"todo.updated","properties":{"session_id":"s1","todos":)"
            R"([{"content":"x","status":"pending","priority":"medium"}]}})");

  // Blank paths and a missing session announce nothing.
  t.emit_tool_running("write_file", "   ");
  Tools no_session = make_tools("/w", "");
  no_session.events = sink;
  no_session.emit_tool_running("write_file", "a");
  t.emit_todo_updated({});  // a marker that arrives after anything sent before it
  ASSERT_TRUE(sink->wait_for(3));
  // Leaves a stray fourth event time to show up. Two events came earlier and the marker is the
  // third, so a higher count means that one of the silent calls did announce something.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sink->count(), 3u);
}

TEST(ToolHandle, TruncateCutsOnCharacters) {
  EXPECT_EQ(tools::truncate_str("abcdef", 3), "abc…");
  EXPECT_EQ(tools::truncate_str("abc", 3), "abc");
  // Four Persian letters take 8 bytes in UTF-8, so a limit counted in bytes would keep only two of
  // them. The ellipsis comes on top of the limit, and only when something was cut.
  EXPECT_EQ(tools::truncate_str("سلام دنیا", 4), "سلام…");
  EXPECT_EQ(tools::truncate_str("", 0), "");
}
