/*
 * Checks the workflow store against the files it keeps in a temporary data directory. Drafts and
 * published copies are one file per workflow inside a workspace folder, and disabling or deleting
 * acts on whichever of the two exist. Runs live apart from them, in a folder per workflow id, with
 * one JSON file per run and a line index that listings fall back on when a run file is gone. Some
 * files are placed by hand to fix how readers treat leftovers, broken JSON and incomplete lines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.hpp"
#include "workflows/store.hpp"

namespace fs = std::filesystem;
namespace wf = workflows;
using core::json::Json;

namespace {

class WorkflowStoreTest : public testing_support::DataDirTest {
 protected:
  // A new store is built on each call, so whatever two of them share has gone through the disk.
  wf::WorkflowStore store() const { return wf::WorkflowStore(dir()); }

  // One start node with a route is enough to pass the publish checks; tests that need a refusal
  // break this document.
  static wf::Workflow valid(const std::string& id) {
    wf::Workflow w;
    w.id = id;
    wf::Node n;
    n.id = "in";
    n.kind = "start.on_demand";
    n.routes = {"done"};
    w.nodes.push_back(n);
    return w;
  }

  // The marker makes an absent file stand out in a failed comparison, where empty text could pass
  // for an empty file.
  static std::string slurp(const fs::path& p) { return wf::read_file(p).value_or("<missing>"); }
  // Parent folders are created first, so a file can be placed in a workspace the store has not
  // written to yet. Binary mode keeps line ends as given.
  static void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
};

}  // namespace

TEST_F(WorkflowStoreTest, DraftsAndPublishedVersions) {
  auto s = store();
  ASSERT_TRUE(s.save_draft("ws", valid("w")).ok());
  const fs::path draft = dir() / "config/ai/workflows/ws/w.json";
  EXPECT_EQ(slurp(draft), valid("w").to_pretty());
  EXPECT_TRUE(s.get_draft("ws", "w"));

  auto v1 = s.publish("ws", valid("w"), {}, {});
  ASSERT_TRUE(v1.ok()) << v1.error().message;
  auto first = s.get_published("ws", "w");
  ASSERT_TRUE(first);
  auto v2 = s.publish("ws", valid("w"), {}, {});
  ASSERT_TRUE(v2.ok());
  // The document is the same both times, so the version cannot come from its content alone.
  EXPECT_NE(*v1, *v2);
  EXPECT_EQ(v2->size(), 12u);
  auto second = s.get_published("ws", "w");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->version, *v2);
  // Equal times are allowed, because two quick publishes can get the same timestamp.
  EXPECT_GE(second->published_at, first->published_at);
  // A single entry shows that the second publish replaced w.json and left neither an old version
  // nor a temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(s.published_dir("ws")), fs::directory_iterator()), 1);

  // A refused publish names every problem and leaves the previous version in place.
  wf::Workflow broken = valid("w");
  broken.nodes.clear();
  auto refused = s.publish("ws", broken, {}, {});
  ASSERT_FALSE(refused.ok());
  // Both problems are reported in one message, joined by "; ", so the check does not stop at the
  // first.
  EXPECT_EQ(refused.error().message, "workflow has no nodes; workflow has no start node");
  EXPECT_EQ(s.get_published("ws", "w")->version, *v2);

  // Delete removes both; a second delete finds nothing.
  ASSERT_TRUE(s.delete_draft("ws", "w").ok());
  EXPECT_FALSE(fs::exists(draft));
  EXPECT_FALSE(s.get_published("ws", "w"));
  EXPECT_EQ(s.delete_draft("ws", "w").error().message, "workflow 'w' not found");
}

TEST_F(WorkflowStoreTest, DisableDraftOnlyAndPublishedOnly) {
  auto s = store();
  ASSERT_TRUE(s.save_draft("ws", valid("d")).ok());
  ASSERT_TRUE(s.set_disabled("ws", "d", true).ok());
  EXPECT_TRUE(s.get_draft("ws", "d")->disabled);
  // Disabling changes the copy that exists and must not create a published one from a draft.
  EXPECT_FALSE(fs::exists(s.published_dir("ws") / "d.json"));

  ASSERT_TRUE(s.publish("ws", valid("p"), {}, {}).ok());
  auto before = *s.get_published("ws", "p");
  ASSERT_TRUE(s.set_disabled("ws", "p", true).ok());
  auto after = *s.get_published("ws", "p");
  EXPECT_TRUE(after.doc.disabled);
  // The flag is changed inside the published copy without counting as a publish, so version and
  // time stay. No draft appears either.
  EXPECT_EQ(after.version, before.version);
  EXPECT_EQ(after.published_at, before.published_at);
  EXPECT_FALSE(s.get_draft("ws", "p"));

  EXPECT_EQ(s.set_disabled("ws", "none", true).error().message, "workflow 'none' not found");
}

// Ids that are no single path part name nothing: readers answer absent, writers refuse.
TEST_F(WorkflowStoreTest, IdsArePathParts) {
  auto s = store();
  // Each text is tried as workspace, as workflow id and as run id, because all three become part
  // of a file path.
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_FALSE(s.save_draft(bad, valid("w")).ok()) << bad;
    EXPECT_FALSE(s.save_draft("ws", valid(bad)).ok()) << bad;
    EXPECT_FALSE(s.publish(bad, valid("w"), {}, {}).ok()) << bad;
    EXPECT_FALSE(s.get_draft("ws", bad)) << bad;
    EXPECT_FALSE(s.delete_draft(bad, "w").ok()) << bad;
    EXPECT_FALSE(s.begin_run(valid(bad), "r", "t", "on_demand").ok()) << bad;
    EXPECT_FALSE(s.begin_run(valid("w"), bad, "t", "on_demand").ok()) << bad;
    EXPECT_TRUE(s.list_runs(bad).empty()) << bad;
  }
  EXPECT_NE(s.save_draft("..", valid("w")).error().message.find("'..'"), std::string::npos);
  // These are the places an accepted workspace would have led to: ".." one level up to
  // config/ai/w.json, and "." to w.json beside the workspace folders.
  EXPECT_FALSE(fs::exists(dir() / "config/ai/w.json"));
  EXPECT_FALSE(fs::exists(dir() / "config/ai/workflows/w.json"));
}

TEST_F(WorkflowStoreTest, AllPublishedAndOwner) {
  auto s = store();
  ASSERT_TRUE(s.publish("pub", valid("w"), {}, {}).ok());
  ASSERT_TRUE(s.save_draft("drafts", valid("w")).ok());
  ASSERT_TRUE(s.save_draft("drafts", valid("only")).ok());
  // The store reads this file in spite of its extension, since its content is a whole published
  // document. junk.json has the right extension but does not parse and is skipped.
  put(s.published_dir("pub") / "leftover.tmp", s.get_published("pub", "w")->to_pretty());
  put(s.published_dir("pub") / "junk.json", "{not json");
  // A plain file where workspace folders are expected must be passed over, not opened as a folder.
  put(dir() / "config/ai/workflows/plain-file.json", "{}");
  // This is valid JSON, but a number as the name keeps it from being read as a workflow.
  put(dir() / "config/ai/workflows/bad/broken.json", "{\"name\":1}");

  auto all = s.all_published();
  ASSERT_EQ(all.size(), 2u);  // w.json and the leftover that parses
  for (const auto& [workspace, p] : all) EXPECT_EQ(workspace, "pub");

  // "drafts" sorts before "pub", so taking the first match in name order would give the wrong
  // answer here.
  EXPECT_EQ(s.find_owner_workspace("w"), "pub");  // the published copy wins over a draft
  EXPECT_EQ(s.find_owner_workspace("only"), "drafts");
  EXPECT_FALSE(s.find_owner_workspace("broken"));  // a draft that does not parse is no owner
  EXPECT_FALSE(s.find_owner_workspace("nothing"));
}

// Runs a stopped manager left "running" end as errors at the next start; parked and finished
// runs stay as they are.
TEST_F(WorkflowStoreTest, RunsLeftInProgressEndAsErrors) {
  auto s = store();
  const auto w = valid("w"), v = valid("v");
  ASSERT_TRUE(s.begin_run(w, "cut", "2026-01-01T00:00:00+00:00", "on_demand").ok());
  ASSERT_TRUE(s.begin_run(w, "parked", "2026-01-01T00:00:00+00:00", "on_demand").ok());
  ASSERT_TRUE(s.begin_run(v, "done", "2026-01-01T00:00:00+00:00", "on_demand").ok());
  ASSERT_TRUE(s.begin_run(v, "also-cut", "2026-01-01T00:00:00+00:00", "schedule").ok());
  // finish_run stores whatever status the run carries, so it also serves to park one as "waiting".
  // Inside the loop wf is a workflow id and hides the namespace alias.
  for (auto [wf, id, status] : {std::tuple{"w", "parked", "waiting"}, std::tuple{"v", "done", "success"}}) {
    auto run = s.get_run(wf, id);
    ASSERT_TRUE(run);
    run->status = status;
    s.finish_run(*run);
  }
  // The two are "cut" and "also-cut", which belong to different workflows, so the sweep is not
  // limited to one run folder.
  EXPECT_EQ(s.end_interrupted_runs("2026-01-02T00:00:00+00:00", "stopped"), 2u);
  for (auto [wf, id] : {std::pair{"w", "cut"}, std::pair{"v", "also-cut"}}) {
    auto run = s.get_run(wf, id);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, "error") << id;
    EXPECT_EQ(run->error.value_or(""), "stopped");
    EXPECT_EQ(run->finished_at.value_or(""), "2026-01-02T00:00:00+00:00");
  }
  EXPECT_EQ(s.get_run("w", "parked")->status, "waiting");
  EXPECT_EQ(s.get_run("v", "done")->status, "success");
  // The first sweep left no run as "running", so the odd time "later" is not written anywhere.
  EXPECT_EQ(s.end_interrupted_runs("later", "stopped"), 0u) << "a second start finds nothing to end";
}

TEST_F(WorkflowStoreTest, RunFilesAndTheirListing) {
  auto s = store();
  // A workflow without a run folder lists as empty and is no error.
  EXPECT_TRUE(s.list_runs("w").empty());
  const auto w = valid("w");
  ASSERT_TRUE(s.begin_run(w, "a", "2026-01-01T00:00:00+00:00", "on_demand").ok());
  ASSERT_TRUE(s.begin_run(w, "b", "2026-01-02T00:00:00+00:00", "schedule").ok());
  const fs::path runs = dir() / "runs/w";
  // Each begin_run adds one line with the status at that moment. The text is compared in full, so
  // key order and the form of 0.0 are part of the format.
  EXPECT_EQ(slurp(runs / "index.jsonl"),
            "{\"id\":\"a\",\"workflow_id\":\"w\",\"status\":\"running\",\"cost\":0.0,\"started_at\":\"2026-01-01T00:00:00+00:00\"}\n"
            "{\"id\":\"b\",\"workflow_id\":\"w\",\"status\":\"running\",\"cost\":0.0,\"started_at\":\"2026-01-02T00:00:00+00:00\"}\n");
  // End time and error are written as null while the run is open, not left out.
  EXPECT_EQ(slurp(runs / "a.json"), R"({
  "id": "a",
  "workflow_id": "w",
  "version": "",
  "trigger": {
    "kind": "on_demand"
  },
  "status": "running",
  "context": {},
  "hops": [],
  "cost": 0.0,
  "started_at": "2026-01-01T00:00:00+00:00",
  "finished_at": null,
  "error": null,
  "transcripts": {}
})");

  auto run = s.get_run("w", "a");
  ASSERT_TRUE(run);
  run->status = "success";
  run->cost = 1.5;
  run->finished_at = "2026-01-01T00:01:00+00:00";
  s.finish_run(*run);
  EXPECT_EQ(s.get_run("w", "a")->status, "success");
  EXPECT_FALSE(s.get_run("w", "zz"));

  // b.json before a.json; each run once, its file winning over its index line.
  auto listed = s.list_runs("w");
  // Run files are listed by name in descending order, so the start times play no part in this
  // result.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], "b");
  EXPECT_EQ(listed[1]["status"], "success");

  // A deleted run file: the run comes back from the index, first, as "running".
  fs::remove(runs / "b.json");
  listed = s.list_runs("w");
  ASSERT_EQ(listed.size(), 2u);
  // Runs known just from the index come before those with a file. The status is the one begin_run
  // wrote on that line.
  EXPECT_EQ(listed[0]["id"], "b");
  EXPECT_EQ(listed[0]["status"], "running");

  // Two index lines of one run without a file: the later line; a non-object run file is listed
  // as it is; a truncated last line and lines without a text id are skipped.
  {
    std::ofstream index(runs / "index.jsonl", std::ios::app);
    // The first line ends in a carriage return and must still parse; the last breaks off inside
    // the status, so no run "c" appears.
    index << "{\"id\":\"b\",\"status\":\"later\"}\r\nnot json\n{\"id\":3}\n{\"id\":\"c\",\"sta";
  }
  put(runs / "list.json", "[1,2]");
  put(runs / "noid.json", "{\"status\":\"x\"}");
  listed = s.list_runs("w");
  // The four are b from the index, then noid.json, list.json and a.json in descending name order.
  // Neither a missing id nor a non-object hides a run file.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0]["status"], "later");
  EXPECT_EQ(listed[1]["status"], "x");  // noid.json
  EXPECT_EQ(listed[2], Json::parse("[1,2]"));
  EXPECT_EQ(listed[3]["id"], "a");

  // A run without a report gives empty text and not an error.
  EXPECT_EQ(s.get_report("w", "a"), "");
  // No run was begun for "fresh", so writing the report has to create the folder itself.
  s.write_report("fresh", "r1", "# Report\n");
  EXPECT_EQ(s.get_report("fresh", "r1"), "# Report\n");
  EXPECT_TRUE(fs::exists(dir() / "runs/fresh/r1.report.md"));
}
