// The learning run against the loopback add-on store, real git and the session store: the
// chat session's live message, posts, to-dos and stop flags; the stage table; store-first
// adoption of a local or downloaded skill and the roll-back of an archive without SKILL.md;
// the tail's stop points; the improved skill written or restored; the runs of one app one
// after another; an app removed during a run staying removed.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "api/state.hpp"
#include "app_state/app_state.hpp"
#include "fake_addon_store.hpp"
#include "fake_provider.hpp"
#include "process_support.hpp"
#include "scripted_model.hpp"
#include "secretary/daemon.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/pipeline/chat.hpp"
#include "secretary/pipeline/improve.hpp"
#include "secretary/pipeline/run.hpp"
#include "secretary/pipeline/skill_files.hpp"
#include "secretary/pipeline/store_skill.hpp"
#include "skills/manager.hpp"
#include "stores/providers.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace secretary::pipeline;
using Json = core::json::Json;
using namespace std::chrono_literals;
using testing_support::command_output;

// Reads the file's bytes unchanged. A missing file reads as an empty string, so a comparison fails
// with a readable message and nothing throws.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Creates the parent folders first and replaces a file that exists. Tests also use this to make a
// folder called SKILL.md, by writing a file "keep" below that name.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A zip of the files of `folder`, made by python3's zipfile.
std::string zip_of(const fs::path& folder) {
  // The archive is put beside the folder, as in pack/webapp-shop.zip, so that the walk below does
  // not pack it into itself.
  const fs::path out = folder.parent_path() / (folder.filename().string() + ".zip");
  // Names are stored relative to the folder, so SKILL.md sits at the archive's root and not under
  // webapp-shop/. The \n escapes reach Python as real line breaks, which its for statement needs.
  command_output("cd '" + folder.string() + "' && python3 -c \"import os,zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n"
        "for r,_,fs_ in os.walk('.'):\n  [z.write(os.path.join(r,f), os.path.relpath(os.path.join(r,f),'.')) for f in fs_]\n"
        "z.close()\" '" + out.string() + "'");
  return slurp(out);
}

// What differs between the folder's files and the tip of the branch its commits go to
// (the agent branch "main"): one line per file missing, extra or changed; empty when they are equal.
std::string differs_from_main(const fs::path& d) {
  // Compares the sorted name sets of both sides first and the contents second, so the result has a
  // stable order and a failed test prints exactly which files differ, for example "extra
  // README.md".
  const std::string q = "'" + d.string() + "'";
  std::string out;
  std::set<std::string> tracked, present;
  // Reads the agent's own ref and not HEAD, since the commits go to refs/agent/branches/main. With
  // -r the names are full paths such as adapters/actions/order.js.
  std::istringstream ls(command_output("git -C " + q + " ls-tree -r --name-only refs/agent/branches/main"));
  for (std::string line; std::getline(ls, line);) tracked.insert(line);
  for (auto it = fs::recursive_directory_iterator(d); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      // Skipping the entry alone would still let the iterator descend into .git and report its
      // files as extra.
      it.disable_recursion_pending();
      continue;
    }
    // Only files count, because git does not track folders; the relative path gives the same form
    // as the ls-tree names.
    if (it->is_regular_file()) present.insert(fs::relative(it->path(), d).string());
  }
  for (const auto& f : present)
    if (!tracked.count(f)) out += "extra " + f + "\n";
  for (const auto& f : tracked) {
    // A missing file is reported before its content is compared, else it would be read as empty
    // and listed as changed.
    if (!present.count(f))
      out += "missing " + f + "\n";
    else if (command_output("git -C " + q + " show 'refs/agent/branches/main:" + f + "'") != slurp(d / f))
      out += "changed " + f + "\n";
  }
  return out;
}

// Kept as a constant so that a test can compare the installed script byte for byte with what was
// packed.
constexpr const char* kOrderJs = "return {ok: true, id: args.item};";

// A web-app skill folder for the app "shop" with one scripted interface.
void write_shop_skill(const fs::path& dir) {
  // The name in the front matter equals the folder name webapp-shop, under which the skill manager
  // is asked for the skill.
  put(dir / "SKILL.md", "---\nname: webapp-shop\ndescription: Operate the shop web app\nenv: none\n---\n\n# Shop\n\n### order\n\nPlace an order.\n");
  // The key "order" is the action name the app's record shows after adoption, and its "adapter"
  // path, relative to the skill folder, points to the script written below.
  put(dir / "adapter.json", core::json::dump_pretty(Json{
                                {"format", 1},
                                {"platform", {{"slug", "shop"}, {"home", "http://127.0.0.1:9/"}, {"family", "shop"}, {"api_hosts", Json::array()}}},
                                {"identity", Json::object()},
                                {"monitors", Json::object()},
                                {"interfaces",
                                 {{"order",
                                   {{"title", "Order"},
                                    {"args", Json::array({Json{{"name", "item"}, {"description", "what"}, {"required", true}}})},
                                    {"adapter", "adapters/actions/order.js"},
                                    {"verify", "ordered"}}}}}}));
  put(dir / "adapters" / "actions" / "order.js", kOrderJs);
}

// Forwards to the chat session writer, keeping each call's kind, session and text, and
// running the test's hook on each.
class HookSink : public session::Sink {
 public:
  // Set this before the run starts: it is read without the lock, possibly on the run's own thread.
  // It may set a stop flag or change the app's record to act at an exact point of the run.
  std::function<void(const std::string& kind, const std::string& text)> hook;
  // Returns a copy made under the lock, so a test can go through it without holding up a run. Each
  // pair is the session id and "kind:text", such as "post:hello".
  std::vector<std::pair<std::string, std::string>> calls() {
    std::lock_guard g(mu_);
    return calls_;
  }
  // A run may have no chat session; its call is then kept under an empty id. The note comes before
  // the forward here and in the methods below, so a hook acts before the message or part is
  // written.
  std::optional<session::LiveMessage> open(app_state::AppState& s, const std::optional<session::ChatSession>& c) override {
    note("open", c ? c->id : "", "");
    return real_->open(s, c);
  }
  void reasoning(const session::LiveMessage& l, const std::string& t) override {
    note("reasoning", l.session_id, t);
    real_->reasoning(l, t);
  }
  // The text noted is the tool's name, which lets a hook wait for the moment "write_file" begins.
  size_t tool_running(const session::LiveMessage& l, const std::string& tool, const Json& in) override {
    note("tool_running", l.session_id, tool);
    return real_->tool_running(l, tool, in);
  }
  // The ends of tool calls, good or failed, are forwarded without a note, so they neither appear
  // in calls() nor run the hook.
  void tool_done(const session::LiveMessage& l, size_t p, const std::string& tool, const Json& in,
                 const std::optional<Json>& out) override {
    real_->tool_done(l, p, tool, in, out);
  }
  void tool_error(const session::LiveMessage& l, size_t p, const std::string& tool, const Json& in,
                  const std::string& e) override {
    real_->tool_error(l, p, tool, in, e);
  }
  void finish(const session::LiveMessage& l, const std::string& t) override {
    note("finish", l.session_id, t);
    real_->finish(l, t);
  }
  void post_message(app_state::AppState& s, const session::ChatSession& c, const std::string& t) override {
    note("post", c.id, t);
    real_->post_message(s, c, t);
  }
  void publish_todos(app_state::AppState& s, const session::ChatSession& c, const session::Todos& t) override {
    note("todos", c.id, "");
    real_->publish_todos(s, c, t);
  }

 private:
  // The lock is given back before the hook runs. The mutex is not recursive, so a hook that reads
  // calls() or causes another noted call on this thread would otherwise block itself.
  void note(const std::string& kind, const std::string& sid, const std::string& text) {
    {
      std::lock_guard g(mu_);
      calls_.push_back({sid, kind + ":" + text});
    }
    if (hook) hook(kind, text);
  }
  // Forwarding to the normal chat writer means that messages and to-dos still land in the session
  // store, where the tests read them.
  std::shared_ptr<session::Sink> real_ = session::chat_sink();
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

// Fixture with one connected app "shop", a loopback store and a loopback model provider. Most of
// its tests start a run, wait until none is in flight and then compare the stored record, the chat
// texts, the to-dos and the skill folder.
class PipelineRun : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // An unset variable gives a null pointer, from which no string may be built, hence the check.
    // Unset and empty are both kept as "" and TearDown unsets the variable in either case.
    old_store_ = std::getenv("TOLVANE_ADDON_STORE_URL") ? std::getenv("TOLVANE_ADDON_STORE_URL") : "";
    setenv("TOLVANE_ADDON_STORE_URL", store.base_url().c_str(), 1);
    state = app_state::AppState::new_in_dir(dir());
    // The run needs a provider with a model to call; this one leads to the fake server, where the
    // scripted model answers.
    state->providers.with([&](stores::providers::ProviderStore& s) {
      auto p = s.create_provider("fake", fake.base_url(), "sk-test");
      s.add_model(p.id, "m1", "m1");
    });
    model.emplace(fake);
    st = api::ApiState::make(state);
    sink = std::make_shared<HookSink>();
    // The sink is set through a global function and not on this test's state, so TearDown has to
    // take it back.
    session::set_sink(sink);
    app.id = "shop";
    app.company_id = "default";
    app.title = "Shop";
    // A loopback address that serves no page: a test that falls through to real learning fails in
    // its analysis, while an adopted skill never needs the page.
    app.url = "http://127.0.0.1:9/";
    app.usage = "work";
    app.status = "connected";
    m = secretary::manager_of(*state);
    ASSERT_TRUE(m->save_webapp(app).ok());
    skills = skills::skills_for_company(*state, "default");
    ASSERT_TRUE(skills);
  }
  // The order matters: runs still use the sink, the store address and the managers, so they must
  // end before any of these is taken away, and the daemons and skills are shut down before the
  // data folder goes.
  void TearDown() override {
    // The assertion inside wait_runs only leaves that method, so the clean-up below happens even
    // after a timeout.
    wait_runs();
    session::set_sink(nullptr);
    if (old_store_.empty())
      unsetenv("TOLVANE_ADDON_STORE_URL");
    else
      setenv("TOLVANE_ADDON_STORE_URL", old_store_.c_str(), 1);
    // Both pointers are still null if SetUp stopped before filling them.
    if (state) {
      if (auto mm = secretary::manager_of(*state)) secretary::daemon::shutdown_all(*mm);
      if (skills) skills->shutdown_all();
    }
    DataDirTest::TearDown();
  }
  // Allows 1200 x 100 ms = 120 s. The assertion is fatal only within this method; a test that
  // calls it goes on with its own checks after a timeout.
  void wait_runs() {
    for (int i = 0; i < 1200 && run::runs_in_flight() > 0; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(run::runs_in_flight(), 0u);
  }
  // Asks the manager anew on each call, so it shows what the run has saved by then. The app must
  // exist; a test that removes it asks webapp_for directly.
  secretary::webapp::WebApp stored() { return *m->webapp_for("default", "shop"); }
  // Leaves out the user's opening request, so index 0 here is the first thing the run said, which
  // is message 1 in the full list.
  std::vector<std::string> texts(const std::string& sid) {
    std::vector<std::string> out;
    for (const auto& msg : state->sessions.with([&](auto& s) { return s.get_messages(sid); }))
      if (msg.role == "assistant") out.push_back(msg.content);
    return out;
  }
  std::vector<models::Todo> todos(const std::string& sid) {
    return state->sessions.with([&](auto& s) { return s.get_todos(sid); });
  }
  fs::path skill_dir() { return skills->dir() / "webapp-shop"; }
  // The files must be there before reload() can find the skill, and the manager must know it
  // before it is marked as installed.
  void install_local_skill() {
    write_shop_skill(skill_dir());
    skills->reload();
    skills->mark_installed("webapp-shop");
  }
  // The fitting skill is second on purpose: a run that simply took the first entry would ask for
  // webapp-other and fail the test.
  void list_in_store() {
    store.set("GET", "/api/addons/skills/",
              {200, R"({"skills":[{"name":"webapp-other","type":"skill","description":"x"},)"
                    R"({"name":"webapp-shop","type":"skill","description":"Shop skill","version":"2.0"}]})"});
  }
  // A function that returns a value cannot use the fatal ASSERT macros, so an error is recorded
  // without stopping and a null Json is returned.
  Json answer(const core::Result<Json>& r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : Json();
  }

  // Members are destroyed from last to first, so the two loopback servers declared here outlive
  // the scripted model and the application state that talk to them.
  testing_support::FakeAddonStore store;
  testing_support::FakeProvider fake;
  std::optional<testing_support::ScriptedModel> model;
  std::shared_ptr<app_state::AppState> state;
  api::ApiState st;
  std::shared_ptr<HookSink> sink;
  std::shared_ptr<secretary::manager::SecretaryManager> m;
  std::shared_ptr<skills::SkillManager> skills;
  secretary::webapp::WebApp app;
  std::string old_store_;
};

TEST_F(PipelineRun, LiveMessageGrowsOnTheSessionStreamAndIsStoredWhenFinished) {
  auto chat = session::create_pipeline_session(*state, "default", "shop", "en");
  ASSERT_TRUE(chat);
  // Subscribed after the session exists and before the message is opened, so the events start
  // exactly with this message's "message.created".
  auto events = state->bus().subscribe(chat->id);
  auto live = session::Live::open(*state, chat);
  ASSERT_TRUE(live);
  session::Live::reasoning(*live, "thinking");
  const size_t part = session::Live::tool_running(*live, "write_file", Json{{"path", "/x"}});
  // Parts are numbered from 1 within a message: the reasoning is 1, so the tool is 2 and the
  // closing text becomes 3. The number returned here is what tool_done needs to name the same part
  // again.
  EXPECT_EQ(part, 2u);
  session::Live::tool_done(*live, part, "write_file", Json{{"path", "/x"}}, Json::array({1, 2}));
  session::Live::finish(*live, "done");

  std::vector<std::string> types;
  std::vector<Json> parts;
  // Takes what is queued without waiting, which is enough because the calls above were made on
  // this thread.
  while (auto e = events.try_recv()) {
    types.push_back(e->type);
    if (e->type == "message.part") parts.push_back(e->properties["part"]);
  }
  // Four part events for three parts: the reasoning, the tool while running, the same tool when
  // complete, and the text.
  EXPECT_EQ(types, (std::vector<std::string>{"message.created", "message.part", "message.part", "message.part",
                                             "message.part", "message.updated", "message.completed"}));
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[1]["status"], "running");
  EXPECT_EQ(parts[1]["tool"], "write_file");
  EXPECT_EQ(parts[2]["id"], "tool-2");
  EXPECT_EQ(parts[2]["status"], "complete");
  EXPECT_EQ(parts[3]["id"], "text-3");
  for (const auto& p : parts) EXPECT_EQ(p["agent"], "secretary");

  auto msg = state->sessions.with([&](auto& s) { return s.get_message(chat->id, live->message_id); });
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->content, "done");
  EXPECT_EQ(msg->agent, "secretary");
  ASSERT_EQ(msg->parts.size(), 3u);  // the running part was only broadcast
  EXPECT_EQ(msg->parts[0]["id"], "reasoning-1");
  EXPECT_EQ(msg->parts[1]["output"], Json::array({1, 2}));
  EXPECT_FALSE(msg->completed_at.empty());

  // The session as created: title, state, registry entry, opening request.
  auto s = state->sessions.with([&](auto& ss) { return ss.get_session(chat->id); });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->title, "Shop \u2014 skill");
  EXPECT_EQ(s->state, "working");
  // The registry leads from the session id to the app id; a run removes its entry when it ends.
  EXPECT_EQ(state->secretary_job_sessions.with([&](auto& mm) { return mm.at(chat->id); }), "shop");
  // No session is created for an app the manager does not know.
  EXPECT_FALSE(session::create_pipeline_session(*state, "default", "nope", "en"));
}

TEST_F(PipelineRun, PostsTodosStopFlagsAndCancellation) {
  auto chat = session::create_pipeline_session(*state, "default", "shop", "fa");
  ASSERT_TRUE(chat);
  auto events = state->bus().subscribe(chat->id);
  session::post_message(*state, *chat, "hello");
  session::publish_todos(*state, *chat, {session::todo("a", "completed", "high")});
  std::vector<std::string> types;
  while (auto e = events.try_recv()) types.push_back(e->type);
  // A plain post goes through the same events as a live message, with a single part in between.
  EXPECT_EQ(types, (std::vector<std::string>{"message.created", "message.part", "message.updated",
                                             "message.completed", "todo.updated"}));
  EXPECT_EQ(todos(chat->id).size(), 1u);

  // A second registration replaces the first; the first guard's end leaves the second alone.
  auto first = session::register_session_abort(st, chat->id);
  // Kept in an optional so that reset() can end the first guard while the second registration is
  // in place.
  std::optional<session::SessionAbortGuard> g1(std::in_place, chat->id, st, first);
  auto second = session::register_session_abort(st, chat->id);
  g1.reset();
  // A guard removes the entry only if it is still its own flag. If it went by session id alone,
  // the end of an old run would drop the new run's flag and a stop could no longer reach it.
  EXPECT_EQ(st.aborts->flags.at(chat->id), second);
  { session::SessionAbortGuard g2(chat->id, st, second); }
  EXPECT_EQ(st.aborts->flags.count(chat->id), 0u);

  // Stopping leaves four traces that belong together: the closing chat message, the stage, the
  // reason in the record, and the session set back to "idle".
  session::abort_pipeline(*state, "default", "shop", "fa", "failed", chat, std::nullopt);
  EXPECT_EQ(texts(chat->id).back(), session::Msg::cancelled("fa"));
  EXPECT_EQ(stored().pipeline, "failed");
  EXPECT_EQ(stored().error, "cancelled by user");
  EXPECT_EQ(state->sessions.with([&](auto& s) { return s.get_session(chat->id); })->state, "idle");
}

// Checks the rule for the error text: a given text is stored, "failed" without one keeps the
// earlier reason, and "ready" without one clears it.
TEST_F(PipelineRun, StageTable) {
  struct Row {
    const char* stage;
    std::optional<std::string> error;
    const char* before;
    const char* after;
  } rows[] = {
      {"failed", std::nullopt, "old", "old"},
      {"failed", "new", "old", "new"},
      {"ready", std::nullopt, "old", ""},
      {"training", "why", "old", "why"},
  };
  for (const auto& r : rows) {
    // Starting from an old date shows that a stage change renews updated_at even when stage or
    // error end up with the value they had.
    ASSERT_TRUE(m->update_webapp("default", "shop", [&](auto& a) {
      a.error = r.before;
      a.updated_at = "2000-01-01T00:00:00Z";
    }));
    run::set_pipeline(*state, "default", "shop", r.stage, r.error);
    EXPECT_EQ(stored().pipeline, r.stage);
    EXPECT_EQ(stored().error, r.after) << r.stage;
    EXPECT_NE(stored().updated_at, "2000-01-01T00:00:00Z");
  }
  // A stage for an app that is gone creates nothing; a status written meanwhile survives.
  run::set_pipeline(*state, "default", "gone", "ready", std::nullopt);
  EXPECT_FALSE(m->webapp_for("default", "gone"));
  // The stage is written into the current record and not from an older copy, so a change to
  // another field, here the status, is not undone.
  ASSERT_TRUE(m->update_webapp("default", "shop", [](auto& a) { a.status = "logged_out"; }));
  run::set_pipeline(*state, "default", "shop", "ready", std::nullopt);
  EXPECT_EQ(stored().status, "logged_out");
}

TEST_F(PipelineRun, LocallyInstalledSkillIsAdoptedWithoutTraining) {
  install_local_skill();
  // With false as the last argument the run looks for a ready skill first: one installed locally,
  // then the store.
  Json out = answer(run::reanalyze(st, "default", "shop", std::string("zh"), false));
  EXPECT_EQ(out["status"], "analyzing");
  ASSERT_TRUE(out["session_id"].is_string());
  const std::string sid = out["session_id"];
  wait_runs();
  auto rec = stored();
  EXPECT_EQ(rec.pipeline, "ready");
  EXPECT_EQ(rec.kind, "shop");
  ASSERT_TRUE(rec.action("order"));
  const auto said = texts(sid);
  ASSERT_GE(said.size(), 2u);
  EXPECT_EQ(said[0], session::Msg::store_local("zh", "webapp-shop"));
  // The summary follows the language given to reanalyze; the text searched for is Chinese for
  // "connected".
  EXPECT_NE(said[1].find("已连接"), std::string::npos) << said[1];
  EXPECT_EQ(said.back(), session::Msg::selfcheck_not_social("zh", "Shop"));
  const auto list = todos(sid);
  ASSERT_EQ(list.size(), 3u);  // analyse, install, report (a work app has no manager items)
  EXPECT_EQ(list.back().status, "completed");
  // Together with the empty request list this shows that adoption takes everything from the
  // skill's own files.
  EXPECT_TRUE(model->prompts().empty());
  EXPECT_TRUE(store.requests().empty()) << "a local skill needs no store";
  EXPECT_EQ(state->sessions.with([&](auto& s) { return s.get_session(sid); })->state, "idle");
  EXPECT_EQ(state->secretary_job_sessions.with([&](auto& mm) { return mm.count(sid); }), 0u);
}

TEST_F(PipelineRun, StoreSkillIsDownloadedInstalledAndAdopted) {
  // Built outside the skills folder, so the files checked later can only have come through the
  // download.
  const fs::path pack = dir() / "pack" / "webapp-shop";
  write_shop_skill(pack);
  list_in_store();
  store.set("GET", "/api/addons/webapp-shop/download", {200, zip_of(pack), "application/zip"});
  auto global = state->bus().subscribe("global");
  Json out = answer(run::reanalyze(st, "default", "shop", std::string("en"), false));
  const std::string sid = out["session_id"];
  wait_runs();
  EXPECT_EQ(stored().pipeline, "ready");
  EXPECT_TRUE(stored().action("order"));
  EXPECT_EQ(slurp(skill_dir() / "adapters" / "actions" / "order.js"), kOrderJs);
  // Installing also commits: the log must have an entry for the store skill on the agent's branch,
  // which later restores rely on.
  EXPECT_NE(command_output("git -C '" + skill_dir().string() + "' log refs/agent/branches/main --format=%s"), "");
  EXPECT_NE(command_output("git -C '" + skill_dir().string() + "' log refs/agent/branches/main --format=%s").find("install store skill webapp-shop"),
            std::string::npos);
  const auto said = texts(sid);
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said[0], session::Msg::store_found("en", "webapp-shop"));
  EXPECT_TRUE(model->prompts().empty()) << "no training";
}

TEST_F(PipelineRun, ArchiveWithoutSkillFileRollsBackAndFallsBack) {
  put(skill_dir() / "notes.txt", "mine");  // a folder that is not a skill yet
  list_in_store();
  const fs::path pack = dir() / "pack" / "webapp-shop";
  // A good zip that lacks SKILL.md, so it is the content check that refuses it and not the
  // unpacking.
  put(pack / "README.md", "no skill here");
  store.set("GET", "/api/addons/webapp-shop/download", {200, zip_of(pack), "application/zip"});
  Json out = answer(run::reanalyze(st, "default", "shop", std::string("en"), false));
  const std::string sid = out["session_id"];
  wait_runs();
  EXPECT_FALSE(fs::exists(skill_dir() / "README.md"));
  EXPECT_EQ(slurp(skill_dir() / "notes.txt"), "mine");
  // An empty result says more than that the archive's files are gone: notes.txt must be on the
  // branch too, so the user's file was committed and not just left lying there.
  EXPECT_EQ(differs_from_main(skill_dir()), "");
  const auto said = texts(sid);
  // The first text announces the skill found in the store, the second gives the reason for going
  // on without it.
  ASSERT_GE(said.size(), 2u);
  EXPECT_EQ(said[1], session::Msg::store_fallback("en", "archive has no valid SKILL.md at root"));
  // Learning went on locally: the page does not load, so the analysis fails.
  EXPECT_EQ(stored().pipeline, "failed");
  // rfind with position 0 tests for a prefix; the rest of the text depends on how the page load
  // failed.
  EXPECT_EQ(stored().error.rfind("analysis failed: ", 0), 0u) << stored().error;
  EXPECT_EQ(said.back().rfind("Analysis failed: ", 0), 0u) << said.back();
}

TEST_F(PipelineRun, ArchiveWithoutSkillFileLeavesACommittedFolderAsItWas) {
  put(skill_dir() / "notes.txt", "mine");
  ASSERT_TRUE(improve::checkpoint_skill_dir(skill_dir(), "mine"));  // nothing left to commit
  const fs::path pack = dir() / "pack" / "webapp-shop";
  put(pack / "README.md", "no skill here");
  store.set("GET", "/api/addons/webapp-shop/download", {200, zip_of(pack), "application/zip"});
  // Calls the installer directly, so its error can be read without a run around it. With nothing
  // new to commit beforehand, the roll-back has to work from the commit that is already there.
  auto installed = addonstore::install_webapp_skill(*state, "default", "webapp-shop");
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().message, "archive has no valid SKILL.md at root");
  EXPECT_EQ(slurp(skill_dir() / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(skill_dir() / "README.md"));
  EXPECT_EQ(differs_from_main(skill_dir()), "");
}

TEST_F(PipelineRun, FreshRunNeverAsksTheStore) {
  // A local skill and a store entry are both on offer, so the run would adopt one of them if it
  // did not respect the fresh flag.
  install_local_skill();
  list_in_store();
  Json out = answer(run::reanalyze(st, "default", "shop", std::nullopt, true));
  wait_runs();
  EXPECT_TRUE(store.requests().empty());
  for (const auto& t : texts(out["session_id"])) EXPECT_EQ(t.find("store"), std::string::npos) << t;
}

TEST_F(PipelineRun, ReanalyzeRefusals) {
  auto unknown = run::reanalyze(st, "default", "nope", std::nullopt, false);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "unknown web app 'nope'");
  // The status is compared exactly, so "Connected" with a capital letter counts as not connected.
  // The kind is set as a mark: it must survive, which shows that a refusal changes nothing in it.
  ASSERT_TRUE(m->update_webapp("default", "shop", [](auto& a) {
    a.status = "Connected";
    a.kind = "kept";
  }));
  auto refused = run::reanalyze(st, "default", "shop", std::nullopt, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "app 'shop' is not connected (status: Connected) \u2014 connect it first");
  EXPECT_EQ(stored().kind, "kept");
}

// The tail's stop points, on a work app with nothing to author (no model call).
class PipelineTail : public PipelineRun {
 protected:
  // The to-dos as they stand when the analysis is over; the tail works on the second and third and
  // leaves the first as it is.
  session::Todos tail_todos() {
    return {session::todo("Analyze", "completed", "high"), session::todo("Generate skill webapp-shop", "pending", "medium"),
            session::todo("Report skills", "pending", "medium")};
  }
};

TEST_F(PipelineTail, StopBeforeTheTail) {
  auto chat = session::create_pipeline_session(*state, "default", "shop", "en");
  auto abort = std::make_shared<std::atomic<bool>>(true);
  // The tail runs on this thread, so the results can be read without waiting. The flag is already
  // set, and the absent skill folder shows that it is checked before anything is generated.
  run::run_pipeline_tail(st, "shop", stored(), chat, "en", tail_todos(), abort);
  EXPECT_EQ(stored().pipeline, "failed");
  EXPECT_EQ(stored().error, "cancelled by user");
  EXPECT_FALSE(fs::exists(skill_dir()));
  const auto list = todos(chat->id);
  // Work already done stays completed; only the open items are cancelled.
  EXPECT_EQ(list[0].status, "completed");
  EXPECT_EQ(list[1].status, "cancelled");
  EXPECT_EQ(list[2].status, "cancelled");
  EXPECT_EQ(texts(chat->id).back(), session::Msg::cancelled("en"));
}

TEST_F(PipelineTail, StopDuringGenerationTakesEffectAfterIt) {
  auto chat = session::create_pipeline_session(*state, "default", "shop", "en");
  auto abort = std::make_shared<std::atomic<bool>>(false);
  // Sets the stop just as the skill's files begin to be written. Generation is not cut in the
  // middle: the skill is finished, the stage becomes "ready" and the summary is posted, and only
  // then is the remaining item cancelled.
  sink->hook = [&](const std::string& kind, const std::string& text) {
    if (kind == "tool_running" && text == "write_file") abort->store(true);
  };
  run::run_pipeline_tail(st, "shop", stored(), chat, "en", tail_todos(), abort);
  EXPECT_EQ(stored().pipeline, "ready");
  EXPECT_TRUE(fs::exists(skill_dir() / "SKILL.md"));
  const auto said = texts(chat->id);
  ASSERT_GE(said.size(), 2u);
  EXPECT_EQ(said[0], session::Msg::distilling("en", "shop"));
  EXPECT_EQ(said[1].rfind("Finished learning **Shop**", 0), 0u);
  EXPECT_EQ(said.back(), said[1]) << "no self-check after the stop";
  EXPECT_EQ(todos(chat->id)[1].status, "completed");
  EXPECT_EQ(todos(chat->id)[2].status, "cancelled");
  // The live message: reasoning 1, the completed write_file 2, the text 3.
  auto msgs = state->sessions.with([&](auto& s) { return s.get_messages(chat->id); });
  const auto& live = msgs[1];
  ASSERT_EQ(live.parts.size(), 3u);
  EXPECT_EQ(live.parts[1]["id"], "tool-2");
  EXPECT_EQ(live.parts[1]["status"], "complete");
}

TEST_F(PipelineTail, SkillFileThatCannotBeWrittenFailsTheGeneration) {
  put(skill_dir() / "SKILL.md" / "keep", "x");  // a folder where the manual goes: the write fails
  auto chat = session::create_pipeline_session(*state, "default", "shop", "en");
  auto abort = std::make_shared<std::atomic<bool>>(false);
  // The failed write must reach three places: the record's error, the chat and the to-do. It must
  // also leave no skill that the manager would offer.
  run::run_pipeline_tail(st, "shop", stored(), chat, "en", tail_todos(), abort);
  EXPECT_EQ(stored().pipeline, "failed");
  EXPECT_EQ(stored().error.rfind("skill generation failed: ", 0), 0u) << stored().error;
  EXPECT_EQ(texts(chat->id).back().rfind("Skill generation failed: ", 0), 0u) << texts(chat->id).back();
  EXPECT_EQ(todos(chat->id)[1].status, "cancelled");
  EXPECT_FALSE(skills->get("webapp-shop")) << "no skill without its manual";
}

TEST_F(PipelineTail, StopAfterReadyKeepsReady) {
  install_local_skill();
  auto chat = session::create_pipeline_session(*state, "default", "shop", "en");
  auto abort = std::make_shared<std::atomic<bool>>(false);
  // The hook runs before the summary is stored, and the stop is still too late to change the
  // outcome: the message is posted, the stage stays "ready" with no error, and just the self-check
  // is left out.
  sink->hook = [&](const std::string& kind, const std::string& text) {
    if (kind == "post" && text.find("is connected") != std::string::npos) abort->store(true);
  };
  run::run_store_tail(st, "shop", stored(), chat, "en", {"webapp-shop", "", "", false}, abort);
  EXPECT_EQ(stored().pipeline, "ready");
  EXPECT_EQ(stored().error, "");
  EXPECT_EQ(todos(chat->id).back().status, "cancelled");
  EXPECT_EQ(texts(chat->id).back().find("is connected") != std::string::npos, true) << "no self-check";
}

TEST_F(PipelineRun, RunsOfOneAppTakeTurnsEachWithItsSession) {
  install_local_skill();
  Json a = answer(run::reanalyze(st, "default", "shop", std::string("en"), false));
  // Started while the first run may still be going. Both calls succeed with a session of their
  // own; the second run waits for the app's turn and is not refused.
  Json b = answer(run::reanalyze(st, "default", "shop", std::string("en"), false));
  ASSERT_NE(a["session_id"], b["session_id"]);
  wait_runs();
  // Every call the first run made comes before every call of the second.
  const auto calls = sink->calls();
  // calls.size() stands for "no call found". The check after the loop needs it: without any call
  // of the second run, the comparison of positions would hold for no good reason.
  size_t last_a = 0, first_b = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].first == a["session_id"]) last_a = i;
    if (calls[i].first == b["session_id"] && first_b == calls.size()) first_b = i;
  }
  ASSERT_LT(first_b, calls.size());
  EXPECT_LT(last_a, first_b);
  EXPECT_EQ(texts(a["session_id"]).back(), texts(b["session_id"]).back());
}

TEST_F(PipelineRun, AppRemovedDuringARunStaysRemoved) {
  install_local_skill();
  // Removes the app in the middle of a run, at its first message. The stage changes that follow
  // must find nothing to update and must not create the record again.
  sink->hook = [&](const std::string& kind, const std::string& text) {
    if (kind == "post" && text.find("already installed") != std::string::npos)
      (void)m->remove_webapp_for("default", "shop");
  };
  Json out = answer(run::reanalyze(st, "default", "shop", std::string("en"), false));
  wait_runs();
  EXPECT_FALSE(m->webapp_for("default", "shop"));
}

TEST_F(PipelineRun, ImprovedSkillIsWrittenOrRestored) {
  install_local_skill();
  // Commits the starting state, which is what a refused improvement is later restored to.
  ASSERT_TRUE(improve::checkpoint_skill_dir(skill_dir(), "start"));
  improve::ImprovePlan plan;
  plan.name = "send_voice";
  plan.title = "Send voice";
  plan.verify = "sent";
  plan.adapter_js = "return {ok: true};";
  // In order: the argument's name, its description, and whether it is required.
  plan.args = {{"to", "peer", true}};
  auto written = improve::write_improved_skill(*state, stored(), plan);
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(*written, "webapp-shop");
  auto doc = core::json::parse(slurp(skill_dir() / "adapter.json"));
  ASSERT_TRUE(doc);
  const Json& entry = (*doc)["interfaces"]["send_voice"];
  EXPECT_EQ(entry["adapter"], "adapters/actions/send_voice.js");
  EXPECT_EQ(entry["args"][0]["name"], "to");
  // The new interface is added to adapter.json beside the existing ones and does not replace them.
  EXPECT_TRUE((*doc)["interfaces"].contains("order"));
  EXPECT_EQ(slurp(skill_dir() / "adapters" / "actions" / "send_voice.js"), "return {ok: true};");
  EXPECT_NE(slurp(skill_dir() / "SKILL.md").find("### send_voice\n\nSend voice\n\nVerify: sent"), std::string::npos);
  // The improvement is committed as a whole, so the folder and the branch are equal again and the
  // next restore keeps send_voice.
  EXPECT_EQ(differs_from_main(skill_dir()), "");
  EXPECT_EQ(command_output("git -C '" + skill_dir().string() + "' log -1 refs/agent/branches/main --format=%s"), "improve webapp-shop: update send_voice\n");

  // A script past the adapter's size limit fails validation: the folder comes back whole.
  const std::string manual = slurp(skill_dir() / "SKILL.md"), adapter = slurp(skill_dir() / "adapter.json");
  plan.name = "huge";
  // The // turns the filler into a JavaScript comment, so the script is still valid code and only
  // its length, 20 + 70,000 bytes, can be refused.
  plan.adapter_js = "return {ok: true};//" + std::string(70'000, 'x');
  auto refused = improve::write_improved_skill(*state, stored(), plan);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(differs_from_main(skill_dir()), "");
  EXPECT_FALSE(fs::exists(skill_dir() / "adapters" / "actions" / "huge.js"));
  EXPECT_EQ(slurp(skill_dir() / "SKILL.md"), manual);
  EXPECT_EQ(slurp(skill_dir() / "adapter.json"), adapter);
  // A refused plan's input stays off the record too.
  plan.input = improve::ImproveInput{"voice.inbox", "Voice inbox", "Voice notes"};
  // The plan is still the oversized one. Its input would go into the app's record, which the
  // folder's restore does not cover, so it may be added only once the skill has passed.
  ASSERT_FALSE(improve::write_improved_skill(*state, stored(), plan).ok());
  EXPECT_FALSE(stored().input("voice.inbox"));
}

TEST_F(PipelineRun, ImprovementWhoseManualCannotBeWrittenIsRefused) {
  install_local_skill();
  // The file has to go first, as a folder of the same name cannot be created while it exists.
  fs::remove(skill_dir() / "SKILL.md");
  put(skill_dir() / "SKILL.md" / "keep", "x");  // a folder where the manual goes: the write fails
  ASSERT_TRUE(improve::checkpoint_skill_dir(skill_dir(), "start"));
  improve::ImprovePlan plan;
  plan.name = "send_voice";
  plan.title = "Send voice";
  plan.adapter_js = "return {ok: true};";
  auto written = improve::write_improved_skill(*state, stored(), plan);
  ASSERT_FALSE(written.ok());
  // The script was part of the plan and must not stay behind when the manual fails, or the folder
  // would hold an action that its manual does not describe.
  EXPECT_FALSE(fs::exists(skill_dir() / "adapters" / "actions" / "send_voice.js"));
  EXPECT_EQ(differs_from_main(skill_dir()), "");
}

TEST_F(PipelineRun, ImproveRefusalsAndTheAppWideHandOver) {
  struct Row {
    const char* app;
    const char* feature;
    const char* error;
  } rows[] = {{"nope", "x", "unknown web app 'nope'"}, {"shop", "   ", "improve requires a feature description"}};
  // A feature made only of blanks counts as empty. Both refusals come back directly from the call,
  // before any session or run exists.
  for (const auto& r : rows) {
    auto out = improve::improve(st, "default", r.app, r.feature, std::nullopt);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message, r.error);
  }
  // The stored stage serves as the lock here: "analyzing" refuses the request although no run is
  // in flight in this test.
  ASSERT_TRUE(m->update_webapp("default", "shop", [](auto& a) { a.pipeline = "analyzing"; }));
  auto busy = improve::improve(st, "default", "shop", "add voice", std::nullopt);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message, "app 'shop' is already being analyzed or trained");
  ASSERT_TRUE(m->update_webapp("default", "shop", [](auto& a) { a.pipeline = "ready"; }));
  install_local_skill();
  // A request for all features is not handled as one improvement but passed on to re-analysis,
  // which shows in the status "analyzing" instead of "improving". The installed skill is there to
  // show that the store stays unasked.
  auto wide = improve::improve(st, "default", "shop", "learn all the features", std::string("en"));
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ((*wide)["status"], "analyzing");
  wait_runs();
  EXPECT_TRUE(store.requests().empty()) << "an app-wide request is a fresh re-analysis";
}

TEST_F(PipelineRun, ConnectFlowStartsAStoreFirstRunWhereTheSessionAbortLooks) {
  install_local_skill();
  // Without the server state there is no place to register a stop flag, so no session is returned.
  EXPECT_FALSE(run::start_learning(*state, "default", "shop", "en")) << "no server state attached yet";
  // The run puts its flag into this state's map, the same one in which a session abort looks it
  // up.
  run::attach_api_state(st);
  auto chat = run::start_learning(*state, "default", "shop", "en");
  ASSERT_TRUE(chat);
  wait_runs();
  EXPECT_EQ(stored().pipeline, "ready");
  EXPECT_EQ(texts(chat->id).front(), session::Msg::store_local("en", "webapp-shop"));
  EXPECT_EQ(st.aborts->flags.count(chat->id), 0u) << "the run's flag is released at its end";
}

TEST_F(PipelineRun, StopRegisteredUnderTheSessionEndsTheRunAtItsStart) {
  install_local_skill();
  run::attach_api_state(st);
  // Hold the app's turn so the run waits with its flag registered, then stop the session.
  auto turn = run::run_turns().take("shop");
  auto chat = run::start_learning(*state, "default", "shop", "en");
  ASSERT_TRUE(chat);
  bool stopped = false;
  // The run registers its flag on its own time, so this looks for it every 10 ms for up to 5 s.
  // The map is shared with the run's thread and is read only under its mutex.
  for (int i = 0; i < 500 && !stopped; ++i) {
    {
      std::lock_guard g(st.aborts->mu);
      if (auto it = st.aborts->flags.find(chat->id); it != st.aborts->flags.end()) {
        it->second->store(true);
        stopped = true;
      }
    }
    if (!stopped) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(stopped);
  { auto released = std::move(turn); }
  // The turn ended with the inner scope above; waiting while still holding it would keep the run
  // blocked until the timeout.
  wait_runs();
  // The skill was installed and ready to adopt, so "failed" shows that the flag is checked as soon
  // as the run gets its turn.
  EXPECT_EQ(stored().pipeline, "failed");
  EXPECT_EQ(stored().error, "cancelled by user");
  EXPECT_EQ(texts(chat->id).back(), session::Msg::cancelled("en"));
}

TEST_F(PipelineRun, StoreNameThatIsNoFolderNameIsRefused) {
  // The list comes under "addons" here and under "skills" in the other tests; both forms are read.
  store.set("GET", "/api/addons/skills/",
            {200, R"({"addons":[{"name":"webapp-shop/../../evil","type":"skill","description":"shop"}]})"});
  Json out = answer(run::reanalyze(st, "default", "shop", std::string("en"), false));
  wait_runs();
  const auto said = texts(out["session_id"]);
  ASSERT_GE(said.size(), 2u);
  EXPECT_EQ(said[1], session::Msg::store_fallback("en", "invalid skill name 'webapp-shop/../../evil'"));
  // Joined to the skills folder, the name would lead out of webapp-shop, then out of the skills
  // folder, and end in "evil" beside it.
  EXPECT_FALSE(fs::exists(skills->dir().parent_path() / "evil"));
  // The name is checked before the archive is requested, so the store sees the listing request but
  // none for a download.
  for (const auto& r : store.requests()) EXPECT_EQ(r.path.find("download"), std::string::npos) << r.path;
}

}  // namespace
