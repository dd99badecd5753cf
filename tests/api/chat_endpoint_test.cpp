// The chat endpoint over real HTTP with the fake provider on loopback: body refusals, the
// stored messages and events of a turn's start, queueing behind a working turn, the settled
// thinking and effort, credentials, titles, and model discovery failures.
#include <gtest/gtest.h>

#include "api/chat/chat.hpp"
#include "fake_provider.hpp"
#include "session_fixture.hpp"
#include "app_state/app_state.hpp"
#include "secretary/ops/state.hpp"

namespace {

using core::json::Json;
using session_tests::SessionApiTest;
using testing_support::FakeProvider;
using testing_support::FakeReply;
using Store = stores::sessions::SessionStore;

// Tells the title side call from a turn's own steps by a phrase of its prompt, searched in the raw
// body so that it works in each provider's wire format. The phrase must match the server's prompt
// word for word: if the prompt changes, the fakes below answer title calls with the turn's text
// and the title counts drop to 0.
bool is_title_request(const testing_support::RecordedRequest& r) {
  return r.body.find("Return ONLY a short title") != std::string::npos;
}

// Two kinds of test share this fixture. Some mark the session "working" first, so a post is only
// queued and the settled request can be popped and examined; the others let a turn run against a
// fake and follow its events. A fake is a local of the test body and is destroyed before TearDown
// runs, which is why tests with a running turn call settle() themselves.
class ChatEndpointTest : public SessionApiTest {
 protected:
  void TearDown() override {
    // Background work uses the application state that the base class takes down next, so it has to
    // end first.
    EXPECT_TRUE(api::wait_background_idle(std::chrono::seconds(10)));
    SessionApiTest::TearDown();
  }

  // The provider is stored under the name "fakeprov", which the queued sends are later checked
  // against. The model's id doubles as its display name; an empty `model` leaves the provider
  // without models, which forces discovery when a message names none.
  std::string add_provider(const std::string& base, const std::string& key, const std::string& model = "m1") {
    return app_->providers.with([&](stores::providers::ProviderStore& s) {
      auto p = s.create_provider("fakeprov", base, key);
      if (!model.empty()) s.add_model(p.id, model, model);
      return p.id;
    });
  }

  // Collects the session's events until one of type `until` (or the time limit).
  std::vector<events::Event> collect(core::Receiver<events::Event>& rx, const std::string& until,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // The event of type `until` is the last one taken, so later events stay in `rx` for a
    // following collect() or try_recv(). On a timeout the result simply lacks that event, hence
    // the callers' checks of the last type or of the whole list.
    std::vector<events::Event> out;
    auto clock = core::system_clock();
    // One deadline covers the whole collection, not each event: a steady flow of other events
    // cannot stretch the wait past `limit`.
    auto deadline = clock->now() + limit;
    while (clock->now() < deadline) {
      auto e = rx.recv_until(*clock, deadline);
      if (!e) break;
      out.push_back(*e);
      if (e->type == until) break;
    }
    return out;
  }

  static std::vector<std::string> types(const std::vector<events::Event>& events) {
    std::vector<std::string> t;
    for (const auto& e : events) t.push_back(e.type);
    return t;
  }

  // Writes the state straight into the store, with no turn behind it. With "working" the endpoint
  // queues the next message, and since nothing is running, the queued send stays put until pop()
  // takes it.
  void set_state(const std::string& sid, const std::string& state) {
    app_->sessions.with([&](Store& s) { s.update_session(sid, {{"state", Json(state)}}); });
  }

  // Turns and title tasks talk to a fake that lives in the test body: they must end first.
  void settle() { EXPECT_TRUE(api::wait_background_idle(std::chrono::seconds(10))); }

  // Removes the send as it returns it, so a test that posts and pops in turn sees the result of
  // its latest post. Empty when nothing is queued.
  std::optional<models::QueuedSend> pop(const std::string& sid) {
    return app_->sessions.with([&](Store& s) { return s.pop_queued(sid); });
  }
};

TEST_F(ChatEndpointTest, RefusesBodiesThatDoNotFitTheRequest) {
  // The session id alone is not enough: `content` has no default and its absence is named in the
  // refusal, whereas an empty string is accepted (see the next test).
  auto missing = post("/api/chat", Json{{"session_id", "x"}});
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("missing field `content`"), std::string::npos) << missing.body;

  // With no body at all the refusal is 415 rather than 422, so this case fails on the content type
  // before any field is looked at.
  auto both = call("POST", "/api/chat", std::nullopt);
  EXPECT_EQ(both.status, 415);

  test_client::Call c;
  c.method = "POST";
  c.url = url("/api/chat");
  c.headers = {"Content-Type: application/json"};
  // "project_id" and "workspace_id" are different JSON keys but fill the same field, so sending
  // both counts as a duplicate, reported under the name `workspace_id`.
  c.body = R"({"content":"a","project_id":"p","workspace_id":"w"})";
  c.send_body = true;
  auto dup = test_client::request(c);
  EXPECT_EQ(dup.status, 422);
  EXPECT_NE(dup.body.find("duplicate field `workspace_id`"), std::string::npos) << dup.body;

  // An array is read by position, so one that is too short is refused for its length and not for a
  // missing field name.
  auto short_array = post("/api/chat", Json::array({nullptr}));
  EXPECT_EQ(short_array.status, 422);
  EXPECT_NE(short_array.body.find("invalid length 1"), std::string::npos) << short_array.body;
}

TEST_F(ChatEndpointTest, PositionalBodyAndEmptyContentAreAccepted) {
  std::string sid = make_session("kept");
  set_state(sid, "working");  // queue it, so no turn runs
  // The positions are session id, content and model id. Everything after them is left out and
  // takes its default, which the checks on `mode` and `guard` pin down.
  auto r = post("/api/chat", Json::array({sid, "", "m9"}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["queued"], true);
  auto q = pop(sid);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->text, "");
  EXPECT_EQ(q->model_id, "m9");
  EXPECT_EQ(q->mode, "build");
  EXPECT_EQ(q->guard, "allow");
}

TEST_F(ChatEndpointTest, MessageToWorkingSessionIsQueuedWithoutReply) {
  std::string sid = make_session("busy");
  set_state(sid, "working");
  // Subscribed before the post, since the events are published while the request is being handled.
  auto rx = app_->bus().subscribe(sid);
  auto r = post("/api/chat", Json{{"session_id", sid}, {"content", "later"}, {"mode", "plan"}});
  ASSERT_EQ(r.status, 200);
  // Three fields mark a queued message; a message that starts a turn at once gets two, without
  // `queued`.
  EXPECT_EQ(r.json.size(), 3u);
  EXPECT_EQ(r.json["queued"], true);
  auto events = collect(rx, "message.updated");
  // The list is exact: no "session.working" and no second "message.created", because no turn
  // starts for this message. The queued mark is read from the update that follows the creation.
  EXPECT_EQ(types(events), (std::vector<std::string>{"message.created", "message.updated"}));
  EXPECT_EQ(events[1].properties["message"]["queued"], true);
  auto messages = app_->sessions.with([&](Store& s) { return s.get_messages(sid); });
  ASSERT_EQ(messages.size(), 1u);  // no assistant message until the queued send starts
  EXPECT_EQ(messages[0].mode, "plan");
  // Nothing may follow the update either, so the receiver must be empty at this point.
  EXPECT_TRUE(rx.try_recv() == std::nullopt);
}

TEST_F(ChatEndpointTest, ThinkingAndEffortFollowRequestAndModel) {
  FakeProvider fake;
  std::string pid = add_provider(fake.base_url(), "k");
  app_->providers.with([&](stores::providers::ProviderStore& s) {
    s.add_model(pid, "nothink", "nothink");
    // Only "nothink" has thinking switched off; "m1" keeps what add_model gave it, which the cases
    // below expect to be on.
    s.set_model_thinking(pid, "nothink", false);
  });
  // The effort is trimmed and lower-cased: " OFF " becomes "none" even on a model without
  // thinking, and "High" becomes "high". "low" on "nothink" is dropped because that model does not
  // think. "max" on "m1" is not passed on, yet thinking stays on, with or without a provider id in
  // the request.
  struct Case {
    const char* effort;
    const char* model;
    bool with_provider;
    bool thinking;
    std::optional<std::string> expect;
  } cases[] = {
      {" OFF ", "nothink", true, false, "none"},
      {"low", "nothink", true, false, std::nullopt},
      {"High", "m1", true, true, "high"},
      {"max", "m1", true, true, std::nullopt},
      {"max", "m1", false, true, std::nullopt},
  };
  std::string sid = make_session("effort");
  set_state(sid, "working");
  for (const auto& c : cases) {
    Json body{{"session_id", sid}, {"content", "x"}, {"model_id", c.model}, {"reasoning_effort", c.effort}};
    // Without an id the provider is picked automatically: the queued send then still names
    // "fakeprov", but its `provider_id` stays empty.
    if (c.with_provider) body["provider_id"] = pid;
    ASSERT_EQ(post("/api/chat", body).status, 200);
    auto q = pop(sid);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->thinking, c.thinking) << c.effort << " " << c.model;
    EXPECT_EQ(q->reasoning_effort, c.expect) << c.effort << " " << c.model;
    EXPECT_EQ(q->provider, "fakeprov");
    EXPECT_EQ(q->provider_id, c.with_provider ? pid : "");
  }
  settle();
}

// A stored key goes to its own provider's address only.
TEST_F(ChatEndpointTest, ZaderurudTurnsTakeTheThinkingModeOfItsConfiguration) {
  FakeProvider fake;
  std::string pid = add_provider(fake.base_url(), "k");
  auto secretary = secretary::manager_of(*app_);
  ASSERT_TRUE(secretary);
  // For the secretary agent "fast" turns thinking off with no effort, "balanced" gives "low" and
  // "accurate" gives "high". The last row repeats "fast" with the build agent, where thinking
  // stays on, to show that the mode depends on the agent.
  struct Case {
    const char* mode;
    const char* agent;
    bool thinking;
    std::optional<std::string> expect;
  } cases[] = {
      {"fast", "secretary", false, std::nullopt},
      {"balanced", "secretary", true, "low"},
      {"accurate", "secretary", true, "high"},
      {"fast", "build", true, std::nullopt},  // other agents never read it
  };
  std::string sid = make_session("zaderurud-thinking");
  set_state(sid, "working");
  for (const auto& c : cases) {
    // Loads the configuration and changes one field, so the rest is saved back as it was. The save
    // comes before the post because the mode is settled when the message is accepted: the queued
    // send already carries the outcome.
    auto cfg = secretary->load();
    cfg.thinking_mode = c.mode;
    ASSERT_TRUE(secretary->save_for("default", cfg).ok());
    Json body{{"session_id", sid}, {"content", "x"}, {"model_id", "m1"}, {"provider_id", pid}, {"agent", c.agent}};
    ASSERT_EQ(post("/api/chat", body).status, 200);
    auto q = pop(sid);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->thinking, c.thinking) << c.mode << " " << c.agent;
    EXPECT_EQ(q->reasoning_effort, c.expect) << c.mode << " " << c.agent;
  }
  settle();
}

TEST_F(ChatEndpointTest, StoredKeyNeverTravelsToRequestedBase) {
  // Neither fake has to answer a turn here; they only supply two different addresses, one stored
  // with the key and one named by the request.
  FakeProvider own, other;
  std::string pid = add_provider(own.base_url(), "sk-stored-secret");
  std::string sid = make_session("creds");
  set_state(sid, "working");

  ASSERT_EQ(post("/api/chat", Json{{"session_id", sid}, {"content", "a"}, {"provider_id", pid},
                                   {"api_base", other.base_url()}}).status, 200);
  auto q = pop(sid);
  ASSERT_TRUE(q);
  // The request's address wins over the stored one, and the stored key is left out instead of
  // following it there. The missing key is an empty optional, not an empty string.
  EXPECT_EQ(q->api_base, other.base_url());
  EXPECT_EQ(q->api_key, std::nullopt);

  // Without a provider id the automatic pick does the same.
  ASSERT_EQ(post("/api/chat", Json{{"session_id", sid}, {"content", "b"}, {"api_base", other.base_url()}}).status, 200);
  q = pop(sid);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->api_key, std::nullopt);

  // Its own address (trailing slash aside) gets the key; so does a request naming no base.
  ASSERT_EQ(post("/api/chat", Json{{"session_id", sid}, {"content", "c"}, {"provider_id", pid},
                                   {"api_base", own.base_url() + "/"}}).status, 200);
  EXPECT_EQ(pop(sid)->api_key, "sk-stored-secret");
  ASSERT_EQ(post("/api/chat", Json{{"session_id", sid}, {"content", "d"}, {"provider_id", pid}}).status, 200);
  q = pop(sid);
  EXPECT_EQ(q->api_key, "sk-stored-secret");
  // With no address in the request, the stored one is filled in together with its key.
  EXPECT_EQ(q->api_base, own.base_url());
  // A key the request brings itself may go anywhere the request says.
  ASSERT_EQ(post("/api/chat", Json{{"session_id", sid}, {"content", "e"}, {"provider_id", pid},
                                   {"api_key", "mine"}, {"api_base", other.base_url()}}).status, 200);
  EXPECT_EQ(pop(sid)->api_key, "mine");
  settle();
}

TEST_F(ChatEndpointTest, TitleRequestCarriesNoStoredKeyToRequestedBase) {
  FakeProvider own, other;
  other.on_request([](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    if (is_title_request(r)) return FakeReply::text("Other");
    return FakeReply::text("Done.");
  });
  std::string pid = add_provider(own.base_url(), "sk-stored-secret");
  // No session id, so a new session is opened and its title is asked for; no key of its own, so
  // the only key that could travel is the stored one.
  auto r = post("/api/chat", Json{{"content", "hi"}, {"provider_id", pid}, {"api_base", other.base_url()}});
  ASSERT_EQ(r.status, 200);
  // The title call runs in the background after the response, so the recorded requests are
  // complete only once that work has ended.
  ASSERT_TRUE(api::wait_background_idle(std::chrono::seconds(10)));
  for (const auto& req : other.requests()) {
    auto auth = req.header("authorization");
    // A request without an authorization header passes as well. The header is dereferenced for the
    // message only on failure, and then it is known to be present.
    EXPECT_TRUE(!auth || auth->find("sk-stored-secret") == std::string::npos) << *auth;
  }
  // The title call must follow the requested address, so the stored provider may not see one.
  for (const auto& req : own.requests()) EXPECT_FALSE(is_title_request(req));
  settle();
}

TEST_F(ChatEndpointTest, NewMessageStartsTurnWithTitleAndPlaceholder) {
  FakeProvider fake;
  fake.on_request([](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    if (is_title_request(r)) return FakeReply::text("  \"Greeting\n  the   world\"  ");
    return FakeReply::text("Done.");
  });
  std::string pid = add_provider(fake.base_url(), "k");
  // "New Session" counts as a default title, so it may be replaced, first by a provisional title
  // and then by the model's.
  std::string sid = make_session("New Session");
  auto rx = app_->bus().subscribe(sid);
  // The white space in the content matters: "  hello\n world " has to become the provisional title
  // "hello world", trimmed and with its inner run reduced to one space.
  auto r = post("/api/chat", Json{{"session_id", sid}, {"content", "  hello\n world "}, {"provider_id", pid},
                                  {"model_id", "m1"}, {"mode", "plan"}, {"agent", "build"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.size(), 2u);
  EXPECT_EQ(r.json["session_id"], sid);
  auto events = collect(rx, "session.idle", std::chrono::seconds(20));
  ASSERT_GE(events.size(), 5u);
  auto t = types(events);
  // Only the first four events have a fixed order; what follows depends on how the reply streams.
  // The provisional title is announced before the reply's placeholder is created.
  EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 4),
            (std::vector<std::string>{"message.created", "session.working", "session.updated", "message.created"}));
  EXPECT_EQ(events[0].properties["role"], "user");
  // The id in the response is that of the user's message, not of the reply; the reply's id has to
  // come from the second "message.created".
  EXPECT_EQ(events[0].properties["id"], r.json["message_id"]);
  EXPECT_EQ(events[2].properties["title"], "hello world");
  EXPECT_EQ(events[3].properties["role"], "assistant");
  EXPECT_EQ(events[3].properties["mode"], "plan");
  EXPECT_EQ(events[3].properties["agent"], "build");
  EXPECT_EQ(t.back(), "session.idle");
  const std::string reply_id = events[3].properties["id"];
  // The title task is separate from the turn, so "session.idle" does not say that the title has
  // arrived.
  ASSERT_TRUE(api::wait_background_idle(std::chrono::seconds(10)));

  // The model's title, cleaned of its quotes and white-space runs, replaced the provisional one.
  auto session = app_->sessions.with([&](Store& s) { return s.get_session(sid); });
  ASSERT_TRUE(session);
  EXPECT_EQ(session->title, "Greeting the world");
  EXPECT_EQ(session->state, "idle");
  auto reply = app_->sessions.with([&](Store& s) { return s.get_message(sid, reply_id); });
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->completed_at.empty());
  size_t title_calls = 0;
  for (const auto& req : fake.requests()) {
    if (!is_title_request(req)) continue;
    ++title_calls;
    EXPECT_EQ(req.json["model"], "m1");
    // The title call stands alone: one user message, with no system message and no history before
    // it.
    EXPECT_EQ(req.json["messages"].size(), 1u);
    EXPECT_EQ(req.json["messages"][0]["role"], "user");
    EXPECT_EQ(req.header("authorization"), "Bearer k");
  }
  EXPECT_EQ(title_calls, 1u);
  settle();
}

// In each wire format: a provider that answers the turn's streamed call with one whole JSON
// document ends the turn at once with that reply, and the title request goes to the
// provider's own path, in its own format, with its own key.
TEST_F(ChatEndpointTest, WholeJsonTurnAndTitleInTheProvidersOwnFormat) {
  // The provider's name selects the wire format, and `path` is where that format's requests must
  // arrive. "fakeprov" is no known format's name and goes to the chat completions path.
  struct Case {
    std::string provider;
    std::string path;
  };
  for (const auto& c : {Case{"fakeprov", "/chat/completions"}, Case{"anthropic", "/v1/messages"},
                        Case{"ollama", "/api/chat"}}) {
    SCOPED_TRACE(c.provider);
    // A new fake for each case keeps the recorded requests apart. It dies at the end of the
    // iteration, so settle() has to run inside the loop.
    FakeProvider fake;
    fake.on_request([](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
      if (is_title_request(r)) return FakeReply::text("Whole Title");
      return FakeReply::text("Done at once.").with_usage({.input = 40, .output = 6}).whole_body();
    });
    std::string pid = app_->providers.with([&](stores::providers::ProviderStore& s) {
      auto p = s.create_provider(c.provider, fake.base_url(), "sk-k");
      s.add_model(p.id, "m1", "m1");
      return p.id;
    });
    std::string sid = make_session("New Session");
    auto rx = app_->bus().subscribe(sid);
    const auto started = std::chrono::steady_clock::now();
    auto r = post("/api/chat", Json{{"session_id", sid}, {"content", "hello"}, {"provider_id", pid}, {"model_id", "m1"}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto events = collect(rx, "session.idle", std::chrono::seconds(20));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, "session.idle");
    const auto took = std::chrono::steady_clock::now() - started;
    // The bound is what proves "at once": a turn that went on waiting for stream frames after the
    // whole document could still end with the right text, only later.
    EXPECT_LT(took, std::chrono::seconds(3))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    settle();

    auto messages = app_->sessions.with([&](Store& s) { return s.get_messages(sid); });
    // The user's message and one reply, so the document was taken as the answer and no second
    // reply was opened.
    ASSERT_EQ(messages.size(), 2u);
    const auto& reply = messages[1];
    std::string text;
    for (const auto& part : reply.parts)
      if (part["type"] == "text") text = part["text"];
    EXPECT_EQ(text, "Done at once.");
    EXPECT_GE(reply.tokens.output, 6u);
    EXPECT_FALSE(reply.completed_at.empty());

    auto session = app_->sessions.with([&](Store& s) { return s.get_session(sid); });
    ASSERT_TRUE(session);
    EXPECT_EQ(session->title, "Whole Title");
    size_t title_calls = 0;
    for (const auto& req : fake.requests()) {
      // Checked before the title filter, so the turn's streamed call must use the provider's path
      // too.
      EXPECT_EQ(req.path, c.path);
      if (!is_title_request(req)) continue;
      ++title_calls;
      EXPECT_FALSE(req.stream);
      EXPECT_EQ(req.json["model"], "m1");
      // Each format has its own place for the key: Anthropic reads "x-api-key", the OpenAI style a
      // bearer token. Ollama streams unless told otherwise, so its title request has to say
      // `stream: false` outright.
      if (c.provider == "anthropic") { EXPECT_EQ(req.header("x-api-key"), "sk-k"); }
      if (c.provider == "fakeprov") { EXPECT_EQ(req.header("authorization"), "Bearer sk-k"); }
      if (c.provider == "ollama") { EXPECT_EQ(req.json["stream"], false); }
    }
    EXPECT_EQ(title_calls, 1u);
  }
}

TEST_F(ChatEndpointTest, NonDefaultTitleStaysAndQuoteOnlyTitleIsIgnored) {
  FakeProvider fake;
  fake.on_request([](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    // Once the spaces and both kinds of quote are stripped nothing is left, and an empty title
    // must not overwrite the provisional one.
    if (is_title_request(r)) return FakeReply::text(" \"'\" ");
    return FakeReply::text("Done.");
  });
  std::string pid = add_provider(fake.base_url(), "k");
  std::string kept = make_session("My own title");
  ASSERT_EQ(post("/api/chat", Json{{"session_id", kept}, {"content", "x"}, {"provider_id", pid}}).status, 200);
  // An empty title counts as a default one, just like "New Session", so this session does ask the
  // model for a title.
  std::string fresh = make_session("");
  ASSERT_EQ(post("/api/chat", Json{{"session_id", fresh}, {"content", "provisional text"}, {"provider_id", pid}}).status,
            200);
  ASSERT_TRUE(api::wait_background_idle(std::chrono::seconds(10)));
  EXPECT_EQ(app_->sessions.with([&](Store& s) { return s.get_session(kept)->title; }), "My own title");
  EXPECT_EQ(app_->sessions.with([&](Store& s) { return s.get_session(fresh)->title; }), "provisional text");
  size_t title_calls = 0;
  for (const auto& req : fake.requests()) title_calls += is_title_request(req);
  // One call for two sessions: the one with its own title does not ask at all, rather than asking
  // and discarding the answer.
  EXPECT_EQ(title_calls, 1u);
  settle();
}

TEST_F(ChatEndpointTest, MessageWithoutSessionOpensOne) {
  FakeProvider fake;
  fake.on_request([](const testing_support::RecordedRequest&) -> std::optional<FakeReply> { return FakeReply::text("Done."); });
  add_provider(fake.base_url(), "k");
  // An existing session with a default title, there to show that a message without a session id
  // does not fall into it.
  std::string sid = make_session("New Session");
  const std::string folder = dir().string();
  auto r = post("/api/chat", Json{{"content", "fresh"}, {"workspace_id", "w1"}, {"directory", folder}});
  ASSERT_EQ(r.status, 200);
  const std::string new_sid = r.json["session_id"];
  EXPECT_NE(new_sid, sid);
  auto session = app_->sessions.with([&](Store& s) { return s.get_session(new_sid); });
  ASSERT_TRUE(session);
  EXPECT_EQ(session->workspace_id, "w1");
  EXPECT_EQ(session->directory, folder);
  // The file is looked up without waiting, so the new session must be on disk by the time the
  // endpoint has answered.
  EXPECT_TRUE(std::filesystem::exists(app_->data_dir() / "activity" / "sessions" / (new_sid + ".json")));
  settle();
}

TEST_F(ChatEndpointTest, DiscoveryFailureCompletesTheReplyWithItsError) {
  FakeProvider fake;
  // The message names no model either, so the turn has to discover one and fails before any model
  // call of its own.
  std::string pid = add_provider(fake.base_url(), "k", "");  // a provider without models
  std::string sid = make_session("t");
  auto rx = app_->bus().subscribe(sid);
  auto r = post("/api/chat", Json{{"session_id", sid}, {"content", "x"}, {"provider_id", pid}});
  // The failure does not show in the status: the message was accepted, and the error arrives as
  // the content of the reply.
  ASSERT_EQ(r.status, 200);
  auto events = collect(rx, "session.idle");
  // The sequence is complete. "session.updated" is absent because "t" is not a default title, and
  // the reply is still completed and the session made idle, so a client is not left waiting.
  EXPECT_EQ(types(events), (std::vector<std::string>{"message.created", "session.working", "message.created",
                                                     "message.part", "message.updated", "message.completed",
                                                     "session.idle"}));
  // The same error text must appear in the live part, the update and the completion. This update
  // carries `content` at its top level, while the completion nests it under `message`.
  const std::string content = events[4].properties["content"];
  EXPECT_TRUE(content.starts_with("Error: ")) << content;
  EXPECT_EQ(events[3].properties["part"]["text"], content);
  EXPECT_EQ(events[5].properties["message"]["content"], content);
  EXPECT_EQ(app_->sessions.with([&](Store& s) { return s.get_session(sid)->state; }), "idle");
  EXPECT_EQ(api::current_generation(st_, sid), std::nullopt);  // no turn was registered
  settle();
}

// A run that fails after it stored part of its reply keeps that part next to the error.
TEST_F(ChatEndpointTest, FailedTurnKeepsTheStoredPartsOfItsReply) {
  FakeProvider fake;
  // The first step lists a folder (a tool call the run stores); the second step's reply
  // breaks off with an error that is not worth retrying.
  auto steps = std::make_shared<std::atomic<int>>(0);
  // The counter is shared and atomic because the handler is copied and runs on the fake's side.
  // Unstreamed calls return before it is touched; otherwise a side call could use up the first
  // step's reply.
  fake.on_request([steps](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    if (!r.stream) return FakeReply::text("Goal.");
    if ((*steps)++ == 0)
      return FakeReply::text("Looking into the folder first.")
          .with_tool_call({"call_1", "list_directory", R"({"path":"."})"});
    return FakeReply::text("Half").stream_error(
        Json{{"type", "invalid_request_error"}, {"code", "invalid_request_error"}, {"message", "refused midway"}}, 1);
  });
  std::string pid = add_provider(fake.base_url(), "k");
  std::string sid = make_session("t");
  auto rx = app_->bus().subscribe(sid);
  ASSERT_EQ(post("/api/chat", Json{{"session_id", sid}, {"content", "go"}, {"provider_id", pid}, {"model_id", "m1"}}).status,
            200);
  auto events = collect(rx, "session.idle", std::chrono::seconds(20));
  settle();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, "session.idle");
  std::string reply_id;
  // The reply's id is taken from its completion event, so the test also depends on a failed turn
  // still completing its reply.
  for (const auto& e : events)
    if (e.type == "message.completed") reply_id = e.properties["message_id"];
  auto reply = app_->sessions.with([&](Store& s) { return s.get_message(sid, reply_id); });
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->content.starts_with("Error: ")) << reply->content;
  ASSERT_FALSE(reply->parts.empty());
  const Json& last = reply->parts.back();
  EXPECT_TRUE(last["type"] == "error" || last["type"] == "text") << last.dump();
  // Everything the first step stored is still there, before the error part.
  EXPECT_GE(reply->parts.size(), 2u) << Json(reply->parts).dump();
  bool kept = false;
  // Stops one short of the end, so the last part cannot count as the evidence. Either the step's
  // text or its tool name will do, whichever part it was stored in.
  for (size_t i = 0; i + 1 < reply->parts.size(); ++i)
    if (reply->parts[i].dump().find("Looking into the folder") != std::string::npos ||
        reply->parts[i].dump().find("list_directory") != std::string::npos)
      kept = true;
  EXPECT_TRUE(kept) << Json(reply->parts).dump();
}

TEST_F(ChatEndpointTest, AbortEndsTheRunningTurnWithAnInterruption) {
  FakeProvider fake;
  fake.on_request([](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    if (!r.stream) return FakeReply::text("Goal.");
    // About eighteen seconds of reply, so the turn is still running when the abort arrives even
    // on a busy machine; the abort ends it long before that.
    std::string slow;
    for (int i = 0; i < 20; ++i) slow += "Working on it slowly, step by step. ";
    // 20 sentences of 36 characters make 720, sent 3 at a time: 240 pieces at 80 ms each, about 19
    // seconds.
    return FakeReply::text(slow).split(3).pace(std::chrono::milliseconds(80));
  });
  std::string pid = add_provider(fake.base_url(), "k");
  std::string sid = make_session("t");
  auto rx = app_->bus().subscribe(sid);
  ASSERT_EQ(post("/api/chat", Json{{"session_id", sid}, {"content", "go"}, {"provider_id", pid}, {"model_id", "m1"}}).status,
            200);
  // Waits for the first piece of the reply, so the abort meets a turn that is really streaming.
  // The events are dropped, and the next collect() goes on from this point.
  collect(rx, "message.part");
  ASSERT_EQ(post("/api/sessions/" + sid + "/abort", Json::object()).status, 200);
  auto events = collect(rx, "session.idle", std::chrono::seconds(20));
  settle();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, "session.idle");
  std::string reply_id;
  for (const auto& e : events)
    if (e.type == "message.completed") reply_id = e.properties["message_id"];
  auto reply = app_->sessions.with([&](Store& s) { return s.get_message(sid, reply_id); });
  ASSERT_TRUE(reply);
  // An abort is not a failure: the content must not be replaced by an error text, and the stop is
  // recorded as a part of type "interrupted", exactly once.
  EXPECT_FALSE(reply->content.starts_with("Error: ")) << reply->content;
  size_t interruptions = 0;
  for (const auto& p : reply->parts) interruptions += p.value("type", "") == "interrupted";
  EXPECT_EQ(interruptions, 1u) << Json(reply->parts).dump();
  EXPECT_FALSE(reply->completed_at.empty());
  // The flags are shared with the server's threads, hence the lock. The turn's entry must be gone
  // once it has ended, or a later turn of the session could find an old abort.
  std::lock_guard g(st_.aborts->mu);
  EXPECT_EQ(st_.aborts->flags.count(sid), 0u);
}

TEST_F(ChatEndpointTest, ZaderurudJobSessionTakesTheTextAsANote) {
  std::string sid = make_session("office");
  // Ties the session to a job by hand; no job is running, so nothing else reads the notes or
  // changes the state during the test.
  app_->secretary_job_sessions.with([&](auto& m) { m[sid] = "job-7"; });
  auto rx = app_->bus().subscribe(sid);
  auto r = post("/api/chat", Json{{"session_id", sid}, {"content", "also check the inbox"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json.size(), 2u);
  auto events = collect(rx, "session.working");
  EXPECT_EQ(types(events), (std::vector<std::string>{"message.created", "session.working"}));
  // The text is filed under the job's id, not the session's, and draining hands over what is
  // waiting: exactly this one note.
  EXPECT_EQ(app_->drain_pipeline_notes("job-7"), (std::vector<std::string>{"also check the inbox"}));
  EXPECT_EQ(app_->sessions.with([&](Store& s) { return s.get_messages(sid).size(); }), 1u);
  // The session stays "working" because no turn was started that could set it idle. With no queued
  // send and no registered generation, the note is the only way the text reaches the job.
  EXPECT_EQ(app_->sessions.with([&](Store& s) { return s.get_session(sid)->state; }), "working");
  EXPECT_FALSE(app_->sessions.with([&](Store& s) { return s.has_queued(sid); }));
  EXPECT_EQ(api::current_generation(st_, sid), std::nullopt);
}

}  // namespace
