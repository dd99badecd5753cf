// Long-term memory through the running API: the change journal endpoint, "memory.changed"
// on the global event stream, and the recall hooks that every run takes from the services.
#include "agent/runner/types.hpp"
#include "memory/service.hpp"
#include "memory_report/report.hpp"
#include "session_fixture.hpp"

namespace session_tests {
namespace {

TEST_F(SessionApiTest, MemoryChangesReachTheJournalAndTheEventStream) {
  auto empty = get("/api/memory/reports");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"reports":[]})");

  auto global = open_events("/api/events");
  ASSERT_TRUE(global);
  EXPECT_EQ(global->next(), "event: __heartbeat\n\n");
  auto r = memory_report::MemoryChangeReport::make("chat", std::nullopt);
  r.added = {memory_report::MemoryChangeItem::of("fact", "a"), memory_report::MemoryChangeItem::of("task", "b")};
  r.reinforced = 1;
  r.pruned = 3;
  memory_report::record(*app_, r);
  const std::string report = r.to_json().dump();
  EXPECT_EQ(global->next(),
            "data: {\"summary\":\"2 new, 1 reinforced, 3 pruned\",\"report\":" + report + "}\nevent: memory.changed\n\n");

  auto listed = get("/api/memory/reports");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "{\"reports\":[" + report + "]}");
}

TEST_F(SessionApiTest, RunsRecallFromTheMemoryFolders) {
  auto hooks = agent::runner::services_for(app_).hooks;
  ASSERT_TRUE(hooks.memory_search && hooks.memory_fallback);
  auto svc = memory::MemoryService::open_for(dir(), "default");
  ASSERT_TRUE(svc.add_ext("fact", {"deploy"}, "deploy script lives in tools/", 1.0f, true).ok());
  ASSERT_TRUE(svc.add_ext("fact", {}, "user likes tea", 2.0f, true).ok());
  auto hits = hooks.memory_search(std::nullopt, std::nullopt, "deploy scripts", 4);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].kind, "fact");
  EXPECT_EQ(hits[0].preview, "deploy script lives in tools/");
  EXPECT_GT(hits[0].score, 0.0f);
  EXPECT_EQ(hooks.memory_fallback(std::nullopt, std::nullopt, 1, 1000, false), "\n- [fact] user likes tea");
  // A channel of the default company reads the company folder after its own.
  EXPECT_EQ(hooks.memory_search(std::string("tg:9"), std::nullopt, "tea", 4).size(), 1u);
}

}  // namespace
}  // namespace session_tests
