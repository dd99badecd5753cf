/*
 * Drives the extractor, the profile code and the daily maintenance against real files and a fake
 * model, and checks what ends up on disk. Replies are queued before the call that uses them and
 * are taken in the order pushed, so an extraction that meets similar stored memories needs its
 * memories reply first and its decisions reply second. Results are read back through the memory
 * service, the report journal and the profile files.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "agent/runner/types.hpp"
#include "fixture.hpp"
#include "memory_extract/maintenance.hpp"
#include "memory_report/report.hpp"
#include "persona/persona.hpp"

namespace memory_extract::test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(ExtractFixture, OverlappingMemoriesGoToOneMergeRequest) {
  // This entry differs from each extracted body only in its last word, which is what sends all
  // three to the merge step instead of straight into the store.
  auto existing = workspace_memory().add_ext("preference", {}, "User prefers dark theme in the editor", 1.0f, false);
  ASSERT_TRUE(existing.ok());
  auto sid = session({{"user", "Dark theme everywhere please: terminal, browser, slides."}});
  fake.push(FakeReply::text(R"({"memories":[
    {"kind":"preference","body":"User prefers dark theme in the terminal"},
    {"kind":"preference","body":"User prefers dark theme in the browser"},
    {"kind":"fact","body":"User prefers dark theme in the slides"}]})"));
  // update merges item 0; 1.0 names no item, so item 1 is stored; item 5 of three is ignored.
  fake.push(FakeReply::text(
      R"({"decisions":[{"i":0,"action":"update"},{"i":1.0,"action":"skip"},{"i":5,"action":"skip"},{"i":2,"action":"skip"}]})"));
  ASSERT_TRUE(ex->run_extraction(sid, workspace).ok());

  // One request extracts and one decides for the three items together; a merge call per item would
  // make four.
  ASSERT_EQ(fake.request_count(), 2u);
  auto merge_req = request_text(1);
  EXPECT_EQ(merge_req.rfind("You manage a memory store. 3 new memories", 0), 0u);
  // Item 2 is a fact while the entry listed under it is a preference, so similarity is looked for
  // across kinds.
  EXPECT_NE(merge_req.find("Item 2:\nExisting similar memories:\n[0] kind=preference tags=[]\n"), std::string::npos);

  auto merged = workspace_memory().find(existing.value().first.id);
  ASSERT_TRUE(merged);
  // An update keeps the id of the stored entry and appends the new body on its own line.
  EXPECT_EQ(merged->second.body, "User prefers dark theme in the editor\nUser prefers dark theme in the terminal");
  auto report = memory_report::load(dir.path()).at(0);
  ASSERT_EQ(report.merged.size(), 1u);
  EXPECT_EQ(report.merged[0].preview, "User prefers dark theme in the editor");
  ASSERT_EQ(report.added.size(), 1u);
  EXPECT_EQ(report.added[0].preview, "User prefers dark theme in the browser");
  ASSERT_EQ(report.skipped.size(), 1u);
  EXPECT_EQ(report.skipped[0].kind, "fact");
  // One entry existed and one was added; the merged and the skipped item add none, so 1 + 1 = 2.
  EXPECT_EQ(workspace_memory().list().size(), 2u);
}

// The fallback is to store, so a poor answer from the model can leave near duplicates but does not
// lose a memory.
TEST_F(ExtractFixture, MergeCallWithoutUsableAnswerStoresEveryItem) {
  (void)workspace_memory().add_ext("preference", {}, "User prefers dark theme in the editor", 1.0f, false);
  auto sid = session({{"user", "Dark theme in the terminal and the browser too."}});
  fake.push(FakeReply::text(R"({"memories":[{"kind":"preference","body":"User prefers dark theme in the terminal"},
    {"kind":"preference","body":"User prefers dark theme in the browser"}]})"));
  fake.push(FakeReply::text(R"({"decisions":[{"i":0}]})"));  // no action: store
  ASSERT_TRUE(ex->run_extraction(sid, workspace).ok());
  auto report = memory_report::load(dir.path()).at(0);
  // Item 0 has a decision without an action and item 1 has no decision at all; both count as
  // added.
  EXPECT_EQ(report.added.size(), 2u);
  EXPECT_TRUE(report.merged.empty());
  EXPECT_TRUE(report.skipped.empty());
}

TEST_F(ExtractFixture, ProfileRebuildsEveryFortyAutoMemoriesAndKeepsThreeBackups) {
  set_memory([](auto& m) { m.persona_max_chars = 100; });  // acts as 500
  auto sid = session({{"user", "hi"}});
  auto company = memory::MemoryService::open_for(dir.path(), "default");
  // Each body gets two words of its own, so that entries are not taken for repeats: i = 2 gives
  // "distinct fact number 2 zq15838".
  auto add_auto = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      (void)company.add_ext("fact", {"auto"}, "distinct fact number " + std::to_string(i) + " zq" + std::to_string(i * 7919), 0.6f, false);
  };
  (void)company.add_ext("fact", {}, "Hand-written note that is not automatic", 1.0f, false);
  // With the hand-written note the store now holds 40 entries, but only 39 carry the auto tag, so
  // the rebuild must not start yet.
  add_auto(0, 39);
  auto s = ex->current_settings();
  ex->maybe_rebuild_persona(sid, s);
  EXPECT_EQ(fake.request_count(), 0u);

  add_auto(39, 40);
  // The reply is 604 characters long: trimming the spaces leaves 600, and the limit then cuts it
  // to 500.
  fake.push(FakeReply::text("  " + std::string(600, 'a') + "  "));
  ex->maybe_rebuild_persona(sid, s);
  ASSERT_EQ(fake.request_count(), 1u);
  const fs::path file = dir.path() / "ai" / "persona.md";
  EXPECT_EQ(slurp(file), std::string(500, 'a'));
  // The hand-written note does not count towards the forty, yet it is part of what the model
  // reads.
  EXPECT_NE(request_text(0).find("- (fact) Hand-written note"), std::string::npos);
  EXPECT_NE(request_text(0).find("(≤ 500 characters)"), std::string::npos);

  ex->maybe_rebuild_persona(sid, s);  // stamped at 40: the next one needs 80
  EXPECT_EQ(fake.request_count(), 1u);
  add_auto(40, 80);
  fake.push(FakeReply::text("second"));
  ex->maybe_rebuild_persona(sid, s);
  ASSERT_EQ(fake.request_count(), 2u);
  // rebuild_persona does not wait for the count. These two calls bring the profile to four
  // versions, just enough to fill the current file and three backups.
  for (const char* t : {"third", "fourth"}) {
    fake.push(FakeReply::text(t));
    ASSERT_TRUE(ex->rebuild_persona("default").ok());
  }
  // Each write shifts the older versions by one, so .1 is the one replaced last and .3 the oldest.
  EXPECT_EQ(slurp(file), "fourth");
  EXPECT_EQ(slurp(file.string() + ".1"), "third");
  EXPECT_EQ(slurp(file.string() + ".2"), "second");
  EXPECT_EQ(slurp(file.string() + ".3"), std::string(500, 'a'));

  // A temporary file that cannot be created keeps the current profile and its backups.
  fs::create_directories(file.string() + ".tmp");
  // The model's answer is usable, so the failure can only come from writing the file. That .1 is
  // still "third" shows the backups are not shifted when the temporary file fails.
  fake.push(FakeReply::text("fifth"));
  auto failed = ex->rebuild_persona("default");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(slurp(file), "fourth");
  EXPECT_EQ(slurp(file.string() + ".1"), "third");

  // The profile block reaches the run hooks.
  agent::runner::RunHooks hooks;
  app->services.contribute(hooks);
  ASSERT_TRUE(hooks.persona_hint);
  EXPECT_EQ(hooks.persona_hint("default"), "\n\n=== USER PROFILE (long-term — always consider this) ===\nfourth\n===");
}

TEST(PersonaFile, PathsKeysAndBlankProfiles) {
  auto dir = core::TempDir::create("pf").value();
  const fs::path d = dir.path();
  struct Case { const char* company; const char* file; const char* key; };
  // A blank company counts as the default one. Other names lose the characters that do not fit:
  // "Acme Corp!" becomes AcmeCorp. "!!!" has nothing left and falls back to persona-default.md,
  // which is a different file from persona.md.
  for (auto c : {Case{"default", "persona.md", "__persona__"}, Case{"  ", "persona.md", "__persona__"},
                 Case{"Acme Corp!", "persona-AcmeCorp.md", "__persona__AcmeCorp"},
                 Case{"!!!", "persona-default.md", "__persona__default"}}) {
    EXPECT_EQ(persona::persona_path_for(d, c.company), d / "ai" / c.file) << c.company;
    EXPECT_EQ(persona::persona_watermark_key(c.company), c.key) << c.company;
  }
  // Writing a blank profile succeeds, but the hint is then empty, without the heading, so the
  // prompt gains no empty block.
  ASSERT_TRUE(persona::write_persona_for(d, "default", "\n \n").ok());
  EXPECT_EQ(persona::persona_hint_for(d, "default"), "");
  ASSERT_TRUE(persona::write_persona_for(d, "default", "\n  Likes short answers.\n").ok());
  EXPECT_EQ(persona::persona_hint_for(d, "default"),
            "\n\n=== USER PROFILE (long-term — always consider this) ===\nLikes short answers.\n===");
}

TEST_F(ExtractFixture, DailyMaintenancePrunesEachFolderAndReportsOnce) {
  set_memory([](auto& m) {
    m.retention_days = 1;
    m.retention_min_keep_l1 = 20;
  });
  // Twice the one-day retention, so all 25 entries of a folder are old enough to go and only the
  // minimum of 20 holds any back.
  const int64_t two_days_ago = (std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch()) -
                                std::chrono::hours(48))
                                   .count();
  for (const char* ws : {"wa", "wb"}) {
    auto svc = memory::MemoryService::from_roots({dir.path() / "ai" / "sessions" / ws / "memory"});
    int64_t t = two_days_ago;
    // Each reading is one millisecond later, which gives the entries distinct times and a definite
    // oldest. The lambda refers to t, so t must outlive the adds.
    svc.set_wall_clock([&t] { return t++; });
    for (int i = 0; i < 25; ++i) (void)svc.add_ext("fact", {}, "old entry " + std::to_string(i) + " q" + std::to_string(i * 31), 1.0f, false);
  }
  ASSERT_TRUE(spawn_daily_maintenance(*app, clock).ok());
  // The first run starts at once, without the clock moving; wait for its report.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The wait uses real time and gives up after ten seconds, so a run that reports nothing fails
  // the size check below instead of hanging.
  while (memory_report::load(dir.path()).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto journal = memory_report::load(dir.path());
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].source, "maintenance");
  // Each folder drops 25 - 20 = 5 entries, and both folders share one report: 2 * 5 = 10.
  EXPECT_EQ(journal[0].summary(), "10 pruned");
  for (const char* ws : {"wa", "wb"})
    EXPECT_EQ(memory::MemoryService::from_roots({dir.path() / "ai" / "sessions" / ws / "memory"}).list().size(), 20u);

  // The 20 entries left in each folder are still past the retention age; the minimum alone
  // protects them.
  EXPECT_EQ(run_maintenance_once(*app), 0u);  // nothing left to delete: nothing recorded
  EXPECT_EQ(memory_report::load(dir.path()).size(), 1u);
}

}  // namespace
}  // namespace memory_extract::test
