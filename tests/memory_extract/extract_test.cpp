#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "fixture.hpp"
#include "memory_report/report.hpp"
#include "persona/persona.hpp"

namespace memory_extract::test {
namespace {

const char* kTabs = R"({"memories":[{"kind":"preference","body":"User prefers tabs over spaces"}]})";

TEST_F(ExtractFixture, StoresJournalsAnnouncesAndMovesTheWatermark) {
  auto events = app->bus().subscribe_global();
  auto sid = session({{"user", "I always indent with tabs, never spaces."}, {"assistant", "Noted, tabs it is."}});
  fake.push(FakeReply::text("Here you go:\n```json\n" + std::string(kTabs) + "\n```"));
  ASSERT_TRUE(ex->run_extraction(sid, workspace).ok());

  auto entries = workspace_memory().list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].body, "User prefers tabs over spaces");
  EXPECT_EQ(entries[0].tags, std::vector<std::string>{"auto"});
  EXPECT_FLOAT_EQ(entries[0].salience, 0.6f);
  EXPECT_NE(entries[0].id.find("-user-prefer-tab-over-space"), std::string::npos) << entries[0].id;

  auto journal = memory_report::load(dir.path());
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal[0].source, "extract");
  EXPECT_EQ(journal[0].added.size(), 1u);

  std::vector<std::string> types;
  for (auto r = events.try_recv(); r.value; r = events.try_recv()) {
    types.push_back(r.value->type);
    if (r.value->type == "memory.changed") EXPECT_NE(r.value->properties.dump().find("1 new"), std::string::npos);
    if (r.value->type == "memory.autoloaded") EXPECT_EQ(r.value->properties["saved"], 1);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"memory.changed", "memory.autoloaded"}));

  // The request carried the window; nothing new now means no model call.
  EXPECT_NE(request_text(0).find("user: I always indent with tabs"), std::string::npos);
  EXPECT_EQ(ex->watermark(sid).extracted, 2u);
  auto again = ex->run_extraction(sid, workspace);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "no new turns");
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(ExtractFixture, FailuresLeaveTheWatermark) {
  auto sid = session({{"user", "short"}, {"assistant", "  "}, {"user", "tiny?"}});  // window of 23 chars
  auto r = ex->run_extraction(sid, workspace);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "window too small (23 chars)");

  add(sid, "assistant", "A longer answer about tabs and spaces.");
  fake.push(FakeReply::text("I could not find anything."));
  r = ex->run_extraction(sid, workspace);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "no JSON in extractor response");
  EXPECT_EQ(ex->watermark(sid).extracted, 0u);

  // A reply that never comes: the deadline passes on the manual clock.
  std::promise<void> release;
  auto released = release.get_future().share();
  fake.on_request([released](const testing_support::RecordedRequest&) {
    released.wait();
    return std::optional<FakeReply>(FakeReply::text("{}"));
  });
  auto run = std::async(std::launch::async, [&] { return ex->run_extraction(sid, workspace); });
  while (clock->waiters() == 0) std::this_thread::yield();
  clock->advance(kExtractDeadline + std::chrono::seconds(1));
  auto timed = run.get();
  release.set_value();
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(timed.error().message, "extract timeout");
  EXPECT_EQ(ex->watermark(sid).extracted, 0u);

  // The next window starts at the same first message.
  fake.wait_idle();
  ASSERT_TRUE(fake.wait_for_requests(2));
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(request_text(i).rfind("Conversation window:\nuser: short\nuser: tiny?", 0), 0u);
}

TEST_F(ExtractFixture, ChannelSessionStoresInTheChannelMemory) {
  auto sid = session({{"user", "Our team standup is every Monday at nine."}});
  app->sessions.with([&](stores::sessions::SessionStore& s) { s.update_session(sid, {{"channel", Json("tg-42")}}); });
  fake.push(FakeReply::text(R"({"memories":[{"kind":"fact","body":"Team standup is every Monday at nine"}]})"));
  ASSERT_TRUE(ex->run_extraction(sid, workspace).ok());
  EXPECT_EQ(memory::MemoryService::for_channel(dir.path(), "tg-42").list().size(), 1u);
  EXPECT_TRUE(workspace_memory().list().empty());
}

TEST_F(ExtractFixture, LongBacklogSendsTheNewestWholeMessagesThatFit) {
  std::vector<std::pair<std::string, std::string>> msgs;
  for (int i = 0; i < 30; ++i) msgs.push_back({i % 2 ? "assistant" : "user", "m" + std::to_string(i) + " " + std::string(2000, 'x')});
  auto sid = session(msgs);
  fake.push(FakeReply::text(R"({"memories":[]})"));
  ASSERT_TRUE(ex->run_extraction(sid, workspace).ok());
  auto text = request_text(0);
  EXPECT_EQ(text.find("m0 "), std::string::npos);
  EXPECT_NE(text.find("assistant: m29 "), std::string::npos);
  EXPECT_NE(text.find("\nuser: m12 "), std::string::npos);  // 19 messages of 2,015 characters fit
  EXPECT_EQ(text.find("m10 "), std::string::npos);
  EXPECT_EQ(ex->watermark(sid).extracted, 30u);
  EXPECT_TRUE(memory_report::load(dir.path()).empty());
}

TEST_F(ExtractFixture, TriggersRespectCountsSettingsAndTheRunningGuard) {
  auto sid = session({{"user", "I like my reports in Markdown tables."}, {"assistant", "Will do."}});
  set_memory([](auto& m) { m.extract_every_n_turns = 3; });
  ex->maybe_extract_run_end(sid, workspace);
  EXPECT_EQ(ex->running_tasks(), 0u);  // two new messages, three needed

  // The memory manager's own chat is never read.
  auto mem = session({{"user", "x"}, {"user", "y"}, {"user", "z"}}, "mem");
  app->sessions.with([&](stores::sessions::SessionStore& s) { s.update_session(mem, {{"kind", Json("memory")}}); });
  ex->maybe_extract_run_end(mem, workspace);
  ex->maybe_extract_idle(mem, workspace);
  EXPECT_EQ(ex->running_tasks(), 0u);

  // Idle: after the delay on the clock, one run; a second spawn meanwhile does nothing.
  std::promise<void> release;
  auto released = release.get_future().share();
  fake.on_request([released](const testing_support::RecordedRequest&) {
    released.wait();
    return std::optional<FakeReply>(FakeReply::text(kTabs));
  });
  ex->maybe_extract_idle(sid, workspace);
  while (clock->waiters() == 0) std::this_thread::yield();
  clock->advance(std::chrono::seconds(30));
  ASSERT_TRUE(fake.wait_for_requests(1));
  EXPECT_FALSE(ex->spawn_extraction(sid, workspace));
  release.set_value();
  while (ex->running_tasks() > 0) std::this_thread::yield();
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(workspace_memory().list().size(), 1u);
  EXPECT_TRUE(ex->spawn_extraction(sid, workspace));  // the guard is free again (ends "no new turns")
}

TEST_F(ExtractFixture, IdleChecksOfOneSessionShareOneWaitThatEachMessageMoves) {
  auto sid = session({{"user", "I like my reports in Markdown tables."}, {"assistant", "Will do."}});
  fake.push(FakeReply::text(kTabs));
  // A burst of messages keeps one waiting task, not one per message.
  for (int i = 0; i < 20; ++i) ex->maybe_extract_idle(sid, workspace);
  while (clock->waiters() == 0) std::this_thread::yield();
  EXPECT_EQ(ex->running_tasks(), 1u);
  // A message 20 s later moves the deadline: 30 s after the first message nothing runs yet.
  clock->advance(std::chrono::seconds(20));
  ex->maybe_extract_idle(sid, workspace);
  clock->advance(std::chrono::seconds(15));
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_EQ(ex->running_tasks(), 1u);
  clock->advance(std::chrono::seconds(20));
  ASSERT_TRUE(fake.wait_for_requests(1));
  while (ex->running_tasks() > 0) std::this_thread::yield();
  EXPECT_EQ(fake.request_count(), 1u);
}

// Zero and off in the extraction settings: a zero count or delay acts as one, a zero cap
// keeps one memory, and switched off neither trigger runs.
TEST_F(ExtractFixture, ZeroSettingsActAsOneAndOffStopsBothTriggers) {
  const std::string three =
      R"({"memories":[{"kind":"preference","body":"User prefers tabs over spaces"},)"
      R"({"kind":"fact","body":"The project builds with CMake and Ninja"},)"
      R"({"kind":"fact","body":"The team deploys every Friday afternoon"}]})";
  auto wait_idle = [&] { while (ex->running_tasks() > 0) std::this_thread::yield(); };

  // Off: a turn with plenty of new messages and an idle check after its delay run nothing.
  auto sid = session({{"user", "I always indent with tabs, never spaces."}, {"assistant", "Noted, tabs it is."}});
  set_memory([](auto& m) {
    m.auto_extract_enabled = false;
    m.extract_every_n_turns = 1;
  });
  ex->maybe_extract_run_end(sid, workspace);
  EXPECT_EQ(ex->running_tasks(), 0u);
  ex->maybe_extract_idle(sid, workspace);
  while (clock->waiters() == 0) std::this_thread::yield();
  clock->advance(std::chrono::seconds(31));
  wait_idle();
  EXPECT_EQ(fake.request_count(), 0u);

  // Zero count acts as one; a zero cap keeps the first memory of the reply.
  set_memory([](auto& m) {
    m.auto_extract_enabled = true;
    m.extract_every_n_turns = 0;
    m.extract_max_memories = 0;
  });
  fake.push(FakeReply::text(three));
  ex->maybe_extract_run_end(sid, workspace);
  ASSERT_TRUE(fake.wait_for_requests(1));
  wait_idle();
  auto entries = workspace_memory().list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].body, "User prefers tabs over spaces");

  // A zero delay waits one second on the clock, not zero.
  set_memory([](auto& m) { m.extract_idle_secs = 0; });
  add(sid, "user", "Also, the team deploys every Friday afternoon.");
  fake.push(FakeReply::text(three));
  ex->maybe_extract_idle(sid, workspace);
  while (clock->waiters() == 0) std::this_thread::yield();
  clock->advance(std::chrono::milliseconds(999));
  EXPECT_EQ(fake.request_count(), 1u);
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(fake.wait_for_requests(2));
  wait_idle();
}

}  // namespace
}  // namespace memory_extract::test
