/*
 * Checks how session, message, token-count and to-do records turn into JSON and back. Fully filled
 * records from two helpers are dumped and held against golden files, then sent through from_json
 * and to_json again to show that nothing they write is lost. Hand-written JSON goes through a
 * strict parse before it reaches a record's reader, so the tests can pin exact error texts,
 * default values and dropped keys separately from syntax errors.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "models/session.hpp"
#include "test_support.hpp"

using core::json::Json;
using core::json::dump_pretty;
using testing_support::matches_golden;

namespace {

// A syntax error is recorded as a non-fatal failure that shows the text, and a default Json is
// returned, so the caller carries on without touching an empty result.
Json parse(const std::string& text) {
  auto v = core::json::parse_strict(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Json();
}

// Reads `text` as record T and gives "" on success or the error text.
template <class T>
std::string read_error(const std::string& text) {
  // Parsing comes first, so the message returned here is the record reader's own. The empty string
  // stands for success, which lets one table column describe both outcomes.
  auto r = T::from_json(parse(text));
  return r.ok() ? "" : r.error().message;
}

// The values differ from the defaults checked further down, such as "working" against "idle" and 2
// against 0, so a field lost on the way shows up. The title mixes scripts to cover non-ASCII text,
// and updated_at has a fraction of a second where created_at has none.
models::Session full_session() {
  models::Session s;
  s.id = "a1b2c3d4e5f6";
  s.title = "Prüfung der Rechnung · گزارش";
  s.created_at = "2026-12-17T19:30:00+00:00";
  s.updated_at = "2026-12-17T19:31:02.250+00:00";
  s.message_count = 2;
  s.state = "working";
  s.workspace_id = "ws01";
  s.directory = "/home/ana/projects/site";
  s.cost = 0.0375;
  s.agent = "build";
  s.channel = "tg1";
  s.peer = "+989121234567";
  s.peer_title = "Ana";
  s.kind = "memory";
  return s;
}

models::Message full_message() {
  models::Message m;
  m.id = "0f1e2d3c4b5a";
  m.session_id = "a1b2c3d4e5f6";
  m.role = "assistant";
  m.content = "Done: the \"site\" builds.\nسلام";
  m.created_at = "2026-12-17T19:30:05+00:00";
  m.completed_at = "2026-12-17T19:31:02.250+00:00";
  // Parts are kept as raw Json. The second one carries an empty output string and an empty array,
  // which must stay in the written form and not be dropped as unset.
  m.parts = {Json::parse(R"({"type":"text","text":"Done"})"),
             Json::parse(R"({"type":"tool","tool":"shell","state":{"status":"completed","output":""},"extra":[]})")};
  // The counts are given by position, so reordering the fields of the token record would shift
  // them without a compile error; the golden files would then differ.
  m.tokens = {1200, 340, 56, 800, 100};
  m.cost = 0.0375;
  m.provider_id = "anthropic";
  m.model_id = "claude-sonnet-4";
  m.context_limit = 200000;
  m.queued = true;
  m.agent = "build";
  m.mode = "build";
  m.origin_channel = "tg1";
  m.origin_peer = "+989121234567";
  m.origin_peer_title = "Ana";
  return m;
}

}  // namespace

TEST(SessionRecords, GoldenForms) {
  // The dumped text is compared, not the Json value, so key order and number formatting are part
  // of the contract. Adding or moving a field means the golden file must change with it.
  EXPECT_TRUE(matches_golden("session.json", dump_pretty(full_session().to_json())));
  EXPECT_TRUE(matches_golden("message.json", dump_pretty(full_message().to_json())));
  EXPECT_TRUE(matches_golden("message_tokens.json", dump_pretty(full_message().tokens.to_json())));
  models::Todo t{"Write the report", "in_progress", "high"};
  EXPECT_TRUE(matches_golden("todo.json", dump_pretty(t.to_json())));
  // A message with nothing set: empty texts, [] for parts, zero counts.
  models::Message empty;
  EXPECT_TRUE(matches_golden("message_empty.json", dump_pretty(empty.to_json())));
}

TEST(SessionRecords, WrittenFormReadsBackUnchanged) {
  // The Json is handed straight to the reader without passing through text, so this covers the
  // record code alone. The ASSERT must come before the result is dereferenced.
  auto s = models::Session::from_json(full_session().to_json());
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(dump_pretty(s->to_json()), dump_pretty(full_session().to_json()));
  auto m = models::Message::from_json(full_message().to_json());
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(dump_pretty(m->to_json()), dump_pretty(full_message().to_json()));
  // The copy is deep: changing a part of the copy leaves the original alone.
  models::Message copy = *m;
  copy.parts[0]["text"] = "changed";
  EXPECT_EQ(m->parts[0]["text"], "Done");
}

TEST(SessionRecords, ReaderErrors) {
  // Both bases are written without braces so that a case can append keys before closing the
  // object: "{" + base + R"(,"cost":3})" gives the four session keys plus cost. Appending a key
  // already in the base is how the repeated title case is made.
  const std::string base = R"("id":"s","title":"t","created_at":"c","updated_at":"u")";
  const std::string msg = R"("id":"m","session_id":"s","role":"user","content":"hi","created_at":"c")";
  // The reader runs while the table is being built, so err already holds the outcome when the loop
  // compares it.
  struct Case {
    const char* what;
    std::string err;
    std::string expected;  // "" = reads
  };
  const Case cases[] = {
      {"empty session", read_error<models::Session>("{}"), "missing field `id`"},
      {"session without updated_at", read_error<models::Session>(R"({"id":"s","title":"t","created_at":"c"})"),
       "missing field `updated_at`"},
      {"minimal session", read_error<models::Session>("{" + base + "}"), ""},
      {"project_id alias", read_error<models::Session>("{" + base + R"(,"project_id":"w"})"), ""},
      {"alias and key together",
       read_error<models::Session>("{" + base + R"(,"project_id":"w","workspace_id":"x"})"),
       "duplicate field `workspace_id`"},
      {"repeated title", read_error<models::Session>("{" + base + R"(,"title":"again"})"), "duplicate field `title`"},
      {"null text", read_error<models::Session>("{" + base + R"(,"workspace_id":null})"),
       "invalid type: null, expected a string"},
      {"fractional count", read_error<models::Session>("{" + base + R"(,"message_count":2.5})"),
       "invalid type: floating point `2.5`, expected u64"},
      {"negative count", read_error<models::Session>("{" + base + R"(,"message_count":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {"integer cost", read_error<models::Session>("{" + base + R"(,"cost":3})"), ""},
      {"unknown keys", read_error<models::Session>("{" + base + R"(,"later":{"x":[1]},"other":null})"), ""},
      {"not an object", read_error<models::Session>("[]"), "invalid type: sequence, expected struct Session"},
      {"minimal message", read_error<models::Message>("{" + msg + "}"), ""},
      {"message without content",
       read_error<models::Message>(R"({"id":"m","session_id":"s","role":"user","created_at":"c"})"),
       "missing field `content`"},
      {"negative token count", read_error<models::Message>("{" + msg + R"(,"tokens":{"input":-5}})"),
       "invalid value: integer `-5`, expected u64"},
      {"parts not a list", read_error<models::Message>("{" + msg + R"(,"parts":{}})"),
       "invalid type: map, expected a sequence"},
      {"queued as text", read_error<models::Message>("{" + msg + R"(,"queued":"true"})"),
       "invalid type: string \"true\", expected a boolean"},
      {"todo with content only", read_error<models::Todo>(R"({"content":"x"})"), ""},
      {"todo without content", read_error<models::Todo>(R"({"status":"pending"})"), "missing field `content`"},
  };
  // EXPECT keeps the loop going after a mismatch, and the label tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(c.err, c.expected) << c.what;
}

TEST(SessionRecords, DefaultsAliasAndDroppedKeys) {
  // One input covers three rules: project_id fills workspace_id, the integer cost 3 reads as 3.0,
  // and the unknown key later is accepted but not kept.
  auto s = models::Session::from_json(
      parse(R"({"id":"s","title":"t","created_at":"c","updated_at":"u","project_id":"w","cost":3,"later":1})"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->message_count, 0u);
  EXPECT_EQ(s->state, "idle");
  EXPECT_EQ(s->workspace_id, "w");
  EXPECT_EQ(s->cost, 3.0);
  EXPECT_EQ(s->agent, "");
  Json back = s->to_json();
  // This has to be fatal: the loop below indexes the 14-entry order array once per key, and a
  // larger object would run past its end.
  ASSERT_EQ(back.size(), 14u);
  EXPECT_FALSE(back.contains("project_id"));
  EXPECT_FALSE(back.contains("later"));
  EXPECT_EQ(back["workspace_id"], "w");
  const char* order[] = {"id", "title", "created_at", "updated_at", "message_count", "state", "workspace_id",
                         "directory", "cost", "agent", "channel", "peer", "peer_title", "kind"};
  size_t i = 0;
  // Iteration follows the order in which the object is written, so this pins the key order as well
  // as the names.
  for (const auto& [k, v] : back.items()) EXPECT_EQ(k, order[i++]);

  auto m = models::Message::from_json(parse(
      R"({"id":"m","session_id":"s","role":"user","content":"","created_at":"c","tokens":{"input":5,"cache_hit_ratio":0.5}})"));
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->parts.empty());
  EXPECT_EQ(m->tokens.input, 5u);
  // The counts are unsigned, so a sum of zero shows in one line that the four counts left out of
  // the input defaulted to zero.
  EXPECT_EQ(m->tokens.output + m->tokens.reasoning + m->tokens.cache_read + m->tokens.cache_write, 0u);
  EXPECT_FALSE(m->queued);
  EXPECT_EQ(m->cost, 0.0);
  EXPECT_EQ(m->context_limit, 0u);
  // Dropping unknown keys also applies inside the nested tokens object, not just at the top level.
  EXPECT_FALSE(m->to_json()["tokens"].contains("cache_hit_ratio"));

  auto t = models::Todo::from_json(parse(R"({"content":"x"})"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->status, "pending");
  EXPECT_EQ(t->priority, "medium");
}

TEST(SessionRecords, CountsBuiltInCodeReadLikeParsedOnes) {
  // Json built from a signed integer is stored signed; a non-negative one is still a count.
  auto t = models::MessageTokens::from_json(Json{{"input", 10}, {"output", int64_t{0}}});
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t->input, 10u);
  // Accepting signed storage must not let negatives through: -1 gives the same error text as a
  // negative count parsed from JSON text.
  auto bad = models::MessageTokens::from_json(Json{{"input", -1}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "invalid value: integer `-1`, expected u64");
}
