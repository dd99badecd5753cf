// The memory service over real folders: search rows, recalls written back, scopes that
// share a company folder, same-millisecond adds, hygiene and expiry, and the change journal.
#include <gtest/gtest.h>

#include <regex>

#include "app_state/app_state.hpp"
#include "memory/index.hpp"
#include "memory/service.hpp"
#include "memory_report/report.hpp"
#include "test_support.hpp"

namespace memory {
namespace {

namespace fs = std::filesystem;
using Tokens = std::vector<std::string>;

// Puts entries with chosen ages and saliences on disk, calls the service and often reads the files
// again, so the checks cover what was really written. Ages are counted back from this fixed
// second, which makes limits exact to the second. Where a service has two roots, their order
// matters: an entry in the first hides one with the same id in the second. The last two tests
// leave the service and check the change journal and the reading of its reports.
constexpr int64_t kNow = 1'700'000'000;

class MemoryServiceTest : public testing_support::DataDirTest {
 protected:
  // The clock reads now_s_ at each call, so a test moves time by changing the field, and the
  // service must not outlive the fixture. The extra 123 ms show up in new ids and fall away in
  // times kept in seconds.
  MemoryService svc(std::vector<fs::path> roots) {
    auto s = MemoryService::from_roots(std::move(roots));
    s.set_wall_clock([this] { return now_s_ * 1000 + 123; });
    return s;
  }
  // Saves through the store and not the service, so age, salience and recalls land in the file as
  // given. An empty body is replaced by a text that contains the id.
  MemoryEntry stored(const fs::path& folder, const std::string& id, float salience, int64_t updated,
                     uint32_t recalls = 0, std::string body = "") {
    MemoryEntry e;
    e.id = id;
    e.salience = salience;
    e.updated = static_cast<uint64_t>(updated);
    e.recalls = recalls;
    e.body = body.empty() ? "memory " + id : body;
    EXPECT_TRUE(MemoryStore::save(folder, e).ok());
    return e;
  }
  Tokens ids(const MemoryService& s) {
    Tokens out;
    for (const auto& [_, e] : s.load_all()) out.push_back(e.id);
    std::sort(out.begin(), out.end());
    return out;
  }
  int64_t now_s_ = kNow;
};

// Search keeps parsed files between calls: its results are those of ranking freshly loaded
// entries, and a file edited by hand, added or removed shows in the next search.
TEST_F(MemoryServiceTest, SearchSeesHandEditsAndRanksAsFreshlyLoadedEntries) {
  set_index_settle_time(std::chrono::nanoseconds(0));  // keep every parse, however new the file
  const fs::path mem = dir() / "mem", company = dir() / "company";
  auto s = svc({mem, company});
  const char* words[] = {"deploy", "scripts", "kettle", "notes", "release", "review", "tea", "build"};
  // Saliences from 0.5 to 4.5, ages up to 39 days and bodies of 3 to 9 words give the ranking
  // factors different values. Ten files go to company and thirty to mem.
  for (int i = 0; i < 40; ++i) {
    MemoryEntry e;
    e.id = "e" + std::to_string(i);
    e.tags = {words[i % 8]};
    e.salience = 0.5f + static_cast<float>(i % 5);
    e.updated = static_cast<uint64_t>(kNow - i * 86400);
    for (int w = 0; w < 3 + i % 7; ++w) e.body += std::string(words[(i * 3 + w) % 8]) + " ";
    ASSERT_TRUE(MemoryStore::save(i % 4 == 0 ? company : mem, e).ok());
  }
  stored(company, "e1", 1, kNow, 0, "kettle hidden by the workspace's own e1");
  // The reference result: loads the entries anew and ranks them at the same second the service's
  // clock gives, so the decay is equal on both sides.
  auto fresh = [&](std::string_view query) {
    std::vector<MemoryEntry> all;
    for (auto& [_, e] : s.load_all()) all.push_back(e);
    std::vector<std::pair<std::string, float>> out;
    for (auto [i, score] : Bm25Retriever{}.rank(query, all, static_cast<uint64_t>(kNow))) out.emplace_back(all[i].id, score);
    return out;
  };
  auto searched = [&](std::string_view query) {
    std::vector<std::pair<std::string, float>> out;
    for (auto& [e, score] : s.search(query, 100)) out.emplace_back(e.id, score);
    return out;
  };
  for (const char* q : {"deploy scripts", "kettle", "notes review release", "tea build deploy kettle", "nothing"}) {
    SCOPED_TRACE(q);
    // Order and scores are compared without a tolerance, so ties must fall the same way too.
    EXPECT_EQ(searched(q), fresh(q));
    EXPECT_EQ(searched(q), fresh(q));  // again, from what the first search kept
  }

  auto first_id = [&](std::string_view query) {
    auto hits = s.search(query, 1);
    return hits.empty() ? std::string() : hits[0].first.id;
  };
  EXPECT_EQ(first_id("zebra"), "");
  // A hand edit that keeps the file's size and only moves its modification time.
  const fs::path e5 = MemoryStore::file_of(mem, "e5");
  std::string text = testing_support::read_file(e5);
  // Searching from 3 passes the opening marker, and adding 4 lands on the first byte of the body.
  // Entry 5 starts with word (5 * 3) % 8 = 7, which is build, and zebra is just as long.
  const size_t at = text.find("---\n", 3) + 4;
  ASSERT_EQ(text.substr(at, 6), "build ");
  text.replace(at, 5, "zebra");
  const auto before = fs::last_write_time(e5);
  testing_support::write_file(e5, text);
  // Set explicitly, because on a coarse file clock a quick rewrite could leave the old time, and
  // then neither size nor time would show the edit.
  fs::last_write_time(e5, before + std::chrono::seconds(1));
  EXPECT_EQ(first_id("zebra"), "e5");
  // An added file, a removed one, and a company entry that the removal uncovers.
  testing_support::write_file(mem / "hand.md", "---\nkind = \"fact\"\n---\nairship zeppelin zeppelin\n");
  EXPECT_EQ(first_id("airship"), "hand");
  // The word occurs in the company's e1, which stays out of the results while mem has its own e1.
  EXPECT_EQ(first_id("hidden"), "");
  ASSERT_TRUE(fs::remove(MemoryStore::file_of(mem, "e1")));
  EXPECT_EQ(first_id("hidden"), "e1");
  ASSERT_TRUE(fs::remove(mem / "hand.md"));
  EXPECT_EQ(first_id("airship"), "");
  EXPECT_EQ(searched("kettle deploy"), fresh("kettle deploy"));
  // The settle time does not belong to one service, so the zero set above would carry over into
  // later tests in this process.
  set_index_settle_time(std::chrono::seconds(2));
}

TEST_F(MemoryServiceTest, SearchListsTheDeployRowFirstAndGetRecordsTheRecall) {
  auto s = svc({dir() / "mem"});
  auto deploy = s.add_ext("fact", {"deploy"}, "deploy script lives in tools/", 1.0f, true);
  ASSERT_TRUE(deploy.ok()) << deploy.error().message;
  ASSERT_TRUE(s.add_ext("preference", {}, "user likes tea", 1.0f, true).ok());
  EXPECT_FALSE(deploy->second);
  // The id is the clock in milliseconds followed by the stemmed words of the text: lives becomes
  // live, and the stop word in drops out.
  EXPECT_EQ(deploy->first.id, std::to_string(kNow * 1000 + 123) + "-deploy-script-live-tool");

  auto hits = s.search("deploy scripts", 10);
  ASSERT_EQ(hits.size(), 1u);
  const std::string row = hits[0].first.to_row(hits[0].second);
  EXPECT_TRUE(std::regex_match(row, std::regex("\\[" + deploy->first.id +
                                               "\\] kind=fact tags=\\[deploy\\] salience=1\\.0 recalls=0 "
                                               "updated=[0-9]+ score=[0-9]+\\.[0-9]{2}\ndeploy script lives in tools/")))
      << row;
  EXPECT_TRUE(s.search("deploy", 0).empty());
  EXPECT_TRUE(s.search("what is it", 5).empty());
  EXPECT_TRUE(s.search("kettle", 5).empty());

  now_s_ += 60;
  auto got = s.get(deploy->first.id);
  ASSERT_TRUE(got);
  auto file = MemoryStore::load_one(dir() / "mem", deploy->first.id);
  ASSERT_TRUE(file);
  // The search above returned this entry too, yet the count is 1: get records a recall and search
  // does not.
  EXPECT_EQ(file->recalls, 1u);
  EXPECT_FLOAT_EQ(file->salience, 1.2f);
  EXPECT_EQ(file->updated, static_cast<uint64_t>(now_s_));
  const std::string text = testing_support::read_file(MemoryStore::file_of(dir() / "mem", deploy->first.id));
  EXPECT_NE(text.find("salience = 1.2\n"), std::string::npos);
  EXPECT_NE(text.find("recalls = 1\n"), std::string::npos);
  EXPECT_FALSE(s.get("nope"));
  // Kinds with equal counts come in no fixed order.
  const std::string stats = s.stats();
  EXPECT_TRUE(stats == "count: 2  total_recalls: 1\n  fact: 1\n  preference: 1" ||
              stats == "count: 2  total_recalls: 1\n  preference: 1\n  fact: 1")
      << stats;
  EXPECT_EQ(MemoryService::from_roots({dir() / "none"}).stats(), "count: 0  total_recalls: 0");
}

TEST_F(MemoryServiceTest, AddsInOneMillisecondKeepBoth) {
  auto s = svc({dir() / "mem"});
  // With false as the last argument an equal text becomes a second entry. The channel test passes
  // true and gets a merge.
  auto a = s.add_ext("fact", {}, "same opening words here", 1.0f, false);
  auto b = s.add_ext("fact", {}, "same opening words here", 1.0f, false);
  // No word is left after the stop words, so the id ends in mem. The empty text of d leads to the
  // same id and gets -2. Saliences are held between 0 and 5: 7 becomes 5 and -1 becomes 0.
  auto c = s.add_ext("fact", {}, "what is it ?", 7.0f, false);
  auto d = s.add_ext("nonsense", {}, "", -1.0f, false);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok());
  EXPECT_NE(a->first.id, b->first.id);
  EXPECT_EQ(b->first.id, a->first.id + "-2");
  EXPECT_EQ(c->first.id, std::to_string(kNow * 1000 + 123) + "-mem");
  EXPECT_EQ(d->first.id, c->first.id + "-2");
  EXPECT_EQ(s.load_all().size(), 4u);
  EXPECT_FLOAT_EQ(MemoryStore::load_one(dir() / "mem", c->first.id)->salience, 5.0f);
  EXPECT_FLOAT_EQ(MemoryStore::load_one(dir() / "mem", d->first.id)->salience, 0.0f);
  EXPECT_EQ(d->first.kind, "fact");
  // A tag the file could not give back is refused with the reason.
  auto bad = s.add_ext("fact", {"a,b"}, "tagged badly", 1.0f, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("comma"), std::string::npos);
}

TEST_F(MemoryServiceTest, ChannelScopeReinforcesTheCompanyEntry) {
  // The channel leads to workspace w1, and w1 to the company whose folder becomes the second root.
  testing_support::write_file(dir() / "data" / "channels.json", R"({"tg:1": {"workspace": "w1"}})");
  testing_support::write_file(dir() / "activity" / "workspaces.json",
                              R"({"w1": {"id": "w1", "path": "/w", "company_id": "acme"}})");
  auto ch = MemoryService::for_channel(dir(), "tg:1");
  ch.set_wall_clock([this] { return now_s_ * 1000; });
  ASSERT_EQ(ch.roots().size(), 2u);
  const fs::path company = ch.roots()[1];
  EXPECT_EQ(company, dir() / "ai" / "memory-acme");
  // Five shared tokens of the new text against the entry's four: similarity 0.8.
  auto e = stored(company, "c1", 4.9f, kNow - 10, 0, "deploy script lives tools folder");
  e.tags = {"ops"};
  ASSERT_TRUE(MemoryStore::save(company, e).ok());
  // The four stemmed words of this text are all among the entry's five, so the similarity is 4 / 5
  // = 0.8 and the add merges. The new tag is appended, 4.9 rises to the limit of 5.0, and the kind
  // stays fact although task was passed.
  auto r = ch.add_ext("task", {"ops", "new"}, "deploy script lives tools", 1.0f, true);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->second);
  auto back = MemoryStore::load_one(company, "c1");
  EXPECT_EQ(back->tags, (Tokens{"ops", "new"}));
  EXPECT_FLOAT_EQ(back->salience, 5.0f);
  EXPECT_EQ(back->kind, "fact");
  EXPECT_EQ(back->updated, static_cast<uint64_t>(kNow));
  EXPECT_FALSE(fs::exists(ch.primary()));

  // The channel's copy of an id hides the company's until it is gone.
  stored(ch.primary(), "c1", 1.0f, kNow, 0, "channel copy");
  EXPECT_EQ(ch.get("c1")->body, "channel copy");
  // A blank text keeps the old body. The change goes to the channel's copy, since its folder is
  // the first root.
  EXPECT_EQ(ch.update("c1", "  ", std::vector<std::string>{}, "Task")->body, "channel copy");
  EXPECT_EQ(MemoryStore::load_one(ch.primary(), "c1")->kind, "task");
  EXPECT_TRUE(ch.forget("c1"));
  EXPECT_EQ(ch.find("c1")->second.body, "deploy script lives tools folder");
  EXPECT_EQ(ch.find("c1")->first, company);
}

TEST_F(MemoryServiceTest, HygieneAtTheThirtyOneDayLine) {
  auto s = svc({dir() / "mem"});
  // 31 days are 2678400 seconds, so low is one second short, and the step of the clock below
  // brings it exactly to the line, which counts as old enough. The others stay because of a
  // recall, a salience of exactly 0.5 or a time in the future.
  stored(dir() / "mem", "low", 0.49f, kNow - 2'678'399);
  stored(dir() / "mem", "recalled", 0.1f, kNow - 9'000'000, 1);
  stored(dir() / "mem", "half", 0.5f, kNow - 9'000'000);
  stored(dir() / "mem", "future", 0.1f, kNow + 9'000'000);
  EXPECT_EQ(s.hygiene_prune(), 0u);
  now_s_ += 1;
  EXPECT_EQ(s.hygiene_prune(), 1u);
  EXPECT_EQ(ids(s), (Tokens{"future", "half", "recalled"}));
  // Taken as an unsigned number, a negative time would be huge and make an entry from second 0
  // look old.
  now_s_ = -5;  // a clock before the epoch prunes nothing
  stored(dir() / "mem", "ancient", 0.0f, 0);
  EXPECT_EQ(s.hygiene_prune(), 0u);
}

TEST_F(MemoryServiceTest, ExpiryDeletesTheLeastSalientFirst) {
  auto s = svc({dir() / "mem"});
  const int64_t old = kNow - 40 * 86400;
  stored(dir() / "mem", "e-high", 4.0f, old);
  stored(dir() / "mem", "e-low", 0.2f, old);
  stored(dir() / "mem", "e-mid", 1.0f, old);
  stored(dir() / "mem", "e-mid2", 1.0f, old);
  // The lowest salience here, but one day old: salience orders the expired entries and does not
  // make one expire.
  stored(dir() / "mem", "fresh", 0.0f, kNow - 86400);
  EXPECT_EQ(s.clean_expired(0, 0), 0u);
  EXPECT_EQ(s.clean_expired(100, 0), 0u);  // nothing that old
  EXPECT_EQ(s.clean_expired(30, 100), 0u);
  // Keep 3 of the 5: the two least salient expired entries go, the valuable ones stay.
  EXPECT_EQ(s.clean_expired(30, 3), 2u);
  // 5 - 3 = 2 entries had to go: e-low with 0.2, then one of the two with 1.0. Of these equals
  // e-mid goes and e-mid2 stays.
  EXPECT_EQ(ids(s), (Tokens{"e-high", "e-mid2", "fresh"}));
  EXPECT_EQ(s.clean_expired(UINT64_MAX, 0), 0u);  // a maximum age that overflows keeps everything
  EXPECT_EQ(s.clean_expired(30, 0), 2u);
  EXPECT_EQ(ids(s), (Tokens{"fresh"}));
}

TEST_F(MemoryServiceTest, JournalKeepsTheNewestFifty) {
  auto app = app_state::AppState::new_in_dir(dir());
  EXPECT_TRUE(memory_report::load(dir()).empty());
  memory_report::record(*app, memory_report::MemoryChangeReport::make("chat", std::nullopt));  // empty: dropped
  EXPECT_FALSE(fs::exists(memory_report::journal_path(dir())));
  // One report more than the journal holds, so s0 falls out. Loading gives the newest first.
  for (int i = 0; i < 51; ++i) {
    auto r = memory_report::MemoryChangeReport::make("chat", "s" + std::to_string(i));
    r.added.push_back(memory_report::MemoryChangeItem::of("fact", std::string(200, 'x')));
    memory_report::record(*app, r);
  }
  auto reports = memory_report::load(dir());
  ASSERT_EQ(reports.size(), 50u);
  EXPECT_EQ(reports.front().session_id, "s50");
  EXPECT_EQ(reports.back().session_id, "s1");
  EXPECT_EQ(reports.front().added[0].preview.size(), 120u);
  const std::string text = testing_support::read_file(memory_report::journal_path(dir()));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.rfind("[\n  {\n    \"at\": ", 0), 0u);

  // A damaged journal is kept aside before the next recording replaces it.
  testing_support::write_file(memory_report::journal_path(dir()), R"([{"at": "x"}])");
  // The text is valid JSON, but its report has no source, so the journal reads as empty.
  EXPECT_TRUE(memory_report::load(dir()).empty());
  auto r = memory_report::MemoryChangeReport::make("maintenance", std::nullopt);
  r.pruned = 3;
  memory_report::record(*app, r);
  ASSERT_EQ(memory_report::load(dir()).size(), 1u);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir() / "ai"))
    if (e.path().filename().string().rfind("memory_reports.json.corrupt-", 0) == 0) {
      ++aside;
      EXPECT_EQ(testing_support::read_file(e.path()), R"([{"at": "x"}])");
    }
  EXPECT_EQ(aside, 1);
}

TEST(MemoryReports, ReadingAndSummary) {
  // The text must be valid JSON for value() to work, so the refusals below come from from_json.
  auto read = [](const char* text) { return memory_report::MemoryChangeReport::from_json(core::json::parse(text).value()); };
  auto minimal = read(R"({"source": "chat", "at": "t", "summary": "extra"})");
  ASSERT_TRUE(minimal.ok());
  EXPECT_FALSE(minimal->session_id);
  EXPECT_TRUE(minimal->empty());
  EXPECT_EQ(minimal->summary(), "no changes");
  // The unknown key summary is not carried over, while missing lists and counts are written out as
  // empty and 0.
  EXPECT_EQ(minimal->to_json().dump(),
            R"({"at":"t","session_id":null,"source":"chat","added":[],"merged":[],"skipped":[],"reinforced":0,"pruned":0})");
  EXPECT_EQ(read(R"({"at": "t"})").error().message, "missing field `source`");
  EXPECT_FALSE(read(R"({"at": "t", "source": "s", "added": [{"kind": "fact"}]})").ok());
  EXPECT_FALSE(read(R"({"at": "t", "source": "s", "reinforced": -1})").ok());
  EXPECT_FALSE(read(R"({"at": "t", "source": "s", "reinforced": "2"})").ok());
  EXPECT_TRUE(read(R"({"at": "t", "source": "s", "session_id": null, "added": [{"kind": "k", "preview": "p", "x": 1}]})").ok());

  memory_report::MemoryChangeReport r;
  r.added.resize(2);
  r.reinforced = 1;
  r.pruned = 3;
  EXPECT_EQ(r.summary(), "2 new, 1 reinforced, 3 pruned");
  r = {};
  r.skipped.resize(1);
  EXPECT_EQ(r.summary(), "1 skipped");
  EXPECT_EQ(memory_report::MemoryChangeItem::of("fact", "ééé").preview, "ééé");
  EXPECT_EQ(memory_report::MemoryChangeItem::of("fact", std::string(130, 'x') + "é").preview.size(), 120u);
}

}  // namespace
}  // namespace memory
