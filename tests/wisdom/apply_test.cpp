// The wisdom store file, applying and reverting proposals on real rule files and memory
// folders, the automatic apply, and the retrospective against a loopback fake reviewer.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app_state/app_state.hpp"
#include "fake_provider.hpp"
#include "memory/service.hpp"
#include "stores/json_files.hpp"
#include "test_support.hpp"
#include "wisdom/apply.hpp"
#include "wisdom/retro.hpp"
#include "wisdom/rules.hpp"
#include "wisdom/scribe.hpp"
#include "wisdom/service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wisdom;
using testing_support::FakeProvider;
using testing_support::FakeReply;

// Runs the wisdom store, apply, revert and retrospective code against a real AppState in a
// per-test directory and judges it mostly by what ends up on disk. A Proposal goes into
// apply::apply, which returns a Revision, and that Revision is what apply::revert needs to undo
// the change. The app, its WisdomService and the rule and memory files share one directory, so
// WisdomStore::load(dir()) shows what the service has saved. Retrospectives run in the background,
// so those tests queue the fake replies first, start the run, then call wait_idle before they look
// at requests or proposals.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Holds one running app per test and the WisdomService taken from it. Tests change settings
// through set_wisdom and build input with proposal(), so each test states only what differs from
// the defaults.
class WisdomApp : public testing_support::DataDirTest {
 protected:
  // The base class goes first because dir() is used right after it. A failed ASSERT here makes the
  // framework skip the test body, so tests may use svc without a null check.
  void SetUp() override {
    DataDirTest::SetUp();
    app = app_state::AppState::new_in_dir(dir());
    svc = service_of(*app);
    ASSERT_TRUE(svc);
  }
  // Services are stopped while the app still exists, because background retrospective work uses
  // it. The references go next and the base class last, the reverse of SetUp.
  void TearDown() override {
    app->services.stop_all();
    svc.reset();
    app.reset();
    DataDirTest::TearDown();
  }
  // f gets the live settings struct by reference, so later calls see the change at once and a test
  // can switch a setting halfway through.
  void set_wisdom(const std::function<void(stores::settings::WisdomSettings&)>& f) {
    app->settings.with([&](stores::settings::SettingsStore& s) { f(s.settings().wisdom); });
  }
  // Registers the loopback server as a provider with one model, which gives the retrospective
  // something to call. It has to run before maybe_run.
  void use_reviewer(FakeProvider& fake) {
    app->providers.with([&](stores::providers::ProviderStore& s) {
      auto p = s.create_provider("openai", fake.base_url(), "k");
      s.add_model(p.id, "reviewer", "Reviewer");
    });
  }
  // Starts from a complete proposal and then overwrites the fields under test. The kind is
  // assigned again after the build so that a value such as `bogus` reaches apply exactly as given.
  // The intent is fixed, which is why the rule tests can expect the file name
  // always-answer-in-english.md.
  Proposal proposal(const std::string& kind, const std::string& action, std::optional<std::string> target,
                    const std::string& artifact) {
    Proposal p = build_direct_proposal(kind, "Always answer in English.", std::nullopt, "", "agent", std::nullopt);
    p.kind = kind;
    p.action = action;
    p.target = std::move(target);
    p.artifact = artifact;
    p.evidence.clear();
    return p;
  }
  // Opens a new service on each call, so a check made after apply or revert does not go through an
  // object opened before the change.
  memory::MemoryService mem() { return memory::MemoryService::open_for(dir(), "default"); }

  std::shared_ptr<app_state::AppState> app;
  std::shared_ptr<WisdomService> svc;
};

// Pins the exact text of the store file. Key order, indentation and the way unset fields are
// written all count, so a change to any of them needs a new golden file.
TEST_F(WisdomApp, StoreFileMatchesGoldenAndReadsBack) {
  WisdomStore store;
  // An empty store still writes its three lists, and the text has no newline at the end.
  EXPECT_EQ(store.to_text(), "{\n  \"corrections\": [],\n  \"proposals\": [],\n  \"revisions\": []\n}");
  Correction c{"c1", "Use tabs.", "rule", std::nullopt, std::nullopt, "scribe", 0.9f, "2024-01-02T03:04:05+00:00",
               {{"s1", "m1", "use tabs!", "2024-01-02T03:04:05+00:00"}}, 2, true};
  Proposal p;
  p.id = "p1";
  p.kind = "rule";
  p.title = p.summary = "Use tabs.";
  p.artifact = "---\nname: use-tabs\n---\n";
  p.evidence = c.evidence;
  p.occurrences = 2;
  p.status = "approved";
  p.created_at = p.updated_at = "2024-01-02T03:04:05+00:00";
  Revision r{"r1", "p1", "rule", "create", "/x/ai/rules/use-tabs.md", std::nullopt, "text", "Rule written to x",
             "2024-01-02T03:04:06+00:00", false};
  store.corrections.push_back(c);
  store.proposals.push_back(p);
  store.revisions.push_back(r);
  WisdomStore::save(store, dir() / "fresh");  // the config folder does not exist yet
  const fs::path file = WisdomStore::path_in(dir() / "fresh");
  EXPECT_EQ(slurp(file), slurp(fs::path(TOLVANE_TEST_DATA) / "golden" / "wisdom.json"));
  // Saving goes through a temporary sibling file, and a successful save must leave none behind.
  EXPECT_FALSE(fs::exists(stores::temp_sibling(file)));
  EXPECT_EQ(WisdomStore::load(dir() / "fresh"), store);
}

TEST_F(WisdomApp, ReadingRules) {
  const std::string base = slurp(fs::path(TOLVANE_TEST_DATA) / "golden" / "wisdom.json");
  // The stream is a temporary that closes at the end of its statement, so load sees the full text.
  // Each call overwrites the same file, so the last text loaded is the one the final save finds.
  auto load_text = [&](const std::string& text) {
    fs::create_directories(dir() / "x" / "config");
    std::ofstream(WisdomStore::path_in(dir() / "x")) << text;
    return WisdomStore::load(dir() / "x");
  };
  // Removes the first occurrence only. If the golden file no longer holds the text, erase gets
  // npos and throws, so the test fails loudly instead of passing on unchanged input.
  auto without = [&](const std::string& key_line) {
    std::string t = base;
    t.erase(t.find(key_line), key_line.size());
    return t;
  };
  // Missing action/source read as defaults; an unknown key is dropped; no revisions key is fine.
  std::string t = without("      \"source\": \"scribe\",\n");
  // The 19 characters include the trailing comma and the replacement brings its own, so the JSON
  // stays valid and only the key is different.
  t.replace(t.find("\"action\": \"create\","), 19, "\"extra\": 1,");
  WisdomStore s = load_text(t);
  ASSERT_EQ(s.proposals.size(), 1u);
  EXPECT_EQ(s.proposals[0].source, "scribe");
  EXPECT_EQ(s.proposals[0].action, "create");
  EXPECT_EQ(s.to_text().find("extra"), std::string::npos);
  // A correction without its intent, or a proposal whose action is null: the whole file is unreadable.
  EXPECT_TRUE(load_text(without("      \"intent\": \"Use tabs.\",\n")).corrections.empty());
  std::string nulled = base;
  // Only 18 characters this time, which leaves the comma in place. Null is not the same as
  // missing: a missing action becomes `create`, as checked above, while a null one makes the load
  // fail.
  nulled.replace(nulled.find("\"action\": \"create\""), 18, "\"action\": null");
  // An unreadable file loads as an empty store, not as an exception, so keeping the old bytes is
  // left to the next save.
  EXPECT_TRUE(load_text(nulled).proposals.empty());
  // The unreadable file is kept aside by the next save instead of being overwritten.
  WisdomStore::save(WisdomStore{}, dir() / "x");
  bool kept = false;
  // Only the prefix of the kept file's name is fixed, hence the search. Comparing with `nulled`
  // proves that the bytes were preserved and not rewritten.
  for (const auto& e : fs::directory_iterator(dir() / "x" / "config"))
    if (e.path().filename().string().rfind("wisdom.json.corrupt-", 0) == 0) kept = slurp(e.path()) == nulled;
  EXPECT_TRUE(kept);
}

// Covers a create that lands on an existing file. The old text must be carried in the revision,
// because revert has nothing else to rebuild it from.
TEST_F(WisdomApp, RuleCreateOverExistingFileAndRevert) {
  const fs::path file = rules_dir(dir()) / "always-answer-in-english.md";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "old rule";
  // The capital in `Create` and the spaces around the body are deliberate: the revision must
  // report `create`, and the written body must be trimmed.
  Proposal p = proposal("rule", "Create", std::nullopt, "  Always answer in English.\n");
  p.staff = "writer";
  auto rev = apply::apply(*app, p);
  ASSERT_TRUE(rev.ok()) << rev.error().message;
  EXPECT_EQ(rev->action, "create");
  EXPECT_EQ(rev->before, "old rule");
  // The artifact has no front matter, so apply adds a block that limits the rule to the proposal's
  // staff, then a blank line, then the trimmed body.
  EXPECT_EQ(slurp(file), "---\napplies_to: writer\n---\n\nAlways answer in English.");
  EXPECT_EQ(rev->summary, "Rule written to " + file.string());
  auto undo = apply::revert(*app, *rev, {p});
  ASSERT_TRUE(undo.ok());
  // Because `before` holds text, undoing the create is a restore and not a deletion.
  EXPECT_EQ(undo->action, "restore");
  EXPECT_EQ(slurp(file), "old rule");
  // The guard reads the flag on the revision it is given, so setting it on a copy is enough to get
  // the refusal.
  Revision done = *rev;
  done.reverted = true;
  EXPECT_EQ(apply::revert(*app, done, {p}).error().message, "Revision already reverted");

  // An artifact that names applies_to itself is written unchanged.
  p.artifact = "---\napplies_to: main\n---\nX\n";
  ASSERT_TRUE(apply::apply(*app, p).ok());
  // The staff is still `writer`, yet the artifact's own `main` stays. The final newline survives
  // too, so this path does not trim.
  EXPECT_EQ(slurp(file), p.artifact);
}

// Each case must fail with its exact message and leave the disk alone. The order of checks shows
// in the table: `bogus` with update and no target reports the missing target, so the target is
// checked before the kind.
TEST_F(WisdomApp, RefusedProposals) {
  fs::create_directories(dir() / "ai");
  // A file one level above the rule files. It is what `../secret` or the absolute path would reach
  // if a target were joined to the rules folder unchecked.
  std::ofstream(dir() / "ai" / "secret.md") << "keep";
  struct Case { std::string kind, action; std::optional<std::string> target; std::string error; };
  // `style.md` counts as a plain name and fails only because no such rule exists, whereas
  // separators and `..` are refused for their form.
  const Case cases[] = {
      {"bogus", "update", std::nullopt, "Update proposals need a target"},
      {"rule", "delete", std::nullopt, "Delete proposals need a target"},
      {"bogus", "create", std::nullopt, "Unknown proposal kind: bogus"},
      {"rule", "delete", std::string("../secret"), "Target `../secret` is not a plain name"},
      {"rule", "update", std::string(".."), "Target `..` is not a plain name"},
      {"rule", "delete", (dir() / "ai" / "secret").string(), "Target `" + (dir() / "ai" / "secret").string() + "` is not a plain name"},
      {"rule", "update", std::string("style.md"), "Rule `style.md` not found"},
      {"memory", "delete", std::string("nope"), "Memory preference `nope` not found"},
      {"skill", "update", std::string("absent"), "Skill `absent` not found"},
      {"skill", "delete", std::string("../ai"), "Target `../ai` is not a plain name"},
  };
  for (const auto& c : cases) {
    auto r = apply::apply(*app, proposal(c.kind, c.action, c.target, "x"));
    // Has to be an ASSERT, since the next line reads error(), which has meaning only for a failed
    // result.
    ASSERT_FALSE(r.ok()) << c.kind << " " << c.action;
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_EQ(slurp(dir() / "ai" / "secret.md"), "keep");
}

// Follows one memory entry through create, merge, update, delete and their reverts. The steps
// build on each other through `id` and `made`, so they can't be reordered.
TEST_F(WisdomApp, MemoryPreferencesAndTheirReverts) {
  // Create, then revert removes the new entry.
  Proposal create = proposal("memory", "create", std::nullopt, "  The user prefers metric units.  ");
  auto made = apply::apply(*app, create);
  ASSERT_TRUE(made.ok());
  // For memory proposals target_path holds the entry's id, not a file path.
  const std::string id = *made->target_path;
  auto entry = mem().find(id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->second.kind, "preference");
  EXPECT_EQ(entry->second.tags, std::vector<std::string>{"wisdom"});
  EXPECT_EQ(entry->second.body, "The user prefers metric units.");
  // An empty `before` marks a true creation, and that is what later makes its revert remove the
  // entry.
  EXPECT_FALSE(made->before);

  // A near-duplicate merges into the stored entry: its revert restores, never deletes it.
  auto merged = apply::apply(*app, proposal("memory", "create", std::nullopt, "The user prefers metric units."));
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged->target_path, id);
  // The merge fills `before` although the action was create. Without it, the revert would take the
  // entry for a new one and delete a preference that was there earlier.
  EXPECT_EQ(merged->before, "The user prefers metric units.");
  ASSERT_TRUE(apply::revert(*app, *merged, {}).ok());
  EXPECT_TRUE(mem().find(id));

  // Update keeps the old body as before; its revert writes it back.
  auto upd = apply::apply(*app, proposal("memory", "update", id, "The user prefers imperial units."));
  ASSERT_TRUE(upd.ok());
  EXPECT_EQ(upd->before, "The user prefers metric units.");
  EXPECT_EQ(mem().find(id)->second.body, "The user prefers imperial units.");
  ASSERT_TRUE(apply::revert(*app, *upd, {}).ok());
  EXPECT_EQ(mem().find(id)->second.body, "The user prefers metric units.");

  // Delete, then revert brings the entry back under its old id.
  auto del = apply::apply(*app, proposal("memory", "delete", id, ""));
  ASSERT_TRUE(del.ok());
  EXPECT_FALSE(mem().find(id));
  // The proposal list is empty, so the kind and tags checked below can't have come from a
  // proposal.
  auto back = apply::revert(*app, *del, {});
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->action, "restore");
  auto again = mem().find(id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second.body, "The user prefers metric units.");
  EXPECT_EQ(again->second.kind, "preference");
  EXPECT_EQ(again->second.tags, std::vector<std::string>{"wisdom"});

  // Reverting the first creation now removes the entry.
  ASSERT_TRUE(apply::revert(*app, *made, {}).ok());
  // This works only because the restored entry kept its old id: `made` still points to it and,
  // having no `before`, deletes it.
  EXPECT_FALSE(mem().find(id));
}

// Walks through the reasons to do nothing (switch off, unknown id, already approved) around the
// one call that applies.
TEST_F(WisdomApp, AutoApply) {
  Proposal p = proposal("rule", "create", std::nullopt, "Use tabs.\n");
  svc->with_store([&](WisdomStore& s) { s.proposals.push_back(p); });
  set_wisdom([](auto& w) { w.auto_apply = false; });
  EXPECT_FALSE(apply::try_auto_apply(*app, p.id));
  EXPECT_EQ(svc->snapshot().proposals[0].status, "pending");
  set_wisdom([](auto& w) { w.auto_apply = true; });
  EXPECT_FALSE(apply::try_auto_apply(*app, "missing"));
  auto rev = apply::try_auto_apply(*app, p.id);
  ASSERT_TRUE(rev);
  // Read from disk and not from the service, to prove that the new status and the revision were
  // saved together with the apply.
  WisdomStore saved = WisdomStore::load(dir());
  EXPECT_EQ(saved.proposals[0].status, "approved");
  ASSERT_EQ(saved.revisions.size(), 1u);
  EXPECT_EQ(saved.revisions[0], *rev);
  EXPECT_FALSE(apply::try_auto_apply(*app, p.id));  // approved already
  // The refused second call must not log another revision, so the count stays at one.
  EXPECT_EQ(svc->snapshot().revisions.size(), 1u);
}

// Uses its own service and a manual clock, so the 600 seconds pass without waiting.
TEST_F(WisdomApp, RetroCooldownIsClaimedOnce) {
  auto clock = std::make_shared<core::ManualClock>();
  WisdomService own(dir() / "other", clock);
  EXPECT_TRUE(own.claim_retro_start(600));  // the first after start always may
  EXPECT_FALSE(own.claim_retro_start(600));
  clock->advance(std::chrono::seconds(599));
  // Refused claims must not restart the cool-down. If this one at 599 seconds did, the claim one
  // second later would fail too.
  EXPECT_FALSE(own.claim_retro_start(600));
  clock->advance(std::chrono::seconds(1));
  // Exactly 600 seconds after the first claim is enough; the limit is inclusive.
  EXPECT_TRUE(own.claim_retro_start(600));
}

// parse_gate returns a bool for a verdict and a string for the reason it found none. A missing or
// non-boolean shouldRefine counts as a clear false, not as an error.
TEST(WisdomRetro, ParseGateAndEdits) {
  using G = std::variant<bool, std::string>;
  EXPECT_EQ(retro::parse_gate("ok {\"shouldRefine\": true} bye"), G(true));
  EXPECT_EQ(retro::parse_gate("{\"shouldRefine\": \"true\"}"), G(false));
  EXPECT_EQ(retro::parse_gate("{}"), G(false));
  EXPECT_EQ(retro::parse_gate("yes please"), G(std::string("no JSON in gate response")));
  // Both braces are present but in the wrong order, which must read as no JSON and not as a
  // negative-length slice.
  EXPECT_EQ(retro::parse_gate("} {"), G(std::string("no JSON in gate response")));
  EXPECT_TRUE(std::holds_alternative<std::string>(retro::parse_gate("{not json}")));

  // Five edits go in and two come out. The first takes the defaults `create` and `rule`; the next
  // three are dropped for an unknown action, the kind `memory` and a blank intent; in the last,
  // the empty target becomes unset.
  auto edits = retro::parse_edits(R"({"edits":[
    {"intent":"Run tests before committing."},
    {"action":"modify","intent":"x"},
    {"kind":"memory","intent":"y"},
    {"action":"update","kind":"skill","intent":"  ","target":"t"},
    {"action":"delete","kind":"rule","intent":"Drop it.","target":"","trigger":"when done","reason":"stale"}
  ]})");
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0], (retro::DistilledEdit{"create", "rule", "Run tests before committing.", "", std::nullopt, std::nullopt}));
  EXPECT_EQ(edits[1], (retro::DistilledEdit{"delete", "rule", "Drop it.", "stale", std::string("when done"), std::nullopt}));
  EXPECT_TRUE(retro::parse_edits("{\"edits\": 3}").empty());
  EXPECT_TRUE(retro::parse_edits("nothing").empty());
}

// The store already holds a pending proposal at index 0 and the first edit repeats it, so the
// three accepted edits land at indexes 1 to 3.
TEST(WisdomRetro, MaterializeArtifacts) {
  WisdomStore store;
  store.proposals.push_back(
      build_direct_proposal("rule", "Run the tests before every commit.", std::nullopt, "", "retro", std::nullopt));
  std::vector<retro::DistilledEdit> edits{
      {"create", "rule", "Run the tests before every commit.", "", std::nullopt, std::nullopt},  // repeats a pending one
      {"update", "skill", "Deploy with the script.", "seen twice", std::nullopt, std::nullopt},
      {"delete", "rule", "Remove the tabs rule.", "contradicted", std::nullopt, std::string("use-tabs")},
      {"create", "skill", "Release steps.", "why", std::string("on release"), std::nullopt},
  };
  auto ids = retro::materialize(store, edits, "writer");
  ASSERT_EQ(ids.size(), 3u);
  const Proposal& upd = store.proposals[1];
  // An update without a target is kept, with `?` standing in for the name in the text.
  EXPECT_EQ(upd.artifact, "Update the skill artifact named `?`.\n\nNew content:\nDeploy with the script.\n\nReason: seen twice");
  EXPECT_EQ(upd.action, "update");
  EXPECT_EQ(upd.staff, "writer");
  EXPECT_EQ(upd.source, "retro");
  const Proposal& del = store.proposals[2];
  // A delete has no New content part, so its intent does not appear in the artifact.
  EXPECT_EQ(del.artifact, "Delete the rule artifact named `use-tabs`.\n\nReason: contradicted");
  EXPECT_EQ(del.target, "use-tabs");
  EXPECT_EQ(store.proposals[3].artifact, build_direct_proposal("skill", "Release steps.", std::string("on release"),
                                                               "why", "retro", std::nullopt).artifact);
  EXPECT_TRUE(retro::materialize(store, {edits[3]}, "main").empty());  // now pending itself
  // The agent `main` is stored as no staff at all, which the next check confirms.
  EXPECT_FALSE(retro::materialize(store, {{"create", "rule", "Answer briefly.", "", std::nullopt, std::nullopt}}, "main").empty());
  EXPECT_FALSE(store.proposals.back().staff);
}

TEST_F(WisdomApp, RetrospectiveEndToEnd) {
  FakeProvider fake;
  use_reviewer(fake);
  // Auto-apply is off so the proposals stay pending and can be checked as such; two is the
  // smallest number of turns that may start a run.
  set_wisdom([](auto& w) {
    w.retro_min_turns = 2;
    w.auto_apply = false;
  });
  auto session = app->sessions.with([](stores::sessions::SessionStore& s) { return s.create_session("t", "", ""); });
  app->sessions.with([&](stores::sessions::SessionStore& s) {
    s.add_message(session.id, "user", "deploy it", {});
    s.add_message(session.id, "assistant", "deployed after two retries", {});
  });
  retro::maybe_run(app, session.id, "main", 1);  // too few steps
  EXPECT_TRUE(svc->wait_idle(std::chrono::seconds(5)));
  // One turn is below the limit of two, and the run has to stop before it contacts the reviewer.
  EXPECT_TRUE(fake.requests().empty());

  // Replies are used in order: this one answers the gate, the next one the request for edits. Both
  // are queued first because the run starts in the background.
  fake.push(FakeReply::text("Verdict: {\"shouldRefine\":true,\"rationale\":\"retries\"}"));
  fake.push(FakeReply::text(R"({"edits":[
      {"action":"create","kind":"rule","intent":"Retry deploys once before reporting failure.","reason":"two retries"},
      {"action":"update","kind":"skill","intent":"Deploy with the script.","target":"deploy","reason":"r"},
      {"action":"delete","kind":"rule","intent":"Drop old rule.","target":"old","reason":"stale"},
      {"action":"modify","kind":"rule","intent":"x"},
      {"action":"create","kind":"memory","intent":"y"}]})"));
  retro::maybe_run(app, session.id, "main", 2);
  ASSERT_TRUE(svc->wait_idle(std::chrono::seconds(10)));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].json["messages"][0]["content"], retro::gate_prompt());
  // The two messages are joined by a newline without their roles.
  EXPECT_EQ(reqs[0].json["messages"][1]["content"], retro::gate_question("None", "deploy it\ndeployed after two retries"));
  auto store = WisdomStore::load(dir());
  // Five edits were sent; `modify` and the kind `memory` are dropped, which leaves three.
  ASSERT_EQ(store.proposals.size(), 3u);
  // The expected text is built with an empty reason although the edit had one, so a reason does
  // not change the artifact of a created rule.
  EXPECT_EQ(store.proposals[0].artifact,
            build_direct_proposal("rule", "Retry deploys once before reporting failure.", std::nullopt, "",
                                  "retro", std::nullopt).artifact);
  EXPECT_EQ(store.proposals[1].artifact,
            "Update the skill artifact named `deploy`.\n\nNew content:\nDeploy with the script.\n\nReason: r");
  EXPECT_EQ(store.proposals[2].artifact, "Delete the rule artifact named `old`.\n\nReason: stale");
  for (const auto& p : store.proposals) EXPECT_EQ(p.status, "pending");

  // Within the cool-down nothing starts; a gate reply without braces is logged.
  retro::maybe_run(app, session.id, "main", 5);
  ASSERT_TRUE(svc->wait_idle(std::chrono::seconds(5)));
  EXPECT_EQ(fake.requests().size(), 2u);
  // With no cool-down the next call can start at once, so the bad gate reply is reached.
  set_wisdom([](auto& w) { w.retro_cooldown_secs = 0; });
  fake.push(FakeReply::text("I think yes"));
  // Capture has to start before the run and end after wait_idle, since the message is written in
  // the background.
  testing::internal::CaptureStderr();
  retro::maybe_run(app, session.id, "main", 5);
  ASSERT_TRUE(svc->wait_idle(std::chrono::seconds(10)));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[wisdom] retro skipped: no JSON in gate response\n"),
            std::string::npos);

  // A memory session never gets one.
  app->sessions.with([&](stores::sessions::SessionStore& s) { s.update_session(session.id, {{"kind", Json("memory")}}); });
  retro::maybe_run(app, session.id, "main", 9);
  ASSERT_TRUE(svc->wait_idle(std::chrono::seconds(5)));
  // Two requests from the full run plus one failed gate, which asked for no edits. The cool-down
  // is zero and nine turns are plenty, so only the session kind can have stopped the last call.
  EXPECT_EQ(fake.requests().size(), 3u);
}

}  // namespace
