// The workflow endpoints on a real manager over a temporary data directory: the company
// rule and guard, drafts and published versions, publishing with its global event, the dry
// run and trigger bodies, and the run records.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "manager_fixture.hpp"
#include "test_support.hpp"

namespace {

using core::json::Json;
namespace fs = std::filesystem;

// A graph the engine runs to its end at once: one on-demand start node.
Json flow(const std::string& id, const std::string& name = "Flow") {
  return Json{{"id", id},
              {"name", name},
              {"nodes", Json::array({Json{{"id", "s1"}, {"kind", "start.on_demand"}, {"routes", {"done"}}}})},
              {"edges", Json::array()}};
}

void write_json(const fs::path& path, const Json& v) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << v.dump(2);
}

Json workspace(const std::string& id, const std::string& company, bool builtin = false) {
  return Json{{"id", id},           {"name", id},         {"path", "/nowhere/" + id},
              {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"},
              {"builtin", builtin}, {"company_id", company}};
}

class WorkflowsApiTest : public ManagerWithFakeTest {
 protected:
  void SetUp() override {
    ManagerWithFakeTest::SetUp();
    // Company "acme" and four workspaces: one per company, one without a company, and a
    // built-in one.
    write_json(dir() / "config" / "companies.json",
               Json{{"acme", {{"id", "acme"}, {"name", "Acme"}, {"created_at", "2026-01-01T00:00:00Z"},
                              {"updated_at", "2026-01-01T00:00:00Z"}}}});
    write_json(dir() / "activity" / "workspaces.json",
               Json{{"wd", workspace("wd", "default")},
                    {"wa", workspace("wa", "acme")},
                    {"wshared", workspace("wshared", "")},
                    {"wbuilt", workspace("wbuilt", "default", true)}});
    start_manager(true, {}, core::process::Stdio::Null, core::process::Stdio::Inherit);
  }

  Json req(const std::string& method, const std::string& path, const std::optional<Json>& body, long status,
           std::vector<std::string> headers = {}) {
    auto r = send(method, path, body, status, std::move(headers));
    auto v = core::json::parse(r.body);
    return v ? *v : Json();
  }
  // A request with a raw body and content type.
  test_client::Reply raw(const std::string& method, const std::string& path, const std::string& body,
                         const std::string& type = "application/json") {
    test_client::Call c;
    c.method = method;
    c.url = url(path);
    c.headers = {"Content-Type: " + type};
    c.body = body;
    c.send_body = true;
    return test_client::request(c);
  }
  fs::path draft_file(const std::string& wid, const std::string& id) const {
    return dir() / "config" / "ai" / "workflows" / wid / (id + ".json");
  }
  fs::path published_file(const std::string& wid, const std::string& id) const {
    return dir() / "config" / "ai" / "workflows" / wid / ".published" / (id + ".json");
  }
  void put_and_publish(const std::string& wid, const Json& wf, std::vector<std::string> headers = {}) {
    req("POST", "/api/workspaces/" + wid + "/workflows", wf, 200, headers);
    req("POST", "/api/workspaces/" + wid + "/workflows/" + wf["id"].get<std::string>() + "/publish", std::nullopt,
        200, headers);
  }
  std::vector<std::string> listed_ids(std::vector<std::string> headers = {}) {
    std::vector<std::string> out;
    const Json list = req("GET", "/api/workspaces/any/workflows", std::nullopt, 200, std::move(headers));
    for (const auto& e : list["workflows"]) out.push_back(e["workflow"]["id"]);
    return out;
  }
};

TEST_F(WorkflowsApiTest, CompanyRuleAndGuard) {
  const std::string path = "/api/workspaces/wa/workflows";
  // Only acme may edit its workspace; every other header value acts for "default".
  for (const std::string& h : {std::string(), std::string("x-company-id:  "), std::string("x-company-id: nobody"),
                               std::string("x-company-id: acme\xc3\xa9")}) {
    std::vector<std::string> headers;
    if (!h.empty()) headers.push_back(h);
    Json refused = req("POST", path, flow("f1"), 409, headers);
    EXPECT_EQ(refused.dump(), R"({"ok":false,"error":"workspace belongs to another company"})") << h;
  }
  EXPECT_FALSE(fs::exists(draft_file("wa", "f1")));
  EXPECT_EQ(req("POST", path, flow("f1"), 200, {"x-company-id:  acme "})["ok"], true);
  EXPECT_TRUE(fs::exists(draft_file("wa", "f1")));

  // A workspace without a company is editable only by "default".
  req("POST", "/api/workspaces/wshared/workflows", flow("f2"), 409, {"x-company-id: acme"});
  req("POST", "/api/workspaces/wshared/workflows", flow("f2"), 200);
  // A workspace that has no record passes the guard.
  req("POST", "/api/workspaces/unknown/workflows", flow("f3"), 200, {"x-company-id: acme"});
  EXPECT_TRUE(fs::exists(draft_file("unknown", "f3")));
  // Publish, dry run and trigger run the same guard before reading anything.
  for (const char* tail : {"/publish", "/dry-run", "/trigger"})
    EXPECT_EQ(req("POST", "/api/workspaces/wa/workflows/f1" + std::string(tail), Json::object(), 409)["error"],
              "workspace belongs to another company");
  EXPECT_FALSE(fs::exists(published_file("wa", "f1")));
}

TEST_F(WorkflowsApiTest, ListReadReplaceAndSwitch) {
  put_and_publish("wd", flow("alpha"));
  put_and_publish("wd", flow("Zeta"));
  put_and_publish("wshared", flow("shared"));
  put_and_publish("wa", flow("acme-only"), {"x-company-id: acme"});
  put_and_publish("wbuilt", flow("hidden"));
  // The built-in workspace is never listed; byte order puts "Zeta" before "alpha".
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"Zeta", "alpha", "shared"}));
  EXPECT_EQ(listed_ids({"x-company-id: acme"}), (std::vector<std::string>{"acme-only", "shared"}));

  Json entry = req("GET", "/api/workspaces/x/workflows", std::nullopt, 200)["workflows"][1];
  std::vector<std::string> keys;
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"workflow", "published_version", "disabled", "draft_changed", "workspace"}));
  EXPECT_EQ(entry["draft_changed"], false);
  EXPECT_EQ(entry["workspace"], "wd");

  // A rename changes the draft only; a switch writes both files alike.
  Json renamed = flow("alpha", "Renamed");
  req("PUT", "/api/workspaces/wd/workflows/alpha", renamed, 200);
  auto alpha = [&] { return req("GET", "/api/workspaces/x/workflows", std::nullopt, 200)["workflows"][1]; };
  EXPECT_EQ(alpha()["draft_changed"], true);
  req("POST", "/api/workspaces/wd/workflows/alpha/publish", std::nullopt, 200);
  EXPECT_EQ(alpha()["draft_changed"], false);
  Json sw = req("PATCH", "/api/workspaces/wd/workflows/alpha/enabled", Json{{"disabled", true}}, 200);
  EXPECT_EQ(sw.dump(), R"({"ok":true,"disabled":true})");
  EXPECT_EQ(alpha()["draft_changed"], false);
  EXPECT_EQ(alpha()["disabled"], true);
  // Only the JSON value true disables.
  for (const std::string& body : {std::string("{}"), std::string("\"true\""), std::string("true"),
                                  std::string(R"({"disabled":"true"})")}) {
    auto r = raw("PATCH", "/api/workspaces/wd/workflows/alpha/enabled", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, R"({"ok":true,"disabled":false})") << body;
  }
  EXPECT_EQ(req("PATCH", "/api/workspaces/wd/workflows/none/enabled", Json::object(), 400)["error"],
            "workflow 'none' not found");

  // Read: the draft with its published version (two keys), else the first published copy
  // anywhere (three keys), else 404.
  Json got = req("GET", "/api/workspaces/wd/workflows/alpha", std::nullopt, 200);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got["workflow"]["name"], "Renamed");
  EXPECT_EQ(got["published"]["doc"]["id"], "alpha");
  req("POST", "/api/workspaces/wd/workflows", flow("draft-only"), 200);
  EXPECT_TRUE(req("GET", "/api/workspaces/wd/workflows/draft-only", std::nullopt, 200)["published"].is_null());
  fs::remove(draft_file("wa", "acme-only"));
  Json fallback = req("GET", "/api/workspaces/wd/workflows/acme-only", std::nullopt, 200);
  EXPECT_EQ(fallback.size(), 3u);
  EXPECT_EQ(fallback["workspace"], "wa");
  EXPECT_EQ(fallback["workflow"]["id"], "acme-only");
  EXPECT_EQ(req("GET", "/api/workspaces/wd/workflows/nothing", std::nullopt, 404).dump(),
            R"({"ok":false,"error":"workflow not found"})");

  // A replace whose body names another id saves under the path's id only.
  Json other = flow("body-id", "Other");
  Json saved = req("PUT", "/api/workspaces/wd/workflows/path-id", other, 200);
  EXPECT_EQ(saved["workflow"]["id"], "path-id");
  EXPECT_TRUE(fs::exists(draft_file("wd", "path-id")));
  EXPECT_FALSE(fs::exists(draft_file("wd", "body-id")));
}

TEST_F(WorkflowsApiTest, DeleteRefusesAnotherCompanysOwner) {
  put_and_publish("wd", flow("mine"));
  put_and_publish("wa", flow("theirs"), {"x-company-id: acme"});
  // Not in `wid`: deleted where it lives when that workspace is the request's too.
  EXPECT_EQ(req("DELETE", "/api/workspaces/unknown/workflows/mine", std::nullopt, 200).dump(), R"({"ok":true})");
  EXPECT_FALSE(fs::exists(draft_file("wd", "mine")));
  EXPECT_FALSE(fs::exists(published_file("wd", "mine")));
  // Another company's workflow found through the owner lookup is refused and stays.
  EXPECT_EQ(req("DELETE", "/api/workspaces/wd/workflows/theirs", std::nullopt, 409)["error"],
            "workspace belongs to another company");
  EXPECT_TRUE(fs::exists(draft_file("wa", "theirs")));
  EXPECT_TRUE(fs::exists(published_file("wa", "theirs")));
  req("DELETE", "/api/workspaces/unknown/workflows/theirs", std::nullopt, 200, {"x-company-id: acme"});
  EXPECT_FALSE(fs::exists(published_file("wa", "theirs")));
  EXPECT_EQ(req("DELETE", "/api/workspaces/wd/workflows/theirs", std::nullopt, 400)["error"],
            "workflow 'theirs' not found");
}

TEST_F(WorkflowsApiTest, BadIdsAndBodiesReachNoFile) {
  put_and_publish("wd", flow("kept"));
  // A `wid` of ".." or an id with "/" never names a file, not even through the owner lookup.
  EXPECT_EQ(req("POST", "/api/workspaces/%2E%2E/workflows", flow("x"), 400)["ok"], false);
  EXPECT_EQ(req("POST", "/api/workspaces/wd/workflows", flow("a/b"), 400)["ok"], false);
  EXPECT_EQ(req("PUT", "/api/workspaces/wd/workflows/a%2Fb", flow("x"), 400)["ok"], false);
  EXPECT_EQ(req("PATCH", "/api/workspaces/%2E%2E/workflows/kept/enabled", Json{{"disabled", true}}, 400)["ok"], false);
  EXPECT_EQ(req("DELETE", "/api/workspaces/%2E%2E/workflows/kept", std::nullopt, 400)["ok"], false);
  EXPECT_TRUE(fs::exists(draft_file("wd", "kept")));
  EXPECT_TRUE(fs::exists(published_file("wd", "kept")));
  EXPECT_FALSE(fs::exists(dir() / "config" / "ai" / "x.json"));
  EXPECT_FALSE(fs::exists(dir() / "config" / "ai" / "workflows" / "wd" / "a"));

  // The 422 text names the failing element; 415 and 400 come before the handler.
  Json bad = flow("typed");
  bad["nodes"] = Json::array({Json{{"id", "a"}, {"kind", "start.on_demand"}, {"routes", {"done"}}},
                              Json{{"id", "b"}, {"kind", "act.notify"}, {"routes", {"done"}}},
                              Json{{"id", "c"}, {"kind", 7}, {"routes", {"done"}}}});
  auto r = raw("POST", "/api/workspaces/wd/workflows", bad.dump());
  EXPECT_EQ(r.status, 422);
  EXPECT_TRUE(r.body.starts_with("Failed to deserialize the JSON body into the target type: nodes[2].kind: "))
      << r.body;
  EXPECT_EQ(raw("POST", "/api/workspaces/wd/workflows", R"({"name":"no id"})").status, 422);
  EXPECT_EQ(raw("POST", "/api/workspaces/wd/workflows", "{", "application/json").status, 400);
  EXPECT_EQ(raw("POST", "/api/workspaces/wd/workflows", flow("t").dump(), "text/plain").status, 415);
  EXPECT_FALSE(fs::exists(draft_file("wd", "typed")));
}

TEST_F(WorkflowsApiTest, PublishAnnouncesEachVersion) {
  EXPECT_EQ(req("POST", "/api/workspaces/wd/workflows/none/publish", std::nullopt, 404).dump(),
            R"({"ok":false,"error":"draft not found"})");
  auto events = open_events("/api/events");
  // A graph publishing refuses: the problems joined by "; ", nothing written, no event.
  Json broken = flow("broken");
  broken["nodes"] = Json::array();
  broken["edges"] = Json::array({Json{{"from", "a"}, {"to", "b"}, {"route", "done"}}});
  req("POST", "/api/workspaces/wd/workflows", broken, 200);
  Json refused = req("POST", "/api/workspaces/wd/workflows/broken/publish", std::nullopt, 400);
  EXPECT_NE(refused["error"].get<std::string>().find("workflow has no nodes; "), std::string::npos) << refused;
  EXPECT_FALSE(fs::exists(published_file("wd", "broken")));

  Json timed = flow("timed");
  timed["nodes"] = Json::array(
      {Json{{"id", "c1"}, {"kind", "start.schedule"}, {"routes", {"done"}}, {"extra", {{"cron", "0 9 * * *"}}}}});
  req("POST", "/api/workspaces/wd/workflows", timed, 200);
  const std::string v1 = req("POST", "/api/workspaces/wd/workflows/timed/publish", std::nullopt, 200)["version"];
  const std::string v2 = req("POST", "/api/workspaces/wd/workflows/timed/publish", std::nullopt, 200)["version"];
  EXPECT_NE(v1, v2);
  Json first = wait_for(*events, "workflow.published");
  Json second = wait_for(*events, "workflow.published");
  EXPECT_EQ(first.dump(), Json({{"workspace", "wd"}, {"workflow", "timed"}, {"version", v1}}).dump());
  EXPECT_EQ(second["version"], v2);
  EXPECT_EQ(req("GET", "/api/workspaces/wd/workflows/timed", std::nullopt, 200)["published"]["version"], v2);
  const std::string jobs = testing_support::read_file(dir() / "data" / "scheduler.json");
  EXPECT_NE(jobs.find("wd:timed:c1"), std::string::npos) << jobs;
}

TEST_F(WorkflowsApiTest, TriggerAndDryRunBodies) {
  req("POST", "/api/workspaces/wd/workflows", flow("draft"), 200);
  // Never published: the trigger refuses while the dry run walks the draft.
  EXPECT_EQ(req("POST", "/api/workspaces/wd/workflows/draft/trigger", Json::object(), 400)["error"],
            "workflow 'draft' is not published");
  EXPECT_EQ(req("POST", "/api/workspaces/wd/workflows/none/dry-run", Json::object(), 404)["error"], "draft not found");
  Json dry = req("POST", "/api/workspaces/wd/workflows/draft/dry-run", Json::object(), 200);
  EXPECT_EQ(dry["ok"], true);
  ASSERT_TRUE(dry["trace"].is_array()) << dry;
  EXPECT_EQ(dry["trace"][0], "s1 (start.on_demand) -> done");
  // No graph check: a draft that publishing refuses is still walked.
  Json loose = flow("loose");
  loose["nodes"].push_back(Json{{"id", "p1"}, {"kind", "act.group.post"}, {"routes", {"done"}}});
  loose["edges"] = Json::array({Json{{"from", "s1"}, {"to", "p1"}, {"route", "done"}}});
  req("POST", "/api/workspaces/wd/workflows", loose, 200);
  EXPECT_EQ(req("POST", "/api/workspaces/wd/workflows/loose/publish", std::nullopt, 400)["ok"], false);
  Json walked = req("POST", "/api/workspaces/wd/workflows/loose/dry-run", Json{{"input", {{"topic", "x"}}}}, 200);
  EXPECT_GE(walked["trace"].size(), 2u) << walked;
  EXPECT_FALSE(fs::exists(dir() / "runs" / "loose"));

  put_and_publish("wd", flow("live"));
  // Every body the table names runs, each a new run of its own.
  const std::string t = "/api/workspaces/wd/workflows/live/trigger";
  std::set<std::string> ids;
  for (const std::string& body : {std::string("{}"), std::string("[]"), std::string("\"text\""),
                                  std::string(R"({"trigger":5})"), std::string(R"({"input":null})")}) {
    auto r = raw("POST", t, body);
    ASSERT_EQ(r.status, 200) << body << ": " << r.body;
    auto v = core::json::parse(r.body);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ((*v)["ok"], true);
    ids.insert((*v)["run_id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(raw("POST", t, "").status, 400);  // an empty body is not JSON

  // A disabled workflow runs by hand and for rooms, not for automatic triggers.
  req("PATCH", "/api/workspaces/wd/workflows/live/enabled", Json{{"disabled", true}}, 200);
  req("POST", t, Json::object(), 200);
  req("POST", t, Json{{"trigger", "group"}}, 200);
  EXPECT_EQ(req("POST", t, Json{{"trigger", "schedule"}}, 400)["error"],
            "workflow 'live' is disabled \u2014 enable it to run automatic triggers");
  EXPECT_EQ(req("POST", t, Json{{"trigger", ""}}, 400)["error"],
            "workflow 'live' is disabled \u2014 enable it to run automatic triggers");
}

TEST_F(WorkflowsApiTest, RunRecords) {
  EXPECT_EQ(req("GET", "/api/runs", std::nullopt, 200).dump(), R"({"runs":[]})");
  // One id published in two workspaces lists each run twice, once per workspace.
  put_and_publish("wd", flow("twice", "Twice"));
  put_and_publish("wshared", flow("twice", "Twice shared"));
  const std::string rid = req("POST", "/api/workspaces/wd/workflows/twice/trigger", Json::object(), 200)["run_id"];
  Json all = req("GET", "/api/runs?workflow_id=", std::nullopt, 200)["runs"];
  ASSERT_EQ(all.size(), 2u);
  std::set<std::string> places;
  for (const auto& r : all) {
    EXPECT_EQ(r["id"], rid);
    places.insert(r["workspace"].get<std::string>() + "/" + r["workflow_name"].get<std::string>());
  }
  EXPECT_EQ(places, (std::set<std::string>{"wd/Twice", "wshared/Twice shared"}));
  Json one = req("GET", "/api/runs?workflow_id=twice", std::nullopt, 200)["runs"];
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE(one[0].contains("workspace"));

  // The read answers exactly the twelve members of a run, whatever the file holds.
  const fs::path record = dir() / "runs" / "twice" / (rid + ".json");
  auto stored = core::json::parse(testing_support::read_file(record));
  ASSERT_TRUE(stored.ok());
  Json edited = Json::object();
  edited["id"] = (*stored)["id"];
  edited["workspace"] = "old";
  for (auto it = stored->begin(); it != stored->end(); ++it)
    if (it.key() != "id") edited[it.key()] = it.value();
  edited["extra_member"] = "x";
  std::ofstream(record) << edited.dump();
  // A member the record already has keeps its place with the new value; the name comes last.
  Json marked = req("GET", "/api/runs", std::nullopt, 200)["runs"][0];
  auto at = marked.begin();
  ++at;
  EXPECT_EQ(at.key(), "workspace");
  EXPECT_NE(at.value(), "old");
  EXPECT_EQ((--marked.end()).key(), "workflow_name");
  Json run = req("GET", "/api/runs/twice/" + rid, std::nullopt, 200)["run"];
  std::vector<std::string> keys;
  for (auto it = run.begin(); it != run.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workflow_id", "version", "trigger", "status", "context", "hops",
                                            "cost", "started_at", "finished_at", "error", "transcripts"}));
  EXPECT_EQ(req("GET", "/api/runs/twice/" + rid + "/report", std::nullopt, 200).dump(), R"({"report":""})");

  // Without its record file a run is listed from the index with its five members.
  fs::remove(record);
  one = req("GET", "/api/runs?workflow_id=twice", std::nullopt, 200)["runs"];
  ASSERT_EQ(one.size(), 1u);
  keys.clear();
  for (auto it = one[0].begin(); it != one[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workflow_id", "status", "cost", "started_at"}));
  EXPECT_EQ(req("GET", "/api/runs/twice/" + rid, std::nullopt, 404).dump(), R"({"ok":false,"error":"run not found"})");
  EXPECT_EQ(req("GET", "/api/runs/twice/" + rid + "/report", std::nullopt, 200)["report"], "");
  EXPECT_EQ(req("GET", "/api/runs?workflow_id=..", std::nullopt, 200)["runs"], Json::array());
}

}  // namespace
