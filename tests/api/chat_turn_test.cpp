// The turn runner without HTTP: the generation check, the completion of failed and
// interrupted runs, the queue follower on a manual clock, and the terminal task entry.
#include <gtest/gtest.h>

#include "api/chat/chat.hpp"
#include "api/chat/run.hpp"
#include "fake_provider.hpp"
#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "test_support.hpp"

namespace {

using core::json::Json;
using Store = stores::sessions::SessionStore;

// Fixture shared by the turn tests: an application state in a fresh directory, a fake model
// provider in place of the network, and a manual clock that turns the queue pause into something a
// test ends itself. Members are destroyed in reverse order, so the state and the application go
// before the clock and the provider they use.
class ChatTurnTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the application state below is created in dir().
    DataDirTest::SetUp();
    // Turns that start here talk to the fake provider, which answers every call at once.
    fake_.on_request([](const testing_support::RecordedRequest&) -> std::optional<testing_support::FakeReply> {
      return testing_support::FakeReply::text("Done.");
    });
    app_ = app_state::AppState::new_in_dir(dir());
    st_ = api::ApiState::make(app_);
    // The turn clock is swapped for the manual one before a test starts a turn. With it, a pause
    // between queued sends lasts until the test calls advance().
    st_.turn_clock = clock_;
  }
  void TearDown() override {
    // Some tests leave a turn running in the background, such as the one begun by start_cli_task.
    // It still uses the application and the data directory, so the wait must precede the base
    // tear-down. A run that does not settle within 10 seconds fails the test, but the tear-down
    // still goes on.
    EXPECT_TRUE(api::wait_background_idle(std::chrono::seconds(10)));
    DataDirTest::TearDown();
  }

  std::string session(const std::string& title = "t") {
    return app_->sessions.with([&](Store& s) { return s.create_session(title, "", "").id; });
  }
  models::Message add(const std::string& sid, const std::string& role, const std::string& content,
                      std::vector<Json> parts = {}) {
    return app_->sessions.with([&](Store& s) { return s.add_message(sid, role, content, std::move(parts)); });
  }
  // Takes what has already arrived and returns at once, without waiting. It therefore suits calls
  // that publish before they return; events of a background turn need next() instead.
  std::vector<events::Event> drain(core::Receiver<events::Event>& rx) {
    std::vector<events::Event> out;
    while (auto e = rx.try_recv()) out.push_back(*e);
    return out;
  }
  // Waits for one event on the system clock, since the manual clock would not move during the
  // wait. After 10 seconds it records a failure and returns an event with an empty type, which is
  // what ends the do/while loops in the queue test.
  events::Event next(core::Receiver<events::Event>& rx) {
    auto sys = core::system_clock();
    auto e = rx.recv_for(*sys, std::chrono::seconds(10));
    EXPECT_TRUE(e);
    return e.value_or(events::Event{});
  }
  // Waits (real time, bounded) until the manual clock has `n` waiters.
  bool wait_waiters(size_t n) {
    // Polls 1000 times at 5 ms, so it gives up after about 5 seconds. Tests call this before
    // advance(): time moved forward before the follower has begun its pause might not count
    // towards that pause.
    for (int i = 0; i < 1000; ++i) {
      if (clock_->waiters() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  testing_support::FakeProvider fake_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<app_state::AppState> app_;
  api::ApiState st_;
};

TEST_F(ChatTurnTest, RunMapEntriesCountTurnsPerSession) {
  // A session without a registered turn has no generation at all, which differs from generation 0.
  // Counting starts at 1 for each session id, so "other" gets 1 although "s" is already at 2. The
  // ids are plain keys here; no such sessions were created in the store.
  EXPECT_EQ(api::current_generation(st_, "s"), std::nullopt);
  EXPECT_EQ(api::register_turn(st_, "s"), 1u);
  EXPECT_EQ(api::register_turn(st_, "s"), 2u);
  EXPECT_EQ(api::register_turn(st_, "other"), 1u);
  EXPECT_EQ(api::current_generation(st_, "s"), 2u);
}

TEST_F(ChatTurnTest, SupersededTurnEndsWithoutWritingOrEmitting) {
  std::string sid = session();
  auto reply = add(sid, "assistant", "");
  // Subscribing after the reply is stored and before the run means that the drain below covers
  // just what the run publishes.
  auto rx = app_->bus().subscribe(sid);
  api::TurnInput in;
  in.session_id = sid;
  in.message_id = reply.id;
  in.text = "old";
  in.state = st_;
  // This input holds generation 1, and the next call raises the session to 2. The runner compares
  // the two and must give up, because the newer turn now owns the session.
  in.generation = api::register_turn(st_, sid);
  api::register_turn(st_, sid);  // a newer turn was started meanwhile
  api::TurnOutcome out = api::run_agent_task(in);
  // Being superseded is not a failure: ok stays true, and ran is what tells the caller that
  // nothing was done.
  EXPECT_TRUE(out.ok);
  EXPECT_FALSE(out.ran);
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(out.error, "");
  EXPECT_TRUE(drain(rx).empty());
  auto stored = app_->sessions.with([&](Store& s) { return s.get_message(sid, reply.id); });
  // Agent and completion time are still empty, so the old turn neither claimed nor closed the
  // reply.
  EXPECT_EQ(stored->agent, "");
  EXPECT_EQ(stored->completed_at, "");
}

// A failed run adds its error part to what the run already stored instead of wiping it.
TEST_F(ChatTurnTest, RunErrorKeepsStoredPartsAndAddsTheErrorPart) {
  std::string sid = session();
  Json text_part{{"type", "text"}, {"id", "text-1"}, {"text", "half an answer"}};
  // The reply already has text in both its content and its parts, as a run that failed halfway
  // would leave it. The two are treated differently below: the parts are kept, the content is
  // replaced.
  auto reply = add(sid, "assistant", "half an answer", {text_part});
  auto rx = app_->bus().subscribe(sid);
  // The values are message, code, status and the flag that appears as "gateway" in the stored
  // part. Having a code is what selects an error part over a text part.
  agent::RunError err{"slow down", std::string("rate_limited"), uint16_t{429}, false};
  api::complete_with_error(*app_, sid, reply.id, "build", err);

  auto stored = app_->sessions.with([&](Store& s) { return s.get_message(sid, reply.id); });
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->parts.size(), 2u);
  EXPECT_EQ(stored->parts[0]["text"], "half an answer");
  // Comparing the dumped text also fixes the order of the keys, which a comparison of Json values
  // need not do.
  EXPECT_EQ(stored->parts[1].dump(),
            R"({"type":"error","code":"rate_limited","status":429,"message":"slow down","gateway":false,"agent":"build"})");
  EXPECT_EQ(stored->content, "Error: slow down");
  EXPECT_EQ(stored->agent, "build");
  EXPECT_FALSE(stored->completed_at.empty());
  auto events = drain(rx);
  // The order matters to a listener: first the new part, then the changed content, and the
  // completion last with the whole message, which by then holds both parts.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, "message.part");
  EXPECT_EQ(events[0].properties["part"]["type"], "error");
  EXPECT_EQ(events[1].type, "message.updated");
  EXPECT_EQ(events[1].properties["content"], "Error: slow down");
  EXPECT_EQ(events[2].type, "message.completed");
  EXPECT_EQ(events[2].properties["message"]["parts"].size(), 2u);

  // Without a code the error is a visible text part.
  auto plain = add(sid, "assistant", "");
  api::complete_with_error(*app_, sid, plain.id, "build", agent::RunError::plain("boom"));
  auto p = app_->sessions.with([&](Store& s) { return s.get_message(sid, plain.id); });
  ASSERT_EQ(p->parts.size(), 1u);
  EXPECT_EQ(p->parts[0]["type"], "text");
  EXPECT_EQ(p->parts[0]["text"], "Error: boom");
}

TEST_F(ChatTurnTest, InterruptionAddsItsPartOnceAndNoErrorText) {
  std::string sid = session();
  auto reply = add(sid, "assistant", "partial", {Json{{"type", "text"}, {"text", "partial"}}});
  auto rx = app_->bus().subscribe(sid);
  // The interruption is recognised from the message text, whatever its letter case and even inside
  // a longer sentence: "Agent INTERRUPTED." and "interrupted" both count.
  api::complete_with_error(*app_, sid, reply.id, "build", agent::RunError::plain("Agent INTERRUPTED."));
  api::complete_with_error(*app_, sid, reply.id, "build", agent::RunError::plain("interrupted"));
  auto stored = app_->sessions.with([&](Store& s) { return s.get_message(sid, reply.id); });
  // One text part plus one interruption makes two, although the completion ran twice. The part has
  // the fixed id "interrupted" and is not added again.
  ASSERT_EQ(stored->parts.size(), 2u);
  EXPECT_EQ(stored->parts[1].dump(), R"({"type":"interrupted","id":"interrupted","agent":"build"})");
  EXPECT_EQ(stored->content, "partial");
  std::vector<std::string> types;
  for (const auto& e : drain(rx)) types.push_back(e.type);
  // The first call publishes the part and the completion, the second just the completion. There is
  // no message.updated because the content "partial" is left as it was.
  EXPECT_EQ(types, (std::vector<std::string>{"message.part", "message.completed", "message.completed"}));

  // A reply that has gone: the completion still comes, with a null message.
  auto rx2 = app_->bus().subscribe(sid);
  // No message has the id "gone", so nothing can be stored. Listeners still get both events and
  // can stop waiting for the reply.
  api::complete_with_error(*app_, sid, "gone", "build", agent::RunError::plain("interrupted"));
  auto events = drain(rx2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "message.part");
  EXPECT_TRUE(events[1].properties["message"].is_null());
}

TEST_F(ChatTurnTest, QueueFollowerStartsFirstQueuedSendAfterThePause) {
  std::string sid = session();
  auto first = add(sid, "user", "first");
  auto second = add(sid, "user", "second");
  app_->sessions.with([&](Store& s) {
    // The session starts as "working", so that the "idle" read at the end proves a real change of
    // state.
    s.update_session(sid, {{"state", Json("working")}});
    models::QueuedSend a;
    a.message_id = first.id;
    a.text = "first";
    a.mode = "plan";
    a.agent = "build";
    a.model_id = "m";
    a.provider = "openai";
    a.api_base = fake_.base_url();
    s.queue_message(sid, a);
    // The second send copies mode, agent, model and provider from the first and differs in its
    // message and text. The order of the two queue_message calls is the order in which the sends
    // are due.
    models::QueuedSend b = a;
    b.message_id = second.id;
    b.text = "second";
    s.queue_message(sid, b);
  });
  auto rx = app_->bus().subscribe(sid);
  // Stands for the turn that has just ended and takes generation 1. The turn started from the
  // queue then gets 2, which is checked further down.
  api::register_turn(st_, sid);
  api::sessions::spawn_next_queued(st_, sid);
  // One waiter on the manual clock means that the follower has reached its pause. Only then does
  // the empty drain below say anything, and only then is it useful to advance the time.
  ASSERT_TRUE(wait_waiters(1));
  EXPECT_TRUE(drain(rx).empty());  // nothing before the pause ends
  clock_->advance(std::chrono::seconds(2));

  auto updated = next(rx);
  EXPECT_EQ(updated.type, "message.updated");
  EXPECT_EQ(updated.properties["message_id"], first.id);
  // The queued flag is cleared, and announced, before the assistant reply is created. Listeners
  // thus see the user message leave the queue first.
  EXPECT_EQ(updated.properties["message"]["queued"], false);
  auto created = next(rx);
  EXPECT_EQ(created.type, "message.created");
  EXPECT_EQ(created.properties["role"], "assistant");
  // The mode comes from the queued send, not from a default, so the settings stored with the send
  // reach the turn.
  EXPECT_EQ(created.properties["mode"], "plan");
  // The started turn runs to its end; the second send waits behind it for the next pause.
  events::Event e;
  // Skips the events of the running turn up to its completion. An empty type means that next()
  // timed out, and the loop must end there too.
  do e = next(rx);
  while (!e.type.empty() && e.type != "message.completed");
  EXPECT_EQ(api::current_generation(st_, sid), 2u);
  // The end of the started turn leads to another pause without a further call from the test, so
  // one queued send follows the other by itself.
  ASSERT_TRUE(wait_waiters(1));
  EXPECT_TRUE(app_->sessions.with([&](Store& s) { return s.has_queued(sid); }));
  EXPECT_EQ(app_->sessions.with([&](Store& s) { return s.get_message(sid, second.id)->queued; }), true);
  // Cancelled during the pause: the session goes idle and no reply is created.
  app_->sessions.with([&](Store& s) { (void)s.cancel_queued_message(sid, second.id); });
  clock_->advance(std::chrono::seconds(2));
  // Also stops at message.created, so that a reply started by mistake fails the next check instead
  // of being skipped over.
  do e = next(rx);
  while (!e.type.empty() && e.type != "session.idle" && e.type != "message.created");
  EXPECT_EQ(e.type, "session.idle");
  EXPECT_EQ(e.properties, Json({{"id", sid}}));
  EXPECT_EQ(app_->sessions.with([&](Store& s) { return s.get_session(sid)->state; }), "idle");
}

TEST_F(ChatTurnTest, CliTaskOpensSessionWithPromptTitleAndReply) {
  std::string prompt;
  // The letter takes two bytes in UTF-8, so the prompt has 100 characters in 200 bytes. A title
  // cut by bytes would come out at another length or split a letter.
  for (int i = 0; i < 100; ++i) prompt += "س";
  api::CliTask task;
  task.prompt = prompt;
  task.model_id = "m";
  task.provider = "openai";
  task.mode = "debug";
  task.api_base = fake_.base_url();
  auto ids = api::start_cli_task(st_, task);
  ASSERT_TRUE(ids.ok());
  auto [sid, mid] = ids.value();
  auto session = app_->sessions.with([&](Store& s) { return s.get_session(sid); });
  ASSERT_TRUE(session);
  // The 100 characters are cut to 80 and the ellipsis is added as one more, which gives 81. The
  // stored user message below keeps the whole prompt.
  EXPECT_EQ(core::text::char_count(session->title), 81u);
  EXPECT_TRUE(session->title.ends_with("…"));
  EXPECT_EQ(session->directory, "");
  auto messages = app_->sessions.with([&](Store& s) { return s.get_messages(sid); });
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].content, prompt);
  // The returned pair holds the session id and the id of the assistant reply, not that of the user
  // message, so a caller can follow the answer.
  EXPECT_EQ(messages[1].id, mid);
  EXPECT_EQ(messages[1].mode, "debug");
  EXPECT_EQ(api::current_generation(st_, sid), 1u);

  // Exactly 80 characters is the longest prompt used here that becomes the title unchanged, with
  // no ellipsis.
  task.prompt = std::string(80, 'a');
  task.directory = "/tmp/x";
  auto again = api::start_cli_task(st_, task);
  ASSERT_TRUE(again.ok());
  // A second call opens a session of its own even though the same task object is used again.
  EXPECT_NE(again.value().first, sid);
  auto s2 = app_->sessions.with([&](Store& s) { return s.get_session(again.value().first); });
  EXPECT_EQ(s2->title, std::string(80, 'a'));
  EXPECT_EQ(s2->directory, "/tmp/x");
}

// What a turn sends the model: the plan note after an approved plan, the attached files'
// contents, and the persona settled for "auto".
TEST_F(ChatTurnTest, TaskTextAndPersonaOfATurn) {
  std::string sid = session();
  add(sid, "user", "make a plan");
  auto plan = add(sid, "assistant", "1. do it");
  // add() sets neither mode nor agent, so both are written afterwards. They make this reply the
  // approved plan and also the earlier choice that "auto" picks up.
  app_->sessions.with([&](Store& s) { s.update_message(sid, plan.id, {{"mode", Json("plan")}, {"agent", Json("plan")}}); });
  add(sid, "user", "go ahead");
  auto reply = add(sid, "assistant", "");

  api::TurnInput in;
  in.session_id = sid;
  in.message_id = reply.id;
  in.text = "go ahead";
  in.model_id = "m";
  in.provider = "openai";
  in.api_base = fake_.base_url();
  in.mode = "auto";
  in.agent = "auto";
  in.attachments = {Json{{"name", "notes.txt"}, {"content", "remember the milk"}}};
  in.state = st_;
  in.generation = api::register_turn(st_, sid);
  api::TurnOutcome out = api::run_agent_task(in);
  EXPECT_TRUE(out.ok) << out.error;

  // "auto" reuses the newest earlier choice: the plan agent in plan mode, so no plan note.
  auto stored = app_->sessions.with([&](Store& s) { return s.get_message(sid, reply.id); });
  EXPECT_EQ(stored->agent, "plan");
  EXPECT_EQ(stored->mode, "plan");
  std::string step_body;
  // Steps of the run are streamed, while side calls are not. The loop keeps the body of the last
  // streamed request.
  for (const auto& r : fake_.requests())
    if (r.stream) step_body = r.body;
  // The body is raw JSON, in which a line break is written as a backslash and an n. The doubled
  // backslash in the literal matches that.
  EXPECT_NE(step_body.find("=== ATTACHED FILE: notes.txt ===\\nremember the milk"), std::string::npos) << step_body;
  EXPECT_EQ(step_body.find("A plan was already produced"), std::string::npos);

  // The same in build mode carries the plan note after a blank line.
  auto reply2 = add(sid, "assistant", "");
  in.message_id = reply2.id;
  in.mode = "build";
  in.agent = "build";
  in.attachments.clear();
  in.generation = api::register_turn(st_, sid);
  // The provider keeps the requests of the first run as well. Scanning from this count on prevents
  // the first run's body from being taken for the second's.
  size_t before = fake_.requests().size();
  out = api::run_agent_task(in);
  EXPECT_TRUE(out.ok) << out.error;
  auto reqs = fake_.requests();
  std::string build_body;
  for (size_t i = before; i < reqs.size(); ++i)
    if (reqs[i].stream) build_body = reqs[i].body;
  EXPECT_NE(build_body.find("go ahead\\n\\nA plan was already produced and approved earlier"), std::string::npos)
      << build_body.substr(0, 2000);
}

TEST_F(ChatTurnTest, AutoPersonaForAFirstMessageFallsBackToBuild) {
  std::string sid = session();
  // The message is nothing but spaces, and no earlier reply offers a persona to reuse. The fake's
  // usual "Done." does not name an agent either, so the fallback is what remains.
  add(sid, "user", "   ");
  auto reply = add(sid, "assistant", "");
  api::TurnInput in;
  in.session_id = sid;
  in.message_id = reply.id;
  in.text = "   ";
  in.model_id = "m";
  in.provider = "openai";
  in.api_base = fake_.base_url();
  in.agent = "auto";
  in.state = st_;
  in.generation = api::register_turn(st_, sid);
  // The outcome of the classification is written to stderr, so the stream is captured around the
  // run and read back before the checks.
  testing::internal::CaptureStderr();
  (void)api::run_agent_task(in);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[auto-classify] session " + sid + ": classification failed, falling back to build\n"),
            std::string::npos)
      << err;
  auto stored = app_->sessions.with([&](Store& s) { return s.get_message(sid, reply.id); });
  EXPECT_EQ(stored->agent, "build");
  EXPECT_EQ(stored->mode, "build");
}

// The first message of an "auto" chat asks the model to pick an agent from the menu; a
// failed call and an unreadable answer each use up one of the two attempts.
TEST_F(ChatTurnTest, AutoPersonaForAFirstMessageIsPickedByTheModel) {
  // The front matter names the agent "reviewer" while the file is rev.md, so the checks below show
  // that the front matter decides. The file is written after the application state was created and
  // still reaches the menu.
  testing_support::write_file(dir() / "ai" / "agents" / "rev.md",
                              "---\nname: reviewer\ntitle: Reviewer\nmode: plan\ndescription: Reviews code\n---\n"
                              "You review code carefully.\n");
  // Holds one reply for each of the two attempts. The shared pointer lets the handler remove used
  // replies, which it could not do with a vector captured by value.
  auto router_replies = std::make_shared<std::vector<testing_support::FakeReply>>(std::vector{
      testing_support::FakeReply::http_error(500, R"({"error":{"message":"busy"}})"),
      testing_support::FakeReply::text("I'd go with `Reviewer` here.")});
  // Replaces the handler from SetUp. The routing call is told apart by being unstreamed, having
  // two messages and the opening of its system prompt; other requests get "Done.".
  fake_.on_request([router_replies](const testing_support::RecordedRequest& r)
                       -> std::optional<testing_support::FakeReply> {
    const auto& msgs = r.json["messages"];
    if (!r.stream && msgs.size() == 2 && msgs[0]["content"].get<std::string>().starts_with("You are a fast router")) {
      auto next = router_replies->front();
      router_replies->erase(router_replies->begin());
      return next;
    }
    return testing_support::FakeReply::text("Done.");
  });

  std::string sid = session();
  add(sid, "user", "review my change");
  auto reply = add(sid, "assistant", "");
  api::TurnInput in;
  in.session_id = sid;
  in.message_id = reply.id;
  in.text = "review my change";
  in.model_id = "m";
  in.provider = "openai";
  in.api_base = fake_.base_url();
  in.agent = "auto";
  in.state = st_;
  in.generation = api::register_turn(st_, sid);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(api::run_agent_task(in).ok);
  std::string err = testing::internal::GetCapturedStderr();
  // The 500 reply uses up the first attempt. The second answer wraps the name in a sentence,
  // backquotes and a capital letter, and is still matched to the agent "reviewer".
  EXPECT_NE(err.find("[auto-classify] session " + sid + ": attempt 1 failed: "), std::string::npos) << err;
  EXPECT_NE(err.find("[auto-classify] session " + sid + ": picked 'reviewer' (mode: plan)\n"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("classification failed"), std::string::npos);

  auto stored = app_->sessions.with([&](Store& s) { return s.get_message(sid, reply.id); });
  EXPECT_EQ(stored->agent, "reviewer");
  // The input sets no mode; "plan" comes from the front matter of the chosen agent.
  EXPECT_EQ(stored->mode, "plan");

  auto reqs = fake_.requests();
  ASSERT_GE(reqs.size(), 2u);
  // Index 0 is the attempt that failed and index 1 the one that succeeded, so this reads the
  // second routing request.
  const auto& router = reqs[1].json["messages"];
  const std::string system = router[0]["content"];
  // The built-in agents come first and the one from the file last, with no line break after it. A
  // new or reworded built-in agent changes this text.
  EXPECT_TRUE(system.ends_with("Available agents:\n- name: build\n  title: Build\n  mode: build\n  description: "
                               "The default build agent: execute the task end-to-end with the full tool set.\n"
                               "- name: plan\n  title: Plan\n  mode: plan\n  description: Analyze the codebase and "
                               "the request, then produce a step-by-step plan without modifying anything.\n"
                               "- name: debug\n  title: Debug\n  mode: debug\n  description: Closed-loop debugging: "
                               "find what is actually failing, fix the root cause, and prove the fix with the "
                               "verifier.\n- name: reviewer\n  title: Reviewer\n  mode: plan\n  description: "
                               "Reviews code"))
      << system;
  // The user message just stored is the new task and does not count as recent chat, hence "none"
  // and "yes".
  EXPECT_EQ(router[1]["content"],
            "Recent chat:\n(none \u2014 this is the first message)\n\nNew task:\nreview my change\n\n"
            "First message of chat: yes\n\nAgent name:");

  // The run's system prompt opens the directives with the persona text and the plan guidance.
  std::string step_system;
  for (const auto& r : reqs)
    if (r.stream) step_system = r.json["messages"][0]["content"];
  EXPECT_NE(step_system.find("=== AGENT DIRECTIVES ===\nYou review code carefully.\n\nYou are in PLAN MODE"),
            std::string::npos)
      << step_system.substr(0, 3000);
}

// A service registered in the application state reaches the runs that start after it,
// without anything in the turn runner naming it: its tool server's tool goes out with the
// step request and into the system prompt.
TEST_F(ChatTurnTest, RegisteredServiceHooksReachTheModelRequest) {
  // Runs one complete turn in a new session and returns the JSON of its last streamed request. If
  // there was none, it records a failure and returns an empty object, on which the two helpers
  // below find nothing.
  auto turn = [&](const std::string& text) {
    std::string sid = session();
    add(sid, "user", text);
    auto reply = add(sid, "assistant", "");
    api::TurnInput in;
    in.session_id = sid;
    in.message_id = reply.id;
    in.text = text;
    in.model_id = "m";
    in.provider = "openai";
    in.api_base = fake_.base_url();
    in.agent = "build";
    in.mode = "build";
    in.state = st_;
    in.generation = api::register_turn(st_, sid);
    size_t before = fake_.requests().size();
    api::TurnOutcome out = api::run_agent_task(in);
    EXPECT_TRUE(out.ok) << out.error;
    std::optional<Json> step;
    auto reqs = fake_.requests();
    for (size_t i = before; i < reqs.size(); ++i)
      if (reqs[i].stream) step = reqs[i].json;
    EXPECT_TRUE(step);
    return step.value_or(Json::object());
  };
  auto offers_tool = [](const Json& body, const std::string& name) {
    for (const auto& t : body.value("tools", Json::array()))
      if (t.contains("function") && t["function"].value("name", "") == name) return true;
    return false;
  };
  auto system_text = [](const Json& body) {
    for (const auto& m : body.value("messages", Json::array()))
      if (m.value("role", "") == "system" && m["content"].is_string()) return m["content"].get<std::string>();
    return std::string();
  };

  // The turn before the registration is the control: without the service, the tool must not be
  // offered.
  Json before = turn("first");
  EXPECT_FALSE(offers_tool(before, "weather_lookup"));

  // Atomic, because the hook may be called from another thread than the test's.
  std::atomic<int> connects{0};
  app_state::Service svc;
  svc.name = "weather-tools";  // "mcp" is the real tool-server registration; this one replaces its hooks
  // Called to fill in the hooks of a run. The connect hook just counts, and the other supplies one
  // tool definition in place of a real tool server.
  svc.contribute = [&connects](agent::runner::RunHooks& h) {
    h.mcp_ensure_connected = [&connects] { ++connects; };
    h.mcp_tool_defs = [] {
      return std::vector<llm::ToolDef>{
          {"weather_lookup", "Looks up the weather of a city.",
           Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}}};
    };
  };
  ASSERT_TRUE(app_->services.add(std::move(svc)).ok());

  Json after = turn("second");
  EXPECT_TRUE(offers_tool(after, "weather_lookup")) << after.dump().substr(0, 2000);
  EXPECT_NE(system_text(after).find("weather_lookup"), std::string::npos);
  // At least one connection is required, not exactly one, so the test does not depend on how often
  // a run asks for it.
  EXPECT_GE(connects.load(), 1);
}

}  // namespace
