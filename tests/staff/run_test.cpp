// Staff turns end to end against the fake provider on loopback: the desk session and its
// origin stamp, the model choice, the member's narrowed guard (files and confirmations),
// the secretary's workspace and effort, and staff members as agents.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/runner/agent_run.hpp"
#include "agent/runner/run_tools.hpp"
#include "agents/agents.hpp"
#include "api/chat/chat.hpp"
#include "api/chat/run.hpp"
#include "app_state/app_state.hpp"
#include "connectors/routing/routing.hpp"
#include "fake_provider.hpp"
#include "guard/guard.hpp"
#include "questions/pending_questions.hpp"
#include "staff/run/run.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;
using staff::Staff;
using staff::run::TurnOrigin;
using testing_support::FakeReply;
using Sessions = stores::sessions::SessionStore;

// Runs whole staff turns with a provider whose replies the test controls, then checks the stored
// sessions and messages and the requests that the provider received. Setup installs the reply
// handler, builds the application on the test's data folder and registers one provider with the
// model m1, to which members without a usable model fall back. A test creates its members, queues
// any tool-calling replies before it starts the turn, and reads the stores afterwards. The reply
// queue is shared between the test and the handler, so both lock it.
class StaffRunTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // Scripted replies answer the agent's step requests (those offering tools) until a tool
    // result comes back; side calls (titles and the like) and later steps get "Done.".
    fake_.on_request([this](const testing_support::RecordedRequest& req) -> std::optional<FakeReply> {
      std::lock_guard g(script_mu_);
      bool tool_result = false;
      // A tool result in the conversation marks a later step of the same turn. Answering that with
      // plain text lets the turn end instead of taking the next scripted reply.
      for (const auto& m : req.json.value("messages", Json::array()))
        if (m.value("role", "") == "tool") tool_result = true;
      // Without the check for tools, a title request that happened to arrive first would use up
      // the reply meant for the agent.
      if (!script_.empty() && req.json.contains("tools") && !tool_result) {
        FakeReply r = script_.front();
        script_.erase(script_.begin());
        return r;
      }
      return FakeReply::text("Done.");
    });
    app_ = app_state::AppState::new_in_dir(dir());
    st_ = api::ApiState::make(app_);
    // The id is kept because tests switch this provider's models on and off later.
    provider_ = app_->providers.with([&](stores::providers::ProviderStore& s) {
      auto p = s.create_provider("fakeprov", fake_.base_url(), "k");
      s.add_model(p.id, "m1", "m1");
      return p.id;
    });
  }
  void TearDown() override {
    // A turn can leave background work running after it returns; that must end before the base
    // fixture takes the data folder away.
    EXPECT_TRUE(api::wait_background_idle(std::chrono::seconds(10)));
    DataDirTest::TearDown();
  }
  // The name argument replaces the one in the request. The result has two layers: the outer is
  // empty when there is no store, the inner holds the created member or the error.
  Staff member(const std::string& name, staff::StaffWriteRequest r = {}) {
    r.name = name;
    auto s = staff::run::with_store(*app_, [&](staff::StaffStore& store) { return store.create(r); });
    EXPECT_TRUE(s && *s) << (s ? s->error().message : "no store");
    return **s;
  }
  // Replies are used in the order they are queued, one for each agent step that qualifies.
  void script(FakeReply r) {
    std::lock_guard g(script_mu_);
    script_.push_back(std::move(r));
  }
  // The session must exist, since the lookup's result is dereferenced unchecked.
  models::Session session(const std::string& sid) {
    return *app_->sessions.with([&](Sessions& s) { return s.get_session(sid); });
  }
  std::vector<models::Message> messages(const std::string& sid) {
    return app_->sessions.with([&](Sessions& s) { return s.get_messages(sid); });
  }

  testing_support::FakeProvider fake_;
  std::mutex script_mu_;
  std::vector<FakeReply> script_;
  std::shared_ptr<app_state::AppState> app_;
  api::ApiState st_;
  std::string provider_;
};

TEST_F(StaffRunTest, DeskSessionCarriesTheOrigin) {
  Staff anna = member("anna");
  // Subscribed before the turn, so the announcement of the new session cannot be missed.
  auto global = app_->bus().subscribe_global();
  // In order: the channel's id, its title, the peer and the peer's title.
  TurnOrigin origin{"tg1", "Orders", "12345", "Bob"};
  // The string is the session key; the result pairs the reply text with the id of the session
  // used.
  auto r = staff::run::run_turn_sync_with_sid(st_, anna, "", std::string("staff:anna:tg1:12345"), "Where is my order?",
                                              origin);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->first, "Done.");
  const std::string sid = r->second;
  models::Session s = session(sid);
  // Built from the member's name, the channel's title and the peer's title.
  EXPECT_EQ(s.title, "Desk: anna · Orders · Bob");
  EXPECT_EQ(s.channel, "tg1");
  EXPECT_EQ(s.peer, "12345");
  EXPECT_EQ(s.peer_title, "Bob");
  EXPECT_EQ(s.state, "idle");
  // No assignment: the built-in Zaderurud workspace of the default company.
  EXPECT_EQ(s.workspace_id, companies::builtin_secretary_id("default"));
  EXPECT_EQ(s.directory, (dir() / "activity" / "workspaces" / "secretary").string());
  auto ms = messages(sid);
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].role, "user");
  EXPECT_EQ(ms[0].content, "Where is my order?");
  // The message stores the channel's title, while the session above stores its id.
  EXPECT_EQ(ms[0].origin_channel, "Orders");
  EXPECT_EQ(ms[0].origin_peer, "12345");
  EXPECT_EQ(ms[0].origin_peer_title, "Bob");
  EXPECT_EQ(ms[1].agent, "anna");
  EXPECT_EQ(ms[1].mode, "build");
  EXPECT_EQ(ms[1].content, "Done.");
  int created = 0;
  // Takes what is already queued without waiting and stops at the first result that is not an
  // event.
  for (auto e = global.try_recv(); e.kind == decltype(e)::Kind::Value; e = global.try_recv())
    if (e.value->type == "session.created") ++created;
  EXPECT_EQ(created, 1);

  // The same key again: the same session, its title kept, no new announcement.
  auto again = staff::run::run_turn_sync(st_, anna, "", std::string("staff:anna:tg1:12345"), "and now?",
                                         TurnOrigin{"tg1", "", "@bob", "Robert"});
  ASSERT_TRUE(again);
  s = session(sid);
  EXPECT_EQ(s.title, "Desk: anna · Orders · Bob");
  EXPECT_EQ(s.peer, "@bob");  // a strong peer replaces a weak one
  EXPECT_EQ(s.peer_title, "Robert");
  // Two turns of a user message and a reply each.
  EXPECT_EQ(messages(sid).size(), 4u);
  for (auto e = global.try_recv(); e.kind == decltype(e)::Kind::Value; e = global.try_recv())
    EXPECT_NE(e.value->type, "session.created");
  // An origin without titles names the channel id and the peer.
  auto plain = staff::run::run_turn_sync_with_sid(st_, anna, "", std::nullopt, "hi", TurnOrigin{"mail", "", "x@y", ""});
  ASSERT_TRUE(plain);
  EXPECT_EQ(session(plain->second).title, "Desk: anna · mail · x@y");
  // Without a channel title the message falls back to the channel's id.
  EXPECT_EQ(messages(plain->second)[0].origin_channel, "mail");
}

TEST_F(StaffRunTest, TurnsWithoutAKeyEachGetANewSession) {
  Staff anna = member("anna");
  // Neither a key nor an origin is given, so nothing links the two turns and the sessions keep the
  // default title.
  auto a = staff::run::run_turn_sync_with_sid(st_, anna, "nowhere", std::nullopt, "one", std::nullopt);
  auto b = staff::run::run_turn_sync_with_sid(st_, anna, "nowhere", std::nullopt, "two", std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->second, b->second);
  for (const auto& sid : {a->second, b->second}) {
    EXPECT_EQ(session(sid).title, "New Session");
    EXPECT_EQ(session(sid).workspace_id, "nowhere");  // an unknown workspace: no folder
    EXPECT_EQ(session(sid).directory, "");
  }
}

TEST_F(StaffRunTest, PeerStrength) {
  // A peer is strong when it starts with @ or +, blanks before it aside; bare digits, plain words
  // and blank text are weak.
  const std::pair<const char*, bool> strong[] = {
      {"@bob", true}, {"  @bob ", true}, {"+98 912 345 6789", true}, {"123456789", false},
      {"12345", false}, {"", false},     {"   ", false},            {"bob", false},
  };
  for (const auto& [peer, want] : strong) EXPECT_EQ(staff::run::strong_peer(peer), want) << peer;

  Staff anna = member("anna");
  struct Case {
    const char* stored;
    const char* incoming;
    const char* kept;
  };
  // A strong peer replaces a weak one and is not replaced by one. Between weak ones, the
  // twelve-digit number replaces the five-digit one, but of two nine-digit numbers the stored one
  // stays. A blank stored peer counts as absent.
  const Case cases[] = {
      {"12345", "@bob", "@bob"},
      {"@bob", "989123456789", "@bob"},
      {"12345", "989123456789", "989123456789"},
      {"123456789", "987654321", "123456789"},
      {"", "", ""},
      {"  ", "77", "77"},
  };
  for (const auto& c : cases) {
    // The session is made directly, with its peer already set, and its id is then passed as the
    // key.
    const std::string sid = app_->sessions.with([&](Sessions& s) {
      auto created = s.create_session("t", "", "");
      s.update_session(created.id, {{"peer", Json(c.stored)}});
      return created.id;
    });
    auto r = staff::run::run_turn_sync_with_sid(st_, anna, "", sid, "hi", TurnOrigin{"tg", "", c.incoming, ""});
    ASSERT_TRUE(r);
    // A key that is the id of an existing session selects that session.
    EXPECT_EQ(r->second, sid);
    EXPECT_EQ(session(sid).peer, c.kept) << c.stored << " <- " << c.incoming;
    EXPECT_EQ(session(sid).title, "t");  // a reused session keeps its title
  }
}

TEST_F(StaffRunTest, ModelChoice) {
  app_->providers.with([&](stores::providers::ProviderStore& s) {
    // This model exists but is disabled, which separates that case from the unknown model further
    // down.
    s.add_model(provider_, "off", "off");
    s.set_model_enabled(provider_, "off", false);
  });
  staff::StaffWriteRequest on;
  on.model = "m1";
  EXPECT_EQ(staff::run::resolve_model(*app_, member("a", on)).model_id, "m1");
  staff::StaffWriteRequest off;
  off.model = "off";
  auto chosen = staff::run::resolve_model(*app_, member("b", off));
  EXPECT_EQ(chosen.model_id, "m1");  // the default
  EXPECT_EQ(chosen.provider_id, provider_);
  EXPECT_EQ(chosen.provider_name, "fakeprov");
  EXPECT_EQ(chosen.api_key, "k");
  EXPECT_EQ(chosen.api_base, fake_.base_url());
  staff::StaffWriteRequest ghost;
  ghost.model = "ghost";
  // An unknown model is treated like a disabled one: the turn gets the default and no error.
  EXPECT_EQ(staff::run::resolve_model(*app_, member("c", ghost)).model_id, "m1");

  // With m1 disabled as well, no enabled model remains to fall back to.
  app_->providers.with([&](stores::providers::ProviderStore& s) { s.set_model_enabled(provider_, "m1", false); });
  Staff d = member("d");
  auto none = staff::run::resolve_model(*app_, d);
  EXPECT_EQ(none.model_id, "");
  EXPECT_EQ(none.provider_name, "");
  EXPECT_EQ(none.provider_id, "");
  // Key and address are absent here, not empty strings.
  EXPECT_FALSE(none.api_key);
  EXPECT_FALSE(none.api_base);
}

// A member without assignments may write in its own state folder and nowhere else.
TEST_F(StaffRunTest, GuardConfinesAMemberToItsFolders) {
  Staff anna = member("anna");
  const fs::path inside = anna.dir / "state" / "note.txt";
  const fs::path outside = dir() / "outside.txt";
  // Both writes go out in one reply, so a single turn shows one allowed and one refused.
  script(FakeReply::text("")
             .with_tool_call({"c1", "write_file", Json{{"path", inside.string()}, {"content", "in"}}.dump()})
             .with_tool_call({"c2", "write_file", Json{{"path", outside.string()}, {"content", "out"}}.dump()}));
  auto r = staff::run::run_turn_sync_with_sid(st_, anna, "", std::nullopt, "write", std::nullopt);
  // The refusal reaches the model as a tool result; the turn itself still succeeds.
  ASSERT_TRUE(r) << r.error().message;
  const std::string parts = Json(messages(r->second).back().parts).dump();
  EXPECT_NE(parts.find("refused"), std::string::npos) << parts.substr(0, 2000);
  EXPECT_TRUE(fs::exists(inside));
  EXPECT_FALSE(fs::exists(outside));

  // The same limits judged directly, without a turn; a name that belongs to no member gets no
  // guard at all.
  auto g = staff::run::scoped_guard(*st_.guard, *app_, "anna");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->judge(guard::Act::write(inside.string())).kind, guard::Verdict::Allow);
  EXPECT_NE(g->judge(guard::Act::write(outside.string())).kind, guard::Verdict::Allow);
  EXPECT_FALSE(staff::run::scoped_guard(*st_.guard, *app_, "nobody"));
}

TEST_F(StaffRunTest, ConfirmPatternsAskThroughTheQuestionService) {
  staff::StaffWriteRequest req;
  // The second pattern is not a valid regular expression. It must not prevent the member from
  // being created, disable the first pattern or stop other commands, as the two verdicts below
  // show.
  req.confirm_on = {"^echo deploy", "([unclosed"};
  Staff anna = member("anna", req);
  auto g = staff::run::scoped_guard(*st_.guard, *app_, "anna");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->judge(guard::Act::run("echo deploy now")).kind, guard::Verdict::Confirm);
  EXPECT_EQ(g->judge(guard::Act::run("echo hello")).kind, guard::Verdict::Allow);

  // Created beforehand so that the answering thread knows which session to watch.
  const std::string sid = app_->sessions.with([&](Sessions& s) { return s.create_session("t", "", "").id; });
  script(FakeReply::text("").with_tool_call({"c1", "run_bash", Json{{"command", "echo deploy now"}}.dump()}));
  std::atomic<bool> asked = false;
  // The turn waits for the question's answer, so the answer has to come from another thread. Its
  // loop is bounded, 2000 rounds of 5 ms or about 10 seconds before scaling, so the join returns
  // even if no question is asked.
  std::thread answerer([&] {
    for (int i = 0; i < 2000 * testing_support::kTimeScale && !asked; ++i) {
      auto pending = st_.questions->pending_for_session(sid);
      if (!pending.empty()) {
        asked = true;
        st_.questions->reject(*app_, pending.front());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto r = staff::run::run_turn_sync(st_, anna, "", sid, "deploy", std::nullopt);
  // Joined before the ASSERT, because leaving the function with a joinable thread would end the
  // program.
  answerer.join();
  // A rejected question does not fail the turn.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(asked);
}

TEST_F(StaffRunTest, SecretaryWorksInTheZaderurudWorkspaceWithLowEffort) {
  staff::StaffWriteRequest req;
  // The assignment to w1 is there to be passed over: the secretary still gets the built-in
  // workspace, while bob, created from the same request, runs in w1.
  req.assignments = {{"w1", "", {}, true}};
  Staff sec = member("secretary", req);
  auto r = staff::run::run_turn_sync_with_sid(st_, sec, "", std::nullopt, "New inbound message from Bob", std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(session(r->second).workspace_id, companies::builtin_secretary_id("default"));
  // The workspace's folder exists once the turn has run.
  EXPECT_TRUE(fs::is_directory(dir() / "activity" / "workspaces" / "secretary"));
  // The secretary's inbound text ends with the rooms on duty (none here).
  EXPECT_EQ(messages(r->second)[0].content, "New inbound message from Bob\n\n" + connectors::routing::groups_on_duty(st_));
  auto reqs = fake_.requests();
  ASSERT_FALSE(reqs.empty());
  // Checked on the last request sent; the one for bob below must not carry the field at all.
  EXPECT_EQ(reqs.back().json.value("reasoning_effort", ""), "low") << reqs.back().body.substr(0, 400);

  // Anyone else runs in its primary assignment's workspace, named even when unknown.
  Staff bob = member("bob", req);
  auto b = staff::run::run_turn_sync_with_sid(st_, bob, "", std::nullopt, "hi", std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_EQ(session(b->second).workspace_id, "w1");
  EXPECT_EQ(session(b->second).directory, "");
  EXPECT_FALSE(fake_.requests().back().json.contains("reasoning_effort"));
}

TEST_F(StaffRunTest, StaffMembersAreAgents) {
  staff::StaffWriteRequest req;
  req.title = "Orders desk";
  req.brief = "Answer within a day.";
  member("anna", req);
  staff::StaffWriteRequest off;
  off.enabled = false;
  member("sleepy", off);
  // Looked up from the data folder alone, so the member is found through its files.
  auto a = agents::get(dir(), "anna");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->title, "Orders desk");
  EXPECT_EQ(a->description, "Staff member");
  ASSERT_TRUE(a->persona);
  // The persona uses the title when there is one, with the name in brackets, and the brief's text
  // follows under its own heading.
  EXPECT_NE(a->persona->find("You are Orders desk (anna)"), std::string::npos);
  EXPECT_NE(a->persona->find("Standing orders\n\nAnswer within a day."), std::string::npos);
  EXPECT_TRUE(api::known_agent(*app_, "anna"));
  // A disabled member is not known as an agent, and the menu below leaves it out.
  EXPECT_FALSE(api::known_agent(*app_, "sleepy"));

  // An auto run lists the member and switches to it.
  agent::AgentRunContext ctx;
  // The context is filled by hand with the parts this test needs, so no turn has to run.
  ctx.config.auto_mode = true;
  ctx.services.app = app_;
  ctx.session_id = app_->sessions.with([&](Sessions& s) { return s.create_session("t", "", "").id; });
  // The assistant message of the running step, which the switch will mark with the new agent.
  ctx.message_id = app_->sessions.with([&](Sessions& s) { return s.add_message(ctx.session_id, "assistant", "", {}).id; });
  // Called without an agent, the tool returns the list of choices; with one, as below, it makes
  // the switch.
  const std::string menu = agent::runner::switch_persona(ctx, Json::object());
  EXPECT_NE(menu.find("- anna (mode: build): Orders desk"), std::string::npos) << menu;
  EXPECT_EQ(menu.find("sleepy"), std::string::npos) << menu;
  EXPECT_NE(agent::runner::switch_persona(ctx, Json{{"agent", "anna"}}).find("anna"), std::string::npos);
  EXPECT_EQ(messages(ctx.session_id).back().agent, "anna");
}

}  // namespace
