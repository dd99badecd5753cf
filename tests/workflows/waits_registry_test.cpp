/*
 * Pins down the waiting records on disk, the reading of delays and deadlines, and the in-memory
 * registry that cancels runs. Each record is a JSON file named after its run id; saving replaces
 * it, listing sorts by deadline and claiming removes it. Files that do not hold a complete record
 * are skipped but left in place. The registry ties run ids to a channel and peer, and cancelling
 * such a pair sets the flags of the runs still registered.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "stores/json_files.hpp"
#include "test_support.hpp"
#include "workflows/engine/registry.hpp"
#include "workflows/waits.hpp"

namespace fs = std::filesystem;
namespace wf = workflows;
namespace waits = workflows::waits;
using core::json::Json;

namespace {

class WaitsTest : public testing_support::DataDirTest {
 protected:
  // Fills the record with non-empty values, so that a member lost between saving and loading shows
  // up in the comparison. Run id, workflow id and deadline are parameters because listing,
  // clearing and sorting depend on them.
  static waits::WaitingRecord record(const std::string& run_id, const std::string& workflow_id,
                                     const std::string& deadline) {
    waits::WaitingRecord r;
    r.run_id = run_id;
    r.workspace = "ws";
    r.workflow.id = workflow_id;
    r.trigger = "on_demand";
    r.wait_node = "w";
    r.wait_kind = "wait.reply";
    r.deadline_iso = deadline;
    r.context = {{"peer", "42"}};
    r.visited = {"a"};
    r.stack = {"b"};
    r.hops = {{"a", "done", "2025-01-01T00:00:00+00:00"}, {"w", "wait", "2025-01-01T00:00:01+00:00"}};
    // 0.25 has an exact binary form, so the file text can be compared literally.
    r.cost = 0.25;
    r.started_at = "2025-01-01T00:00:00+00:00";
    r.waits_taken = 3;
    return r;
  }
  fs::path waiting() const { return waits::waiting_dir(dir()); }
  // Keeps the order of the listing, so callers can check the sorting too.
  std::vector<std::string> listed_ids() const {
    std::vector<std::string> ids;
    for (const auto& r : waits::list(dir())) ids.push_back(r.run_id);
    return ids;
  }
};

}  // namespace

TEST(ParseSecsTest, Table) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    Json value;
    // The expected seconds with a default of 3600. Numbers are cut to whole seconds and raised to
    // at least 1, so 2.7 gives 2 and -5 gives 1. Values that are neither number nor string give
    // the default, as does blank text. Too large a value stops at kMax.
    uint64_t want;
  } cases[] = {
      {90, 90},         {0, 1},           {-5, 1},           {2.7, 2},          {0.2, 1},
      {true, 3600},     {nullptr, 3600},  {Json::array(), 3600}, {Json::object(), 3600},
      {"", 3600},       {"   ", 3600},    {"90", 90},        {" 2.5 ", 2},      {"1e3", 1000},
      {"-3", 1},        {"0", 1},         {"1.5h", 5400},    {".5h", 1800},     {"2 d", 172800},
      {"3 Weeks", 1814400}, {"10m", 600}, {"10 MIN", 600},   {"10 minutes", 600}, {"10mi", 10},
      {"2 months", 2},  {"5ms", 5},       {"30 seconds", 30}, {"h", 12960000},  {"abc", 3600},
      {"1.2.3h", 12960000}, {"inf", kMax}, {"1e30", kMax},   {"nan", 1},        {"\u2003 7 \u00a0", 7},
      {1e300, kMax},
  };
  // Text is a number followed by a unit: "1.5h" is 1.5 * 3600 = 5400. An unknown unit counts as
  // seconds, so "10mi" is 10 and "2 months" is 2. If the number part cannot be read, the default
  // takes its place and is still multiplied: "h" gives 3600 * 3600 = 12960000, while "abc" has no
  // known unit and stays 3600.
  for (const auto& c : cases) EXPECT_EQ(waits::parse_secs(c.value, 3600), c.want) << c.value.dump();
  EXPECT_EQ(waits::parse_secs("", 86400), 86400u);
  EXPECT_EQ(waits::parse_secs("", 0), 0u);  // the default comes back unchanged
}

TEST(DeadlineTest, FromNowAndCappedAtTheLastTime) {
  const std::string before = stores::now_iso();
  const std::string soon = waits::deadline_iso_from_now(1);
  // Both texts have the same layout and offset, so comparing them as strings compares the times.
  EXPECT_GT(soon, before);
  EXPECT_TRUE(soon.ends_with("+00:00")) << soon;
  // The cap is the last instant that fits a signed 64-bit count of nanoseconds since 1970.
  EXPECT_EQ(waits::deadline_iso_from_now(std::numeric_limits<uint64_t>::max()),
            "2262-04-11T23:47:16.854775807+00:00");
  // About 3,170 years ahead, far below the integer limit but still past the cap.
  EXPECT_EQ(waits::deadline_iso_from_now(100000000000ull), "2262-04-11T23:47:16.854775807+00:00");
}

TEST_F(WaitsTest, SaveLoadListAndTheFileForm) {
  EXPECT_TRUE(waits::list(dir()).empty());  // no folder yet
  ASSERT_TRUE(waits::save(dir(), record("r1", "wf-1", "2025-01-01T00:00:10+00:00")).ok());
  ASSERT_TRUE(fs::is_directory(waiting()));
  const std::string text = testing_support::read_file(waits::path_for(dir(), "r1"));
  // The exact start and end fix the member order, the two-space indent and the missing final
  // newline.
  EXPECT_TRUE(text.starts_with("{\n  \"run_id\": \"r1\",\n  \"workspace\": \"ws\",\n  \"workflow\": {"));
  EXPECT_NE(text.find("\"cost\": 0.25,\n  \"started_at\""), std::string::npos);
  EXPECT_TRUE(text.ends_with("\"waits_taken\": 3\n}"));
  auto loaded = waits::load(dir(), "r1");
  ASSERT_TRUE(loaded);
  // Comparing the JSON forms covers all stored members at once.
  EXPECT_EQ(loaded->to_json(), record("r1", "wf-1", "2025-01-01T00:00:10+00:00").to_json());
  EXPECT_FALSE(waits::load(dir(), "nobody"));

  // Saving again replaces the whole file.
  auto changed = record("r1", "wf-1", "2025-01-01T00:00:10+00:00");
  changed.stack.clear();
  ASSERT_TRUE(waits::save(dir(), changed).ok());
  EXPECT_TRUE(waits::load(dir(), "r1")->stack.empty());

  // Sorted by deadline text; ".tmp", ".JSON" and bare names are passed over.
  ASSERT_TRUE(waits::save(dir(), record("r2", "wf-1", "2025-01-01T00:00:09.5+00:00")).ok());
  // As text, ":09.5" sorts before ":10", so r1 comes last although it was saved first.
  ASSERT_TRUE(waits::save(dir(), record("r3", "wf-1", "2025-01-01T00:00:09.5+00:00")).ok());
  // The content is a valid record each time, so only the file name can be the reason for skipping
  // it.
  for (const char* name : {"a.tmp", "a.JSON", "a"})
    testing_support::write_file(waiting() / name, testing_support::read_file(waits::path_for(dir(), "r2")));
  const auto ids = listed_ids();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[2], "r1");
  // r2 and r3 share a deadline, so their order is left open and they are compared as a set.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.begin() + 2), (std::set<std::string>{"r2", "r3"}));
}

TEST_F(WaitsTest, RecordsMissingAMemberOrHoldingNullAreSkipped) {
  const Json full = record("base", "wf", "2025").to_json();
  // Ties the test to the number of members: the loop below writes two faulty files for each of
  // them.
  ASSERT_EQ(full.size(), 18u);
  int n = 0;
  for (const auto& [key, _] : full.items()) {
    // The increment happens after `a` is built, so both names carry the same number, such as "m0"
    // and "n0".
    const std::string a = "m" + std::to_string(n), b = "n" + std::to_string(n++);
    Json without = full, with_null = full;
    // The id is set before the member is removed or nulled. The other way round, the round for
    // "run_id" itself would put a good value back.
    without["run_id"] = a;
    without.erase(key);
    with_null["run_id"] = b;
    with_null[key] = nullptr;
    testing_support::write_file(waiting() / (a + ".json"), core::json::dump_pretty(without));
    testing_support::write_file(waiting() / (b + ".json"), core::json::dump_pretty(with_null));
    EXPECT_FALSE(waits::load(dir(), a)) << "without " << key;
    EXPECT_FALSE(waits::load(dir(), b)) << "null " << key;
  }
  Json extra = full;
  extra["run_id"] = "extra";
  extra["surplus"] = "ignored";
  testing_support::write_file(waiting() / "extra.json", core::json::dump_pretty(extra));
  // Dropping the opening brace of the full record and putting a new start before it yields an
  // object with "run_id" twice, first "dup" and then "base".
  testing_support::write_file(waiting() / "dup.json",
                              "{\"run_id\": \"dup\", " + core::json::dump_compact(full).substr(1));  // run_id twice
  testing_support::write_file(waiting() / "arr.json", core::json::dump_compact(Json::array({full})));
  Json escaping = full;
  // The file name is harmless, but the id inside could not name a record, so the listing passes it
  // over.
  escaping["run_id"] = "../../config/x";
  testing_support::write_file(waiting() / "esc.json", core::json::dump_pretty(escaping));
  // An unknown member is no obstacle, so this is the one file that counts as a record.
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"extra"});
  EXPECT_FALSE(waits::load(dir(), "../waiting/extra"));
  auto bad = record("../../x", "wf", "2025");
  // Saving reports an id with path parts as an error and writes nothing.
  auto saved = waits::save(dir(), bad);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message, "cannot serialize wait: run id '../../x' cannot name a waiting record");
  EXPECT_FALSE(fs::exists(dir() / "x.json"));
  EXPECT_TRUE(fs::exists(waiting() / "dup.json"));  // unreadable files stay
}

TEST_F(WaitsTest, ClearForWorkflowMatchesTheIdExactly) {
  // "wf-10" begins with the id being cleared and "WF-1" differs only in case; both must survive.
  for (auto [run, workflow] : {std::pair{"a", "wf-1"}, {"b", "wf-10"}, {"c", "WF-1"}, {"d", "wf-1"}})
    ASSERT_TRUE(waits::save(dir(), record(run, workflow, "2025")).ok());
  testing_support::write_file(waiting() / "broken.json", "{");
  waits::clear_for_workflow(dir(), "wf-1");
  const auto kept = listed_ids();
  EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()), (std::set<std::string>{"b", "c"}));
  EXPECT_TRUE(fs::exists(waiting() / "broken.json"));
  waits::clear_for_workflow(dir() / "nowhere", "wf-1");  // no folder: nothing happens
}

TEST_F(WaitsTest, ClaimTakesTheRecordOnce) {
  ASSERT_TRUE(waits::save(dir(), record("r1", "wf", "2025")).ok());
  // Claiming returns the record and removes its file in one call, so of two callers only one gets
  // to resume the run.
  auto first = waits::claim(dir(), "r1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->waits_taken, 3u);
  EXPECT_FALSE(waits::claim(dir(), "r1"));
  // The claim leaves no helper file behind either.
  EXPECT_TRUE(fs::is_empty(waiting()));
  // A file that is no record is left where it was.
  testing_support::write_file(waits::path_for(dir(), "bad"), "{\"run_id\": 1}");
  EXPECT_FALSE(waits::claim(dir(), "bad"));
  // A refused claim must leave the bytes as they were, not just the file name.
  EXPECT_EQ(testing_support::read_file(waits::path_for(dir(), "bad")), "{\"run_id\": 1}");
  EXPECT_FALSE(waits::claim(dir(), "../r1"));
}

TEST(VisitedSetTest, DuplicatesCollapse) {
  EXPECT_EQ(waits::to_visited_set({"a", "b", "a"}), (std::set<std::string>{"a", "b"}));
}

TEST(RunRegistryTest, CancelConvoTable) {
  wf::engine::RunRegistry reg;
  EXPECT_EQ(reg.cancel_convo("c1", "p1"), 0u);  // nothing bound

  // The returned flag is shared with the registry: cancelling through the registry is seen here.
  auto flag = reg.register_run("r1");
  reg.bind("c1", "p1", "r1");
  reg.bind("c1", "p1", "r1");  // one entry
  EXPECT_EQ(reg.bound("c1", "p1"), std::vector<std::string>{"r1"});
  EXPECT_EQ(reg.cancel_convo("c1", "p1"), 1u);
  EXPECT_TRUE(flag->load());
  // The count covers bound runs that are still registered, whether or not their flag was already
  // set.
  EXPECT_EQ(reg.cancel_convo("c1", "p1"), 1u);  // still registered: counted again

  // Two bound, one finished: the other is cancelled and the list keeps only it.
  auto f2 = reg.register_run("r2");
  auto f3 = reg.register_run("r3");
  reg.bind("c2", "p2", "r2");
  reg.bind("c2", "p2", "r3");
  // Finishing takes r2 out of the registry, so the cancel below neither counts it nor sets its
  // flag, and drops it from the list.
  reg.finish("r2");
  EXPECT_EQ(reg.cancel_convo("c2", "p2"), 1u);
  EXPECT_FALSE(f2->load());
  EXPECT_TRUE(f3->load());
  EXPECT_EQ(reg.bound("c2", "p2"), std::vector<std::string>{"r3"});

  // Empty channel or peer binds nothing.
  auto f4 = reg.register_run("r4");
  reg.bind("", "p4", "r4");
  reg.bind("c4", "", "r4");
  EXPECT_EQ(reg.cancel_convo("", "p4"), 0u);
  EXPECT_EQ(reg.cancel_convo("c4", ""), 0u);
  EXPECT_FALSE(f4->load());

  // Finishing an unknown id has no effect.
  reg.finish("never-registered");

  // Registering again replaces the flag; the binding stays.
  auto old_flag = reg.register_run("r5");
  reg.bind("c5", "p5", "r5");
  auto new_flag = reg.register_run("r5");
  // The binding holds the run id, not the flag, so the cancel reaches the flag registered last and
  // leaves the old one unset.
  EXPECT_EQ(reg.cancel_convo("c5", "p5"), 1u);
  EXPECT_TRUE(new_flag->load());
  EXPECT_FALSE(old_flag->load());

  // A new registration prunes finished runs from every list.
  reg.finish("r3");
  // r3 was finished above but its id could still be listed; registering an unrelated run clears it
  // from the c2/p2 list.
  reg.register_run("r6");
  EXPECT_TRUE(reg.bound("c2", "p2").empty());
}
