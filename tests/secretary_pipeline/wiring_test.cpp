// Manager wiring of an application served by a network-level skill (real skill files in the
// company's skills folder): a known numeric peer is taken as it is, an unknown one falls back
// to pairing, and what the session is told; the self-check's gate on social apps.
#include <gtest/gtest.h>

#include "app_state/app_state.hpp"
#include "events/bus.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/pipeline/session.hpp"
#include "secretary/pipeline/skill_files.hpp"
#include "secretary/pipeline/wiring.hpp"
#include "skills/manager.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace secretary::pipeline;
using Json = core::json::Json;

class Wiring : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    state = app_state::AppState::new_in_dir(dir());
    sink = std::make_shared<session::RecordingSink>();
    // The sink is set for the whole process, so TearDown has to take it out again; otherwise a
    // later test would write into this one's recorder.
    session::set_sink(sink);
    app.id = "net";
    app.company_id = "default";
    app.title = "Net";
    app.url = "https://net.example/";
    app.usage = "social";
    ASSERT_TRUE(secretary::manager_of(*state)->save_webapp(app).ok());
    const fs::path skill = improve::skill_dir(*state, "default", "net");
    testing_support::write_file(skill / "SKILL.md", "---\nname: webapp-net\n---\nNet.\n");
    testing_support::write_file(skill / "adapter.json",
                                R"({"format":1,"platform":{"slug":"net","home":"https://net.example/"},
                                    "network":{"transport":"socket"},"interfaces":{}})");
    testing_support::write_file(skill / "server/endpoints/connect.js", "return {ok: true};");
    // The skill's add_contact binds the manager and answers their uid.
    write_add_contact(
        "return args.name === 'مدیر' && args.set_manager === true ? {ok: true, uid: 'u-' + args.handle} "
        ": {ok: true};");
    // The reload comes after the files are written, so the skills manager knows webapp-net before
    // the first wire().
    skills::skills_for_company(*state, "default")->reload();
    // wire() hands over rows 1 and 2, so three rows are the least that keeps both indices in
    // range.
    todos.resize(3);
  }
  void TearDown() override {
    session::set_sink(nullptr);
    // Only the pairing test sets a starter, but it is cleared after each test so that no other one
    // finds pairing available.
    set_pairing_starter(nullptr);
    DataDirTest::TearDown();
  }
  // Overwrites the script written by SetUp, so a test can change what the skill answers before it
  // calls wire().
  void write_add_contact(const std::string& body) {
    testing_support::write_file(improve::skill_dir(*state, "default", "net") / "server/endpoints/add_contact.js", body);
  }
  void wire() {
    wire_manager(*state, app, session::ChatSession{"s1", "w1"}, WiringTodos{&todos, 1, 2}, "09121234567", "en");
  }

  std::shared_ptr<app_state::AppState> state;
  std::shared_ptr<session::RecordingSink> sink;
  secretary::webapp::WebApp app;
  session::Todos todos;
};

// The add_contact script of SetUp would have answered "u-09121234567", so a peer that stays
// "1234567" shows that the endpoint's answer was not used.
TEST_F(Wiring, NumericPeerOfSevenDigitsIsTakenWithoutAnEndpointCall) {
  app.manager_peer = " 1234567 ";
  wire();
  // The outer spaces are trimmed before the digits are judged, and the trimmed form is what stays
  // in the app.
  EXPECT_EQ(app.manager_peer, "1234567");
  const auto texts = sink->texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Looking for you on **Net** \u2014 searching your number 09121234567\u2026");
  EXPECT_EQ(texts[1], "Found your chat on **Net**: **1234567**. From now on, any message arriving from that chat is "
                      "treated as a confirmed order from you.");
  EXPECT_TRUE(texts[2].starts_with("Manager wiring is live on **Net**"));
  EXPECT_EQ(todos[1].status, "completed");
  EXPECT_EQ(todos[2].status, "completed");
  // Wiring also extends the app itself: an input for the manager's chat, with the peer quoted in
  // its description, and the actions to message the manager and search a contact.
  EXPECT_TRUE(app.input("manager.chat") && app.action("message_manager") && app.action("search_contact"));
  EXPECT_NE(app.input("manager.chat")->description.find("(\"1234567\")"), std::string::npos);
}

// "1234" is too short to pass as a numeric peer. "12 34567" has seven digits, but the space inside
// it remains after trimming. Both are replaced by the uid from add_contact, built as "u-" plus the
// phone.
TEST_F(Wiring, ShortOrSpacedPeerAsksTheSkillsAddContact) {
  for (const char* peer : {"1234", "12 34567"}) {
    app.manager_peer = peer;
    wire();
    EXPECT_EQ(app.manager_peer, "u-09121234567");
    EXPECT_EQ(todos[1].status, "completed");
  }
}

TEST_F(Wiring, UnfoundManagerFallsBackToPairing) {
  // add_contact answers no uid: pairing, which this build cannot start.
  write_add_contact("return {ok: true};");
  for (const char* peer : {"1234", ""}) {
    // Clearing per round keeps texts[1] pointing at this round's message.
    sink->clear();
    app.manager_peer = peer;
    wire();
    // A failed search leaves the peer as it was, whether it is a short number or empty.
    EXPECT_EQ(app.manager_peer, peer);
    EXPECT_EQ(todos[1].status, "cancelled");
    const auto texts = sink->texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], "**Net** manager not found for `09121234567` \u2014 no Net account matched that phone via "
                        "contact import, and the pairing fallback could not start (" +
                            std::string(kPairingUnavailable) +
                            "). Add the manager via `add_contact` with `handle=\"09121234567\"`, `set_manager=true`, "
                            "or via `set_manager_uid` with the known uid.");
  }

  // The subscription must exist before wire() runs, because the event is published during that
  // call.
  auto rx = state->bus().subscribe_global();
  set_pairing_starter([](app_state::AppState&, const std::string& company, const std::string& id) -> core::Result<Json> {
    EXPECT_EQ(company, "default");
    EXPECT_EQ(id, "net");
    return Json{{"ok", true}, {"code", "482913"}, {"expires_at", 1700000000}, {"ttl_secs", 3600}, {"listener", "offline"}};
  });
  sink->clear();
  // The loop left manager_peer empty and add_contact still answers no uid, so this run reaches
  // pairing again, now with a starter that succeeds.
  wire();
  EXPECT_EQ(sink->texts()[1], "Your number cannot be searched at the network level on **Net**. To bind securely, send "
                              "this one-time code from your own account on Net to the secretary: **482913**");
  std::optional<events::Event> started;
  // Drains the bus until it is empty, since other events may lie before or after the wanted one;
  // entries without a value are passed over.
  for (auto r = rx.try_recv(); r.kind != decltype(r)::Kind::Empty; r = rx.try_recv())
    if (r.value && r.value->type == "secretary.manager_pairing_started") started = r.value;
  ASSERT_TRUE(started);
  // The comparison is exact: the starter's ttl_secs is not passed on in the event, while the app's
  // id and title are added.
  EXPECT_EQ(started->properties, (Json{{"app", "net"}, {"title", "Net"}, {"code", "482913"},
                                       {"expires_at", 1700000000}, {"listener", "offline"}}));
}

// Kind, channel and a send_message action are all present, so the usage "work" is what holds the
// test message back.
TEST_F(Wiring, SelfCheckOnlyForSocialApps) {
  app.usage = "work";
  app.kind = "messenger";
  app.channel_id = "ch";
  app.actions.push_back({.name = "send_message"});
  EXPECT_EQ(verify_with_manager(*state, session::ChatSession{"s1", "w1"}, app, "en"), std::nullopt);
  ASSERT_EQ(sink->texts().size(), 1u);
  EXPECT_EQ(sink->texts()[0], "**Net** is not a social app, so no test message was sent. If you need me to learn "
                              "anything else here, just say so.");
  sink->clear();
  // With no chat session there is nobody to tell, so even the explanation is left out.
  EXPECT_EQ(verify_with_manager(*state, std::nullopt, app, "en"), std::nullopt);
  EXPECT_TRUE(sink->calls().empty());
}

}  // namespace
