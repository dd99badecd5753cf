// The memory view and the agent list of the real `tolvane manager`: entries written as
// memory files in company, workspace and channel folders, listed, filtered, counted and
// deleted over HTTP; the memory settings; persona files saved and deleted.
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "manager_fixture.hpp"
#include "memory/entry.hpp"
#include "memory/scopes.hpp"
#include "stores/companies.hpp"

namespace {

using core::json::Json;
using testing_support::FakeReply;

// The manager is already running when a test writes entries straight into the memory folders, so
// the tests also rely on it seeing files that did not come through its own routes. The workspace
// is registered over HTTP, but its memory folder is derived from the repository path and not from
// ws_.
class MemoryManagerTest : public ManagerWithFakeTest {
 protected:
  void SetUp() override {
    ManagerWithFakeTest::SetUp();
    start_manager();
    repo_ = dir() / "repo";
    fs::create_directories(repo_);
    ws_ = call("POST", "/api/workspaces", Json{{"name", "Proj"}, {"path", repo_.string()}})["id"].get<std::string>();
  }

  // Writes an entry through the store, bypassing HTTP. `updated` fills both timestamps, and the
  // listing tests depend on it for their order. A failed ASSERT here returns from put alone, so
  // the calling test still runs on with the failure recorded.
  void put(const fs::path& folder, const std::string& id, const std::string& body, uint64_t updated,
           std::vector<std::string> tags = {}, std::string kind = "fact") {
    memory::MemoryEntry e;
    e.id = id;
    e.kind = std::move(kind);
    e.tags = std::move(tags);
    e.body = body;
    e.salience = 0.6f;
    e.created = e.updated = updated;
    ASSERT_TRUE(memory::MemoryStore::save(folder, e).ok());
  }
  fs::path company(const std::string& id = "default") const { return companies::company_memory_dir(dir(), id); }
  fs::path workspace() const { return memory::workspace_memory_dir(dir(), repo_); }
  fs::path channel(const std::string& id) const { return memory::channel_memory_dir(dir(), id); }

  // "id:scope" of each listed entry, in answer order.
  std::vector<std::string> listed(const std::string& query, std::vector<std::string> headers = {}) {
    auto r = send("GET", "/api/memories" + query, std::nullopt, 200, std::move(headers));
    std::vector<std::string> out;
    // The parsed answer needs a name because the loop walks a reference into it; a temporary would
    // be destroyed before the first entry is read.
    const Json answer = Json::parse(r.body);
    for (const auto& e : answer["memories"])
      out.push_back(e["id"].get<std::string>() + ":" + e["scope"].get<std::string>());
    return out;
  }

  fs::path repo_;
  std::string ws_;
};

using V = std::vector<std::string>;

// The timestamps decide the expected order, newest first. With the workspace chosen that gives c1
// (30), w1 (20), shared (10): the workspace copy of "shared" hides the company copy from time 5.
// For the channel it gives ch1 (40), c1 (30), shared (5).
TEST_F(MemoryManagerTest, ListingChoosesTheScopeAndFilters) {
  put(company(), "c1", "Company uses Postgres", 30, {"DB"});
  put(company(), "shared", "company copy", 5);
  put(workspace(), "w1", "workspace builds with make", 20, {"build-system"}, "task");
  put(workspace(), "shared", "workspace copy", 10);
  put(channel("tg:1"), "ch1", "channel peer likes tea", 40);
  // Creating a company answers 201, so this uses send with that status; call would insist on 200.
  const std::string acme =
      Json::parse(send("POST", "/api/companies", Json{{"name", "Acme"}}, 201).body)["company"]["id"].get<std::string>();
  put(company(acme), "a1", "acme secret", 50);

  const std::string w = "workspace_id=" + ws_;
  // A scope is matched by exact case, and an unknown one such as "Workspace" filters nothing.
  // scope=workspace without a workspace gives an empty list, while with a channel it keeps the
  // channel's own entries. A channel wins over a workspace when both are given, and an unknown
  // workspace id leaves the company's entries. The text query ignores case and matches parts of
  // bodies and tags; kind and tag must match whole and in the same case.
  struct Case {
    std::string query;
    V want;
  } cases[] = {
      {"", {"c1:global", "shared:global"}},
      {"?" + w, {"c1:global", "w1:workspace", "shared:workspace"}},
      {"?" + w + "&scope=workspace", {"w1:workspace", "shared:workspace"}},
      {"?" + w + "&scope=Workspace", {"c1:global", "w1:workspace", "shared:workspace"}},
      {"?scope=workspace", {}},
      {"?channel_id=tg:1", {"ch1:channel", "c1:global", "shared:global"}},
      {"?channel_id=tg:1&scope=workspace", {"ch1:channel"}},
      {"?channel_id=tg:1&" + w, {"ch1:channel", "c1:global", "shared:global"}},
      {"?workspace_id=nope", {"c1:global", "shared:global"}},
      {"?" + w + "&query=POSTGRES", {"c1:global"}},
      {"?" + w + "&query=system", {"w1:workspace"}},  // found through a tag
      {"?" + w + "&kind=task", {"w1:workspace"}},
      {"?" + w + "&kind=Task", {}},
      {"?" + w + "&tag=build", {}},  // part of a tag only
      {"?" + w + "&tag=db", {}},
      {"?" + w + "&tag=DB", {"c1:global"}},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.query), c.want) << c.query;

  // A workspace of another company falls back to the request company's own memory.
  fs::path other = dir() / "other";
  fs::create_directories(other);
  const std::string ws2 = call("POST", "/api/workspaces",
                               Json{{"name", "Other"}, {"path", other.string()}, {"company_id", acme}})["id"]
                              .get<std::string>();
  EXPECT_EQ(listed("?workspace_id=" + ws2), (V{"c1:global", "shared:global"}));
  // The header picks the request's company. With Acme chosen, its own entry replaces those of the
  // default company.
  EXPECT_EQ(listed("", {"x-company-id: " + acme}), (V{"a1:global"}));
  // This time the workspace does belong to the request's company, and the list is empty because
  // nothing was written to that workspace's folder.
  EXPECT_EQ(listed("?workspace_id=" + ws2 + "&scope=workspace", {"x-company-id: " + acme}), V{});

  // A repeated parameter is refused; neither of its two values is picked.
  auto r = send("GET", "/api/memories?kind=a&kind=b", std::nullopt, 400);
  auto first = Json::parse(send("GET", "/api/memories?query=postgres", std::nullopt).body)["memories"][0];
  // Comparing the text pins the field order and the number format as well as the values. The
  // salience is stored as a float, so 0.6 prints with the digits it gains when widened to double.
  EXPECT_EQ(first.dump(),
            R"({"id":"c1","kind":"fact","tags":["DB"],"salience":0.6000000238418579,"created":30,"updated":30,)"
            R"("recalls":0,"links":[],"body":"Company uses Postgres","scope":"global"})");
}

TEST_F(MemoryManagerTest, DeletionCountsEachIdOnceAndKeepsWhatTheViewHid) {
  put(company(), "c1", "company one", 3);
  put(company(), "shared", "company copy", 2);
  put(workspace(), "w1", "workspace one", 1);
  put(workspace(), "shared", "workspace copy", 4);
  // "shared" is named twice and has a file in both folders, yet it counts as one removal, and
  // "missing" adds nothing. Both files must go: if the company copy stayed, it would reappear in
  // the listing once the workspace copy stopped hiding it.
  const Json body = {{"workspace_id", ws_}, {"ids", {"shared", "shared", "missing"}}};
  EXPECT_EQ(call("DELETE", "/api/memories", body)["removed"], 1);
  EXPECT_FALSE(fs::exists(memory::MemoryStore::file_of(company(), "shared")));
  EXPECT_FALSE(fs::exists(memory::MemoryStore::file_of(workspace(), "shared")));

  // "Delete all" in the workspace-only view leaves the company's entries it never showed.
  EXPECT_EQ(call("DELETE", "/api/memories?scope=workspace", Json{{"workspace_id", ws_}, {"all", true}})["removed"], 1);
  EXPECT_EQ(listed("?workspace_id=" + ws_), V{"c1:global"});
  put(workspace(), "w2", "again", 9);
  // Without a scope the view covers company and workspace together, so this removes c1 and w2.
  EXPECT_EQ(call("DELETE", "/api/memories?workspace_id=" + ws_, Json{{"all", true}})["removed"], 2);
  EXPECT_EQ(listed(""), V{});

  // An unknown id is not an HTTP error: call still expects status 200, and the answer reports the
  // miss in `ok`.
  EXPECT_EQ(call("DELETE", "/api/memories/missing")["ok"], false);
  put(company(), "c2", "x", 1);
  EXPECT_EQ(call("DELETE", "/api/memories/c2")["ok"], true);
  // A path in the id names no file outside the folder.
  put(dir() / "ai", "keep", "x", 1);
  // %2F is an encoded slash, so the id decodes to "../keep". The file written above must survive.
  EXPECT_EQ(call("DELETE", "/api/memories/..%2Fkeep")["ok"], false);
  EXPECT_TRUE(fs::exists(memory::MemoryStore::file_of(dir() / "ai", "keep")));

  // Wrong types are refused with 422: `ids` has to be an array, and `all` a real boolean, so 1
  // does not pass for true.
  send("DELETE", "/api/memories", Json{{"ids", "x"}}, 422);
  send("DELETE", "/api/memories", Json{{"all", 1}}, 422);
  // A body with neither `ids` nor `all` removes nothing, so leaving both out cannot wipe the view
  // by accident.
  EXPECT_EQ(call("DELETE", "/api/memories", Json::object())["removed"], 0);
}

TEST_F(MemoryManagerTest, ScopesAndTheMemoryChatSession) {
  // A channel folder without entries is still listed with a count of 0, unlike a workspace, which
  // appears once it has an entry.
  fs::create_directories(channel("tg:empty"));
  put(channel("tg:2"), "m", "x", 1);
  put(company(), "c", "x", 1);
  auto scopes = call("GET", "/api/memory/scopes")["scopes"];
  // The workspace has no entries of its own; a channel is named by its folder.
  ASSERT_EQ(scopes.size(), 3u) << scopes.dump();
  EXPECT_EQ(scopes[0].dump(), R"({"id":"","kind":"global","label":"General","count":1})");
  // The two channels are compared as a set, so the test does not depend on their order.
  std::set<std::string> channels = {scopes[1].dump(), scopes[2].dump()};
  EXPECT_TRUE(channels.count(R"({"id":"tg-empty","kind":"channel","label":"tg-empty","count":0})")) << scopes.dump();
  EXPECT_TRUE(channels.count(R"({"id":"tg-2","kind":"channel","label":"tg-2","count":1})")) << scopes.dump();
  put(workspace(), "w", "x", 1);
  scopes = call("GET", "/api/memory/scopes")["scopes"];
  ASSERT_EQ(scopes.size(), 4u);
  // The workspace comes after the global scope and before the channels, under its registered name
  // and id.
  EXPECT_EQ(scopes[1].dump(), R"({"id":")" + ws_ + R"(","kind":"workspace","label":"Proj","count":1})");

  // Two requests race to create the one memory session. Both must get the same id, and the file
  // count below shows that the loser left no second session behind.
  auto a = std::async(std::launch::async, [&] { return call("POST", "/api/memory/chat-session"); });
  auto b = std::async(std::launch::async, [&] { return call("POST", "/api/memory/chat-session"); });
  Json s1 = a.get(), s2 = b.get();
  EXPECT_EQ(s1["id"], s2["id"]);
  EXPECT_EQ(s1["kind"], "memory");
  EXPECT_EQ(s1["title"], "Memory");
  EXPECT_EQ(s1["workspace_id"], companies::builtin_secretary_id("default"));
  // Memory sessions are not listed with the chats: count the stored session files.
  int memory_sessions = 0;
  for (const auto& f : fs::recursive_directory_iterator(dir() / "activity" / "sessions"))
    if (f.is_regular_file() && testing_support::read_file(f.path()).find("\"Memory\"") != std::string::npos)
      ++memory_sessions;
  EXPECT_EQ(memory_sessions, 1);
  // A later request also gets the existing session back.
  EXPECT_EQ(call("POST", "/api/memory/chat-session")["id"], s1["id"]);
}

TEST_F(MemoryManagerTest, SettingsAreClampedAndBadValuesRefused) {
  auto defaults = call("GET", "/api/settings/memory");
  EXPECT_EQ(defaults["initial_salience"].dump(), "0.6000000238418579");
  // Pins the number of settings in the answer, so adding or removing one means changing this line.
  EXPECT_EQ(defaults.size(), 17u);
  // Out-of-range numbers move to the nearest bound: 0 becomes 1 for recall_top_k, 50 becomes 200
  // for recall_max_chars, and 7.5 becomes 5.0 for initial_salience. A null leaves the setting at
  // its current value, here true.
  auto patched = call("PATCH", "/api/settings/memory",
                      Json{{"recall_top_k", 0}, {"recall_max_chars", 50}, {"persona_trigger_every_n", 1},
                           {"extract_max_memories", 1000}, {"initial_salience", 7.5}, {"recall_min_score", -0.3},
                           {"extract_every_n_turns", 0}, {"retention_days", 0}, {"merge_enabled", nullptr}});
  EXPECT_EQ(patched["recall_top_k"], 1);
  EXPECT_EQ(patched["recall_max_chars"], 200);
  EXPECT_EQ(patched["persona_trigger_every_n"], 5);
  EXPECT_EQ(patched["extract_max_memories"], 50);
  EXPECT_EQ(patched["initial_salience"], 5.0);
  EXPECT_EQ(patched["recall_min_score"], 0.0);
  EXPECT_EQ(patched["extract_every_n_turns"], 1);
  EXPECT_EQ(patched["merge_enabled"], true);
  // The upper bound, in a patch that names a single setting: 25 becomes 20.
  EXPECT_EQ(call("PATCH", "/api/settings/memory", Json{{"recall_top_k", 25}})["recall_top_k"], 20);
  // Clamping applies to values of the right type. recall_top_k takes whole numbers from zero up,
  // so 0 was raised to 1 above, while -1, 2.5 and the text "3" are refused.
  for (Json bad : {Json(-1), Json(2.5), Json("3")})
    send("PATCH", "/api/settings/memory", Json{{"recall_top_k", bad}}, 422);
  // The refused patches must leave the last accepted value both in the answer and in the settings
  // file.
  EXPECT_EQ(call("GET", "/api/settings/memory")["recall_top_k"], 20);
  auto saved = Json::parse(testing_support::read_file(dir() / "config" / "settings.json"));
  EXPECT_EQ(saved["memory"]["recall_top_k"], 20);
}

class AgentsManagerTest : public ManagerWithFakeTest {
 protected:
  void SetUp() override {
    ManagerWithFakeTest::SetUp();
    start_manager();
  }
  fs::path personas() const { return dir() / "ai" / "agents"; }
};

TEST_F(AgentsManagerTest, SavedNamesAreSlugsAndBadOnesRefused) {
  const std::string invalid =
      "invalid persona name — use letters (any language), numbers, '-' or '_' (built-in names are reserved)";
  // The limit is 64 characters, not bytes: the Persian name below has 64 letters of two UTF-8
  // bytes each, 128 bytes in all, and is accepted.
  const std::string l64(64, 'a'), l65(65, 'a');
  std::string persian;
  for (int i = 0; i < 64; ++i) persian += "ب";
  // Outer spaces are dropped, inner runs of spaces become one hyphen and zero-width characters
  // vanish, so a name made of those alone ends up empty and is refused. Reserved names are matched
  // by case: "plan" is refused, "Plan" is not. Hyphens are allowed, but not as the whole name.
  struct Case {
    std::string name;
    std::string slug;  // empty: refused
  } cases[] = {
      {"  code   reviewer ", "code-reviewer"}, {"ab\u200Dcd", "abcd"}, {"plan", ""}, {"main", ""}, {"auto", ""},
      {"build", ""},  {"debug", ""},  {"Plan", "Plan"}, {"---", ""}, {"a.b", ""}, {"a/b", ""}, {l64, l64},
      {l65, ""},     {persian, persian}, {"中文", "中文"}, {" \u200B ", ""},
  };
  for (const auto& c : cases) {
    // Passing 0 turns off the status check in send, because the expected status differs by case
    // and is checked below.
    auto r = send("POST", "/api/agents", Json{{"name", c.name}, {"mode", "plan"}}, 0);
    auto j = Json::parse(r.body);
    if (c.slug.empty()) {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(j.dump(), Json({{"ok", false}, {"error", invalid}}).dump()) << c.name;
    } else {
      EXPECT_EQ(r.status, 200) << c.name << r.body;
      EXPECT_EQ(j["name"], c.slug);
      EXPECT_TRUE(fs::exists(personas() / (c.slug + ".md"))) << c.name;
    }
  }
  // The name is checked before the mode; the mode is taken exactly as sent.
  EXPECT_EQ(Json::parse(send("POST", "/api/agents", Json{{"name", "main"}, {"mode", "x"}}, 400).body)["error"], invalid);
  for (Json mode : {Json(" plan"), Json("PLAN"), Json("auto")})
    EXPECT_EQ(Json::parse(send("POST", "/api/agents", Json{{"name", "ok"}, {"mode", mode}}, 400).body)["error"],
              "mode must be build, plan or debug");
  // A missing mode gets the same 400 as a bad one, while a missing name is refused with 422.
  send("POST", "/api/agents", Json{{"name", "ok"}}, 400);
  send("POST", "/api/agents", Json{{"mode", "plan"}}, 422);
  EXPECT_FALSE(fs::exists(personas() / "ok.md"));
}

TEST_F(AgentsManagerTest, PersonaFileListAndDelete) {
  auto saved = call("POST", "/api/agents",
                    Json{{"name", "helper"}, {"title", "  My\n\tgreat  \"helper\" app "}, {"description", ""},
                         {"mode", "debug"}, {"body", "\n  Be kind.\nAlways.  \n"}});
  // The title's line break, tab and repeated spaces shrink to single spaces, which keeps it on one
  // header line. The body loses its outer blank space and ends in one newline, and the empty
  // description keeps its key.
  EXPECT_EQ(testing_support::read_file(personas() / "helper.md"),
            "---\nname: helper\ntitle: My great \"helper\" app\ndescription: \nmode: debug\n---\n\nBe kind.\nAlways.\n");
  auto agents = saved["agents"];
  // Built-in agents, personas, then staff members (the Zaderurud's is made at start-up).
  ASSERT_EQ(agents.size(), 5u) << agents.dump();
  // Indexes 0 to 2 are build, plan and debug, so the saved persona is at 3 and the secretary at 4.
  EXPECT_EQ(agents[4]["name"], "secretary");
  EXPECT_EQ(agents[3]["title"], "My great \"helper\" app");
  // The file holds an empty description; the list fills in this text in its place.
  EXPECT_EQ(agents[3]["description"], "Custom agent persona");
  EXPECT_EQ(agents[3]["persona"], "Be kind.\nAlways.");
  call("POST", "/api/agents", Json{{"name", "bare"}, {"title", "\"Q\""}, {"mode", "build"}, {"body", " \n "}});
  // A body of nothing but blank space is left out, so the file ends with its header.
  EXPECT_EQ(testing_support::read_file(personas() / "bare.md"),
            "---\nname: bare\ntitle: \"Q\"\ndescription: \nmode: build\n---\n");
  auto list = call("GET", "/api/agents")["agents"];
  EXPECT_EQ(list, call("GET", "/api/subagents")["agents"]);
  // "bare" now takes index 3, ahead of "helper", although it was saved later.
  EXPECT_EQ(list[3]["name"], "bare");
  // The quotes are in the file as sent, but reading strips a pair that encloses the whole title.
  // The quotes inside helper's title above are kept.
  EXPECT_EQ(list[3]["title"], "Q");
  EXPECT_EQ(list[3]["persona"], nullptr);

  for (const char* builtin : {"build", "plan", "debug", "main"})
    EXPECT_EQ(Json::parse(send("DELETE", std::string("/api/agents/") + builtin, std::nullopt, 400).body)["error"],
              "built-in agents cannot be deleted");
  // These files sit where "..%2Fb" and "a%2Fb" would lead if the decoded name were used as a path.
  // Deleting by those names must answer 404 and leave both in place.
  testing_support::write_file(dir() / "ai" / "b.md", "not a persona");
  fs::create_directories(personas() / "a");
  testing_support::write_file(personas() / "a" / "b.md", "x");
  // A .markdown file is listed as a persona, yet deleting it by name answers 404, so "long" is
  // still counted at the end.
  testing_support::write_file(personas() / "long.markdown", "---\nname: long\nmode: plan\n---\n");
  for (const char* missing : {"auto", "nobody", "a%2Fb", "..%2Fb", "long"})
    EXPECT_EQ(Json::parse(send("DELETE", std::string("/api/agents/") + missing, std::nullopt, 404).body)["error"],
              "persona not found")
        << missing;
  EXPECT_TRUE(fs::exists(personas() / "a" / "b.md"));
  EXPECT_TRUE(fs::exists(dir() / "ai" / "b.md"));
  auto deleted = call("DELETE", "/api/agents/helper");
  EXPECT_EQ(deleted["ok"], true);
  EXPECT_FALSE(fs::exists(personas() / "helper.md"));
  EXPECT_EQ(deleted["agents"].size(), 6u);  // build, plan, debug, bare, long, secretary
}

TEST_F(AgentsManagerTest, ASavedPersonaIsOfferedToTheAutoRouter) {
  call("POST", "/api/agents", Json{{"name", "sql-expert"}, {"title", "SQL"}, {"description", "Writes queries"},
                                   {"mode", "plan"}, {"body", "You write SQL."}});
  script_streamed(FakeReply::text("<final>Done.</final>"));
  const std::string sid = call("POST", "/api/sessions")["id"].get<std::string>();
  // Sent with call and not say, because the test waits for the persona's name to reach the model,
  // not for the turn to end.
  call("POST", "/api/chat",
       Json{{"session_id", sid}, {"content", "write a query"}, {"model_id", "fake-model"}, {"agent", "auto"}});
  ASSERT_TRUE(eventually([&] { return sent_to_model().find("sql-expert") != std::string::npos; }));
  EXPECT_NE(sent_to_model().find("Writes queries"), std::string::npos);
}

}  // namespace
