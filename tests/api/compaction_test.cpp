// The compaction transcript, and compaction against the loopback fake model provider.
#include "api/sessions/compact_transcript.hpp"
#include "api/sessions/compaction.hpp"
#include "fake_provider.hpp"
#include "session_fixture.hpp"

namespace session_tests {
namespace {

using testing_support::FakeProvider;
using testing_support::FakeReply;

// Builds a message in memory, without a store. The role is taken as given, which lets the table
// below pass "User" and show that roles are matched by exact case.
models::Message msg(std::string role, std::string content, std::vector<Json> parts = {}) {
  models::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.parts = std::move(parts);
  return m;
}

// Each row pairs a list of messages with the exact transcript. User text keeps its outer spaces ("
// hi " stays), assistant text is trimmed (" done " becomes "done"), and a message that yields no
// line leaves no entry and no separator.
TEST(CompactTranscript, Entries) {
  // The lengths sit on the limits: 2000 characters of output pass unchanged and 2001 are cut to
  // 2000 plus the marker, while 501 characters of code are cut to 500.
  const std::string out2000(2000, 'o'), out2001(2001, 'o'), code501(501, 'c');
  struct Case {
    const char* name;
    std::vector<models::Message> messages;
    std::string want;
  } cases[] = {
      {"empty", {}, ""},
      {"system and tool only", {msg("system", "s"), msg("tool", "t"), msg("User", "u")}, ""},
      {"empty user", {msg("user", "")}, "[User]: "},
      {"attachments",
       {msg("user", " hi ", {Json{{"type", "file"}}, Json{{"type", "text"}}, Json{{"type", "image"}},
                             Json{{"type", "file"}, {"name", "a.pdf"}}})},
       "[User]:  hi \n[Attached file: file]\n[Attached image]\n[Attached file: a.pdf]"},
      {"blank assistant", {msg("assistant", "  ", {Json{{"type", "text"}, {"text", " \n"}}})}, ""},
      {"unknown parts fall back to content", {msg("assistant", " done ", {Json{{"type", "reasoning"}}})},
       "[Assistant]: done"},
      {"tool_result without code, blank output",
       {msg("assistant", "", {Json{{"type", "tool_result"}, {"output", " out "}},
                              Json{{"type", "tool_result"}, {"output", "  "}}})},
       "[Tool result]:  out "},
      {"output at the limit", {msg("assistant", "", {Json{{"type", "tool_result"}, {"output", out2000}}})},
       "[Tool result]: " + out2000},
      {"output over the limit", {msg("assistant", "", {Json{{"type", "tool_result"}, {"output", out2001}}})},
       "[Tool result]: " + out2000 + "\n[truncated]"},
      {"code cut",
       {msg("assistant", "", {Json{{"type", "tool_result"}, {"code", code501}, {"output", 5}}})},
       "[Assistant tool call]: " + code501.substr(0, 500) + "\n[truncated]"},
      {"tool without input", {msg("assistant", "", {Json{{"type", "tool"}, {"name", "ls"}}})},
       "[Assistant tool call]: ls()"},
      {"tool with input and output",
       {msg("assistant", "", {Json{{"type", "tool"}, {"input", "a\"b"}, {"output", "r"}},
                              Json{{"type", "text"}, {"text", " t "}}})},
       "[Assistant tool call]: tool(\"a\\\"b\")\n[Tool result]: r\n[Assistant]: t"},
      {"two messages", {msg("user", "q"), msg("assistant", "a")}, "[User]: q\n\n[Assistant]: a"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::sessions::compact_transcript(c.messages), c.want) << c.name;
}

// The budget is filled from the newest message backwards, and an entry goes in whole or not at
// all.
TEST(CompactTranscript, BudgetKeepsTheNewestWholeEntries) {
  // Three entries of 80,008 characters: two fit (160,018 with the separator), the third not.
  const std::string big(80'000, 'x');
  // The labels "old", "mid" and "new" tell the otherwise equal texts apart, so the result shows
  // which entry was dropped and that the kept ones stay in time order.
  std::vector<models::Message> ms = {msg("user", "old" + big), msg("user", "mid" + big), msg("user", "new" + big)};
  std::string t = api::sessions::compact_transcript(ms);
  EXPECT_EQ(t, "[User]: mid" + big + "\n\n[User]: new" + big);
  // A single newest entry beyond the budget is kept whole; an older one is dropped.
  const std::string huge(300'000, 'y');
  // With 300,000 characters the newest message alone is over the budget. It is still used, since
  // the transcript would otherwise be empty, but nothing older is added.
  t = api::sessions::compact_transcript({msg("user", "a"), msg("user", huge)});
  EXPECT_EQ(t, "[User]: " + huge);
  // Characters, not bytes, count: 199,990 two-byte characters still leave room for "[User]: a".
  std::string wide;
  // The letter is two bytes in UTF-8, so the text has 199,980 characters in 399,960 bytes. With
  // its 8-character label, the separator of 2 and the older entry of 9, the transcript comes to
  // 199,999 characters.
  for (int i = 0; i < 199'980; ++i) wide += "\u00e9";
  t = api::sessions::compact_transcript({msg("user", "a"), msg("user", wide)});
  // Searching backwards from position 0 can match only at the start, so this is a prefix check
  // that avoids printing the huge text on failure.
  EXPECT_EQ(t.rfind("[User]: a\n\n", 0), 0u);
}

// Fixture for compaction through the HTTP interface: one session per test, and a fake provider
// that is registered in the store by add_provider and then answers the summary request.
class CompactionTest : public SessionApiTest {
 protected:
  void SetUp() override {
    SessionApiTest::SetUp();
    sid_ = make_session();
  }
  // The models are added in the order given. An empty key or an empty list is allowed and serves
  // the error cases.
  std::string add_provider(const std::string& key, const std::vector<std::string>& models) {
    return app_->providers.with([&](stores::providers::ProviderStore& s) {
      auto p = s.create_provider("fake", fake_.base_url(), key);
      for (const auto& m : models) (void)s.add_model(p.id, m, m);
      return p.id;
    });
  }
  // Stores a reply and then records which provider and model wrote it, since compaction looks
  // there for the model to use. Empty strings stand for a reply with nothing recorded.
  std::string assistant(const std::string& content, const std::string& provider, const std::string& model) {
    std::string id = add_message(sid_, "assistant", content, {Json{{"type", "text"}, {"text", content}}});
    app_->sessions.with([&](stores::sessions::SessionStore& s) {
      s.update_message(sid_, id, {{"provider_id", Json(provider)}, {"model_id", Json(model)}});
    });
    return id;
  }
  // Without an argument the request has no body at all, which must work as well as a JSON body
  // with chosen ids.
  JsonReply compact(const std::optional<Json>& body = std::nullopt) {
    if (!body) return call("POST", "/api/sessions/" + sid_ + "/compact", std::nullopt);
    return post("/api/sessions/" + sid_ + "/compact", *body);
  }
  // The whole summary request is in its first message. at() throws if fewer requests arrived, so a
  // missing call fails the test.
  std::string prompt(size_t i) { return fake_.requests().at(i).json["messages"][0]["content"]; }

  FakeProvider fake_;
  std::string sid_;
};

TEST_F(CompactionTest, SummarisesTheOlderTurnsAndRefinesTheSummary) {
  // The reply below names "m2", the second model, so a choice of simply the first one in the list
  // would be noticed.
  const std::string pid = add_provider("k", {"m1", "m2"});
  add_message(sid_, "user", "build the parser");
  assistant("parser built", pid, "m2");
  const std::string cut = add_message(sid_, "user", "now the tests");
  // The latest reply has no model recorded, so the search must go back to the older reply to find
  // "m2". This message is also the one that receives the summary.
  const std::string target = assistant("tests written", "", "");
  add_message(sid_, "user", "queued later");
  app_->sessions.with([&](stores::sessions::SessionStore& s) {
    // Marks the last message as still waiting. It must not count as the newest turn; otherwise the
    // cut would fall on it instead of on "now the tests".
    s.update_message(sid_, s.get_messages(sid_).back().id, {{"queued", Json(true)}});
  });

  auto events = open_events("/api/sessions/" + sid_ + "/events");
  auto global = open_events("/api/events");
  // The first frame of each stream is a heartbeat. Reading it now proves that both streams are
  // open before the compaction publishes anything.
  ASSERT_EQ(events->next(), "event: __heartbeat\n\n");
  ASSERT_EQ(global->next(), "event: __heartbeat\n\n");

  fake_.push(FakeReply::text("  ## Objective\n- parser é  "));
  auto r = compact();
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer is trimmed before it is counted: 12 characters for the heading, 1 line break and 10
  // for "- parser é" make 23.
  EXPECT_EQ(r.body, "{\"ok\":true,\"message_id\":\"" + target + "\",\"summary_chars\":23}");  // 24 bytes

  // The request: the remembered model, 4,096 tokens, the transcript before the cut, then
  // the instruction for a new summary.
  auto req = fake_.requests().at(0);
  EXPECT_EQ(req.json["model"], "m2");
  EXPECT_EQ(req.header("authorization"), "Bearer k");
  EXPECT_EQ(prompt(0).rfind("[User]: build the parser\n\n[Assistant]: parser built\n\nYou are an anchored context", 0), 0u);
  EXPECT_NE(prompt(0).find("Create a new anchored summary"), std::string::npos);
  // The turn from the cut onwards stays in the chat as it is, so it must not be summarised too.
  EXPECT_EQ(prompt(0).find("now the tests"), std::string::npos);

  // Index 3 is the latest reply, after two user messages and one older reply. The summary is added
  // behind its text part.
  auto parts = get("/api/sessions/" + sid_).json["messages"][3]["parts"];
  ASSERT_EQ(parts.size(), 2u);
  Json part = parts[1];
  std::vector<std::string> keys;
  for (auto it = part.begin(); it != part.end(); ++it) keys.push_back(it.key());
  // The keys are compared in the order in which they are sent.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "id", "auto", "summary", "tail_start_id", "agent"}));
  EXPECT_EQ(part["id"].get<std::string>().rfind("compaction-c", 0), 0u);
  // The prefix "compaction-c" takes 12 of the 24 characters, which leaves 12 for the rest of the
  // id.
  EXPECT_EQ(part["id"].get<std::string>().size(), 24u);
  EXPECT_EQ(part["auto"], false);
  EXPECT_EQ(part["summary"], "## Objective\n- parser é");
  EXPECT_EQ(part["tail_start_id"], cut);
  EXPECT_EQ(part["agent"], "main");

  // The session's stream gets the new part first and the notice of the compaction after it. The
  // global stream's next frame is already the notice.
  EXPECT_NE(events->next()->find("event: message.part"), std::string::npos);
  auto compacted = events->next();
  EXPECT_EQ(compacted->substr(0, compacted->find('\n')),
            "data: {\"id\":\"" + sid_ + "\",\"message_id\":\"" + target + "\",\"auto\":false}");
  EXPECT_NE(global->next()->find("event: session.compacted"), std::string::npos);

  // A second compaction, asked for another model, updates the previous summary.
  fake_.push(FakeReply::text("updated"));
  // An empty provider_id counts as not given, so the provider is still found while the requested
  // model replaces the remembered one.
  r = compact(Json{{"model_id", "m1"}, {"provider_id", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(fake_.requests().at(1).json["model"], "m1");
  EXPECT_NE(prompt(1).find("<previous-summary>\n## Objective\n- parser é\n</previous-summary>"), std::string::npos);
  parts = get("/api/sessions/" + sid_).json["messages"][3]["parts"];
  // The new summary is appended and the earlier one stays, so the part with index 2 is the current
  // one.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2]["summary"], "updated");
}

TEST_F(CompactionTest, ErrorsAndTheirExactTexts) {
  // Compares the whole JSON body, so an extra field next to "error" fails as well.
  auto expect_error = [&](const JsonReply& r, long status, const std::string& text) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.json, Json({{"error", text}})) << r.body;
  };
  expect_error(call("POST", "/api/sessions/nope/compact", std::nullopt), 404, "Session not found");
  expect_error(compact(), 400, "Nothing to compact yet");
  add_message(sid_, "user", "only user");
  expect_error(compact(), 400, "Nothing to compact yet");
  assistant("answer", "", "");  // cut at the first message: nothing before it
  expect_error(compact(), 400, "Nothing to compact yet");
  add_message(sid_, "user", "second");
  // Now there is an answered turn before the newest user message, so the check for content passes
  // and the missing provider is reported. The content is thus checked before the provider.
  expect_error(compact(), 400, "No provider configured to run the compaction");

  const std::string empty_provider = add_provider("", {});
  expect_error(compact(Json{{"provider_id", empty_provider}}), 400, "No model available to run the compaction");

  const std::string pid = add_provider("key", {"m"});
  // A reply of nothing but white space gives no summary and is reported with the same text as a
  // time-out.
  fake_.push(FakeReply::text(" \n "));
  expect_error(compact(), 502, "Compaction timed out");
  // An HTTP error from the provider becomes a 502 whose text keeps the provider's own message,
  // here "boom", behind a fixed prefix.
  fake_.push(FakeReply::http_error(500, R"({"error":{"message":"boom"}})"));
  auto failed = compact(Json{{"provider_id", pid}});
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.json["error"].get<std::string>().rfind("Compaction failed: ", 0), 0u) << failed.body;
  EXPECT_NE(failed.body.find("boom"), std::string::npos);

  // The state is changed last because a working session is refused, which would hide the errors
  // tested above.
  app_->sessions.with([&](stores::sessions::SessionStore& s) { s.update_session(sid_, {{"state", Json("working")}}); });
  expect_error(compact(), 409, "Session is busy \u2014 wait for the run to finish");
  // Failures stored nothing.
  const JsonReply session = get("/api/sessions/" + sid_);
  // Goes through the parts of each message, since a failed compaction must not leave a summary
  // anywhere in the session.
  for (const auto& m : session.json["messages"]) {
    for (const auto& p : m["parts"]) EXPECT_NE(p["type"], "compaction");
  }
  // A body that is not JSON is refused before the operation.
  EXPECT_EQ(call("POST", "/api/sessions/" + sid_ + "/compact", Json("{"), "application/json").status, 400);
}

}  // namespace
}  // namespace session_tests
