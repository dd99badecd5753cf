/*
 * Checks the session store against its folder: what loading accepts, repairs or sets aside, what
 * each change writes, and what a second store reads back. The tests prepare files by hand or
 * through a store, act on them, and then look at both the store's answers and the files. An inode
 * taken before a call tells whether the file was replaced, which separates a save without visible
 * change from no save. Several tests reopen the folder to show what was kept on disk and what
 * lived in memory alone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "sessions_fixture.hpp"
#include "stores/json_files.hpp"

using namespace sessions_test;
using testing_support::read_file;
using testing_support::write_file;

TEST_F(SessionStoreTest, EmptyOrMissingFolderCreatesItAndWritesNothing) {
  // Guards the premise: the fixture must not have made the folder, or the next check would prove
  // nothing.
  ASSERT_FALSE(fs::exists(sdir()));
  SessionStore store = open();
  EXPECT_TRUE(fs::is_directory(sdir()));
  EXPECT_TRUE(store.list_sessions("").empty());
  EXPECT_TRUE(folder_names().empty());
}

TEST_F(SessionStoreTest, DefaultFolderIsUnderHome) {
  const char* old = std::getenv("HOME");
  // The value is copied because the pointer from getenv may no longer be valid after setenv.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("HOME", dir().c_str(), 1);
  SessionStore store(std::nullopt, test_prices);
  EXPECT_EQ(store.dir(), dir() / ".tolvane" / "sessions");
  EXPECT_TRUE(fs::is_directory(dir() / ".tolvane" / "sessions"));
  // HOME belongs to the whole process, so it is put back for later tests. The checks above are
  // EXPECTs, which do not return early and skip this.
  if (saved) ::setenv("HOME", saved->c_str(), 1);
  else ::unsetenv("HOME");
}

TEST_F(SessionStoreTest, LoadsOnlyJsonFilesUnderTheirFileName) {
  write_session_file("a", session_json("inner-id"));
  write_session_file("b", session_json("b"));
  // The extension is compared with its case, so b.JSON is not loaded although its content is a
  // valid session.
  fs::rename(sdir() / "b.json", sdir() / "b.JSON");
  // A complete session under another extension is ignored as well, so the name decides and not the
  // content.
  write_file(sdir() / "c.tmp", R"({"session":)" + session_json("c") + "}");
  write_file(sdir() / "notes.txt", "x");
  SessionStore store = open();
  auto all = store.list_sessions("");
  ASSERT_EQ(all.size(), 1u);
  auto a = store.get_session("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, "inner-id");  // the record keeps its own id; the store keys it by file name
  EXPECT_FALSE(store.get_session("b"));
  EXPECT_FALSE(store.get_session("c"));
}

TEST_F(SessionStoreTest, PartsOfAFileLoadIndependently) {
  // A null session does not stop the to-dos of the same file from loading, and the file does not
  // count as damaged.
  write_session_file("n", "null", "[]", R"([{"content":"one"},{"content":"two","status":"completed"}])");
  // A message list that does not read is dropped; the session and to-dos still load.
  write_session_file("m", session_json("m"), R"([{"id":"x"}])", R"([{"content":"kept"}])");
  SessionStore store = open();
  EXPECT_FALSE(store.get_session("n"));
  auto todos = store.get_todos("n");
  ASSERT_EQ(todos.size(), 2u);
  EXPECT_EQ(todos[1].status, "completed");
  EXPECT_FALSE(stores::is_noted_damaged(sdir() / "n.json"));  // null is the store's own form
  EXPECT_TRUE(store.get_session("m"));
  EXPECT_TRUE(store.get_messages("m").empty());
  EXPECT_EQ(store.get_todos("m").size(), 1u);
}

TEST_F(SessionStoreTest, WorkingSessionsBecomeIdleAndAreRewritten) {
  // The fraction makes the stamp easy to tell from a new one: resetting the state must keep the
  // time of last use.
  const std::string stamp = "2026-02-03T04:05:06.789+00:00";
  write_session_file("w", session_json("w", stamp, R"(,"state":"working")"));
  write_session_file("q", session_json("q"), "[" + message_json("m1", "q", R"(,"queued":true)") + "]");
  // Taken before the store opens, so that a rewrite during loading would show.
  ino_t q_before = inode("q.json");
  SessionStore store = open();
  EXPECT_EQ(store.get_session("w")->state, "idle");
  EXPECT_EQ(store.get_session("w")->updated_at, stamp);
  Json w = file_json("w.json");
  EXPECT_EQ(w["session"]["state"], "idle");
  EXPECT_EQ(w["session"]["updated_at"], stamp);
  // The stale queue mark is cleared in memory only; the file keeps it until the next save.
  EXPECT_FALSE(store.get_message("q", "m1")->queued);
  EXPECT_EQ(inode("q.json"), q_before);
  EXPECT_EQ(file_json("q.json")["messages"][0]["queued"], true);
  // An update without fields still saves the session, which is how the cleared mark reaches the
  // file.
  store.update_session("q", {});
  EXPECT_EQ(file_json("q.json")["messages"][0]["queued"], false);
}

TEST_F(SessionStoreTest, CostsAreRecomputedOnceAndSecondStartWritesNothing) {
  // One million input tokens at 3 per million make m1 cost 3.0 instead of 0; with the 0.25 kept
  // for m2 the session comes to 3.25.
  write_session_file("priced", session_json("priced"),
                     "[" + message_json("m1", "priced", R"(,"model_id":"in3","tokens":{"input":1000000},"cost":0)") +
                         "," + message_json("m2", "priced", R"(,"cost":0.25)") + "]");
  // Nothing in this session needs recomputing; it is here to show that one changed cost rewrites
  // the other files too.
  write_session_file("other", session_json("other"));
  std::string other_before = read_file(sdir() / "other.json");
  {
    SessionStore store = open();
    EXPECT_DOUBLE_EQ(store.get_message("priced", "m1")->cost, 3.0);
    EXPECT_DOUBLE_EQ(store.get_message("priced", "m2")->cost, 0.25);  // no model: cost kept
    EXPECT_DOUBLE_EQ(store.get_session("priced")->cost, 3.25);
  }
  Json priced = file_json("priced.json");
  EXPECT_DOUBLE_EQ(priced["session"]["cost"].get<double>(), 3.25);
  EXPECT_DOUBLE_EQ(priced["messages"][0]["cost"].get<double>(), 3.0);
  // Every session file is rewritten when any cost changed.
  EXPECT_NE(read_file(sdir() / "other.json"), other_before);
  // The file was written with four fields; a save writes the full record, defaults included.
  EXPECT_EQ(file_json("other.json")["session"].size(), 14u);

  // The costs now on disk are the recomputed ones, so a second start finds no difference and must
  // leave both files in place.
  ino_t p = inode("priced.json"), o = inode("other.json");
  { SessionStore again = open(); }
  EXPECT_EQ(inode("priced.json"), p);
  EXPECT_EQ(inode("other.json"), o);
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"other.json", "priced.json"}));
}

TEST(MessageCost, FormulaAndUncachedFloor) {
  using stores::sessions::message_cost;
  const ModelPrices full{3, 15, 0.3, 3.75};
  struct Case {
    models::MessageTokens t;
    double expected;
  };
  // The token fields are input, output, reasoning, cache read and cache write. In the fifth case
  // 1000000 - 400000 - 100000 leaves 500000 uncached tokens for 1.5, the reads add 0.12 and the
  // writes 0.375. When the cached counts exceed the input, the uncached part is 0, not negative.
  const Case cases[] = {
      {{1000000, 0, 0, 0, 0}, 3.0},
      {{0, 1000000, 0, 0, 0}, 15.0},
      {{0, 0, 1000000, 0, 0}, 0.0},                  // reasoning is part of output: not priced twice
      {{0, 1000000, 400000, 0, 0}, 15.0},            // output that includes its reasoning tokens
      {{1000000, 0, 0, 400000, 100000}, 1.5 + 0.12 + 0.375},
      {{100, 0, 0, 1000000, 0}, 0.3},                // cache reads beyond the input: no negative input
      {{100, 0, 0, 50, 1000000}, 3.75 + 0.000015},   // cache writes beyond the rest: uncached 0
      {{0, 0, 0, 0, 0}, 0.0},
  };
  // The sums are doubles, so they are compared within a tolerance far below the smallest expected
  // amount, 0.000015.
  for (const auto& c : cases) EXPECT_NEAR(message_cost(c.t, full), c.expected, 1e-12);
}

TEST_F(SessionStoreTest, ListingOrderWorkspaceFilterAndSubagents) {
  // The three times differ by fractions of a second: none, .5 and .25. The listing is newest
  // first, so it has to tell these apart.
  write_session_file("old", session_json("old", "2026-01-01T00:00:00+00:00", R"(,"workspace_id":"w1")"));
  write_session_file("new", session_json("new", "2026-01-01T00:00:00.5+00:00", R"(,"workspace_id":"w1")"));
  write_session_file("mid", session_json("mid", "2026-01-01T00:00:00.25+00:00", R"(,"workspace_id":"w2")"));
  // The newest of the four, but the "subagent:" in its record id keeps it out of the lists, even
  // for its own workspace.
  write_session_file("sub", session_json("subagent:abc", "2026-06-01T00:00:00+00:00", R"(,"workspace_id":"w1")"));
  SessionStore store = open();
  auto ids = [](const std::vector<models::Session>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.id);
    return out;
  };
  EXPECT_EQ(ids(store.list_sessions("")), (std::vector<std::string>{"new", "mid", "old"}));
  EXPECT_EQ(ids(store.list_sessions("w1")), (std::vector<std::string>{"new", "old"}));
  EXPECT_TRUE(store.list_sessions("none").empty());
  EXPECT_TRUE(store.get_session("sub"));  // still reachable by id
}

TEST_F(SessionStoreTest, CreateAddAndSaveWritesTheFileForm) {
  SessionStore store = open();
  auto s = store.create_session("Plan", "w1", "/tmp/x");
  EXPECT_EQ(s.id.size(), 12u);
  EXPECT_EQ(s.created_at, s.updated_at);
  EXPECT_EQ(s.state, "idle");
  Json f = file_json(s.id + ".json");
  std::vector<std::string> keys;
  // The members are read in file order, so this checks the order of the keys as well as their
  // names.
  for (const auto& [k, v] : f.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "messages", "todos"}));
  EXPECT_EQ(f["messages"], Json::array());

  auto m = store.add_message(s.id, "user", "hi", {Json{{"type", "text"}, {"text", "hi"}}});
  EXPECT_EQ(m.agent, "user");
  // Without an explicit agent, a user message gets "user" and an assistant message stays empty.
  auto a = store.add_message(s.id, "assistant", "", {});
  EXPECT_EQ(a.agent, "");
  auto got = store.get_session(s.id);
  EXPECT_EQ(got->message_count, 2u);
  // Not strictly greater, because both calls may fall within the same clock step.
  EXPECT_GE(got->updated_at, s.updated_at);
  f = file_json(s.id + ".json");
  EXPECT_EQ(f["session"]["message_count"], 2);
  ASSERT_EQ(f["messages"].size(), 2u);
  EXPECT_EQ(f["messages"][0]["parts"][0]["text"], "hi");
  // Pretty-printed with two spaces, no trailing newline.
  std::string text = read_file(sdir() / (s.id + ".json"));
  EXPECT_EQ(text.substr(0, 16), "{\n  \"session\": {");
  EXPECT_EQ(text.back(), '}');
}

TEST_F(SessionStoreTest, MessageForUnknownSessionStaysInMemoryOnly) {
  SessionStore store = open();
  // The message is kept and can be read back by id, but without a session record there is nothing
  // to save yet.
  auto m = store.add_message("ghost", "user", "boo", {});
  EXPECT_EQ(store.get_messages("ghost").size(), 1u);
  EXPECT_EQ(store.get_message("ghost", m.id)->content, "boo");
  EXPECT_TRUE(folder_names().empty());
  // A to-do update saves even without a session record: "session" is then null.
  store.update_todos("ghost", {{"t", "pending", "low"}});
  Json f = file_json("ghost.json");
  EXPECT_TRUE(f["session"].is_null());
  // The message that had stayed in memory is written along with the to-dos.
  EXPECT_EQ(f["messages"].size(), 1u);
  EXPECT_EQ(f["todos"][0]["priority"], "low");
}

TEST_F(SessionStoreTest, UpdateSessionTable) {
  SessionStore store = open();
  auto s = store.create_session("t", "", "");
  struct Case {
    const char* name;
    Json value;
    std::function<bool(const models::Session&)> holds;
  };
  // The rows run in order on one session, so a row with a refused value expects what an earlier
  // row set: title 5 leaves "New", and cost "1" leaves 0.5. A negative cost is taken, while a
  // negative or fractional message_count is not. The id and created_at cannot be changed.
  const Case cases[] = {
      {"title", "New", [](auto& x) { return x.title == "New"; }},
      {"title", 5, [](auto& x) { return x.title == "New"; }},
      {"state", "working", [](auto& x) { return x.state == "working"; }},
      {"peer_title", nullptr, [](auto& x) { return x.peer_title.empty(); }},
      {"workspace_id", "w9", [](auto& x) { return x.workspace_id == "w9"; }},
      {"cost", 2, [](auto& x) { return x.cost == 2.0; }},
      {"cost", -1, [](auto& x) { return x.cost == -1.0; }},
      {"cost", 0.5, [](auto& x) { return x.cost == 0.5; }},
      {"cost", "1", [](auto& x) { return x.cost == 0.5; }},
      {"message_count", 7, [](auto& x) { return x.message_count == 7; }},
      {"message_count", -1, [](auto& x) { return x.message_count == 7; }},
      {"message_count", 2.5, [](auto& x) { return x.message_count == 7; }},
      {"id", "other", [&](auto& x) { return x.id == s.id; }},
      {"created_at", "x", [&](auto& x) { return x.created_at == s.created_at; }},
  };
  for (const auto& c : cases) {
    // The inode and the stamp are taken afresh for each row, since every update replaces the file.
    ino_t before = inode(s.id + ".json");
    std::string stamp = store.get_session(s.id)->updated_at;
    store.update_session(s.id, {{c.name, c.value}});
    auto got = store.get_session(s.id);
    EXPECT_TRUE(c.holds(*got)) << c.name << " = " << c.value.dump();
    EXPECT_GE(got->updated_at, stamp) << c.name;  // renewed even when nothing applied
    EXPECT_NE(inode(s.id + ".json"), before) << c.name << ": saved every time";
  }
  EXPECT_EQ(file_json(s.id + ".json")["session"]["message_count"], 7);
  // Unknown session: nothing written.
  store.update_session("nope", {{"title", "x"}});
  EXPECT_FALSE(fs::exists(sdir() / "nope.json"));
}

TEST_F(SessionStoreTest, UpdateMessageTable) {
  SessionStore store = open();
  auto s = store.create_session("t", "", "");
  auto m = store.add_message(s.id, "user", "hi", {});
  // The tokens object also holds a key that is not a count, and its input must still be read.
  store.update_message(s.id, m.id, {{"queued", true}, {"tokens", Json{{"input", 10}, {"cache_hit_ratio", 0.5}}},
                                    {"context_limit", 200000}, {"cost", 1}, {"parts", Json::array({Json{{"type", "x"}}})},
                                    {"model_id", "full"}, {"completed_at", "done"}});
  auto got = store.get_message(s.id, m.id);
  EXPECT_TRUE(got->queued);
  EXPECT_EQ(got->tokens.input, 10u);
  EXPECT_EQ(got->context_limit, 200000u);
  EXPECT_EQ(got->cost, 1.0);
  EXPECT_EQ(got->parts.size(), 1u);
  EXPECT_EQ(got->model_id, "full");

  // Kept to show that a message update saves the file without renewing the session's updated_at.
  std::string stamp = store.get_session(s.id)->updated_at;
  ino_t before = inode(s.id + ".json");
  // Wrong types for tokens, context_limit and parts leave the old values, and role and id are not
  // open to updates. The queued flag is the exception, as a string sets it to false.
  store.update_message(s.id, m.id, {{"queued", "true"}, {"tokens", "lots"}, {"context_limit", -3},
                                    {"role", "assistant"}, {"id", "z"}, {"parts", "no"}});
  got = store.get_message(s.id, m.id);
  EXPECT_FALSE(got->queued);  // a non-boolean clears the flag
  EXPECT_EQ(got->tokens.input, 10u);
  EXPECT_EQ(got->context_limit, 200000u);
  EXPECT_EQ(got->role, "user");
  EXPECT_EQ(got->parts.size(), 1u);
  EXPECT_NE(inode(s.id + ".json"), before);  // saved although nothing else changed
  EXPECT_EQ(store.get_session(s.id)->updated_at, stamp);

  before = inode(s.id + ".json");
  // An unknown message id ends the call before any save, unlike a known message with refused
  // values.
  store.update_message(s.id, "missing", {{"content", "x"}});
  EXPECT_EQ(inode(s.id + ".json"), before);
}

TEST_F(SessionStoreTest, TruncateCutsFromTheMessageOn) {
  SessionStore store = open();
  auto s = store.create_session("t", "", "");
  auto m1 = store.add_message(s.id, "user", "1", {});
  auto m2 = store.add_message(s.id, "assistant", "2", {});
  auto m3 = store.add_message(s.id, "user", "3", {});
  ino_t before = inode(s.id + ".json");
  // An unknown message cuts nothing and must not save either.
  EXPECT_TRUE(store.truncate_messages(s.id, "nope").empty());
  EXPECT_EQ(inode(s.id + ".json"), before);
  auto cut = store.truncate_messages(s.id, m2.id);
  ASSERT_EQ(cut.size(), 2u);
  // The cut messages come back in their old order, beginning with the one named in the call.
  EXPECT_EQ(cut[0].id, m2.id);
  EXPECT_EQ(cut[1].id, m3.id);
  EXPECT_EQ(store.get_session(s.id)->message_count, 1u);
  // Cutting from the first message empties the history, and the file must then hold an empty list
  // and a count of 0.
  cut = store.truncate_messages(s.id, m1.id);
  EXPECT_EQ(cut.size(), 1u);
  EXPECT_TRUE(store.get_messages(s.id).empty());
  EXPECT_EQ(file_json(s.id + ".json")["session"]["message_count"], 0);
  EXPECT_EQ(file_json(s.id + ".json")["messages"], Json::array());
}

TEST_F(SessionStoreTest, DeleteClearAllAndRestart) {
  SessionStore store = open();
  auto a = store.create_session("a", "", "");
  auto b = store.create_session("b", "", "");
  store.add_message(b.id, "user", "x", {});
  store.update_todos(b.id, {{"t", "pending", "medium"}});
  store.delete_session(a.id);
  EXPECT_FALSE(fs::exists(sdir() / (a.id + ".json")));
  store.delete_session(a.id);  // file already gone: still fine
  // Empties memory but not the folder: the store opened below finds session b again with its
  // message and to-do.
  store.clear_all();
  EXPECT_TRUE(store.list_sessions("").empty());
  EXPECT_TRUE(store.get_messages(b.id).empty());
  SessionStore again = open();
  // This session was deleted and not just cleared, so its file is gone and it does not come back.
  EXPECT_FALSE(again.get_session(a.id));
  EXPECT_TRUE(again.get_session(b.id));
  EXPECT_EQ(again.get_messages(b.id).size(), 1u);
  EXPECT_EQ(again.get_todos(b.id).size(), 1u);
}

TEST_F(SessionStoreTest, DamagedFilesAreMovedAsideBeforeBeingReplaced) {
  fs::create_directories(sdir());
  // Four kinds of damage follow: a file cut off in mid-word, valid JSON of the wrong type, a title
  // that is a number, and a byte that is not valid UTF-8.
  write_file(sdir() / "bad.json", "{\"session\": {\"id\": \"bad\", tru");
  write_file(sdir() / "session_keys.json", "[\"not an object\"]");
  write_session_file("wrongtype", R"({"id":"w","title":7})");
  write_file(sdir() / "latin.json", "{\"session\": null, \"todos\": [{\"content\": \"caf\xe9\"}]}");
  SessionStore store = open();
  EXPECT_TRUE(store.get_todos("latin").empty());
  // Loading just notes the damage; a file is moved aside when the store first has to write over
  // it.
  EXPECT_TRUE(stores::is_noted_damaged(sdir() / "latin.json"));
  EXPECT_FALSE(store.get_session("bad"));
  // Each of these three calls writes to a damaged file and so has to move the old one aside first.
  store.update_todos("bad", {{"x", "pending", "medium"}});
  store.bind_key("group:g1", "bad");
  store.update_todos("wrongtype", {});
  auto names = folder_names();
  // The part of the name after the prefix varies, so the tests look for the prefix; a count of 1
  // also rules out a second copy.
  auto count_prefix = [&](const std::string& p) {
    return std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(p); });
  };
  EXPECT_EQ(count_prefix("bad.json.corrupt-"), 1);
  EXPECT_EQ(count_prefix("session_keys.json.corrupt-"), 1);
  EXPECT_EQ(count_prefix("wrongtype.json.corrupt-"), 1);
  for (const auto& n : names) {
    if (n.starts_with("bad.json.corrupt-")) {
      // The set-aside copy must hold the damaged bytes unchanged, so that nothing of the user's
      // data is lost.
      EXPECT_EQ(read_file(sdir() / n), "{\"session\": {\"id\": \"bad\", tru");
    }
  }
  EXPECT_EQ(file_json("session_keys.json")["group:g1"], "bad");
  EXPECT_EQ(file_json("bad.json")["todos"].size(), 1u);
}

TEST_F(SessionStoreTest, AFileNestedPastTheJsonLimitIsDamagedNotACrash) {
  fs::create_directories(sdir());
  // 70000 arrays inside each other, closed properly: the text is well formed and depth alone makes
  // it unreadable.
  std::string deep = std::string(70000, '[') + std::string(70000, ']');
  // The session part would load by itself; the nesting sits under a key the store does not use,
  // but the document is still refused as a whole.
  write_file(sdir() / "deep.json", R"({"session":{"id":"deep","title":"t"},"messages":[],"todos":[],"x":)" + deep + "}");
  SessionStore store = open();
  EXPECT_TRUE(stores::is_noted_damaged(sdir() / "deep.json"));
  // Saving over the file must work after that and move the deep one aside like other damage.
  store.update_todos("deep", {{"x", "pending", "medium"}});
  auto names = folder_names();
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.starts_with("deep.json.corrupt-"); }),
            1);
}

TEST_F(SessionStoreTest, IdsThatAreNotPlainFileNamesNeverReachTheDisk) {
  SessionStore store = open();
  auto s = store.create_session("t", "", "");
  // The key file has to exist, since the id "session_keys" would lead to the same file name.
  store.bind_key("group:g", s.id);
  std::string keys_before = read_file(sdir() / "session_keys.json");
  // Both the write and the delete are tried for each id, as either one could touch a file outside
  // the folder or the key file inside it.
  for (std::string id : {"../escape", "a/b", "..", "session_keys"}) {
    store.update_todos(id, {{"x", "pending", "medium"}});
    store.delete_session(id);
  }
  EXPECT_FALSE(fs::exists(sdir().parent_path() / "escape.json"));
  EXPECT_EQ(read_file(sdir() / "session_keys.json"), keys_before);
  // Checks the whole folder, so a file created under a changed form of one of these ids would show
  // as well.
  EXPECT_EQ(folder_names(), (std::vector<std::string>{s.id + ".json", "session_keys.json"}));
}

TEST_F(SessionStoreTest, ThousandMessagesSurviveSaveAndReload) {
  // Built as a file (a thousand single saves would take long), then saved by the store and re-read.
  Json msgs = Json::array();
  double total = 0;
  for (int i = 0; i < 1000; ++i) {
    models::Message m;
    m.id = "m" + std::to_string(i);
    m.session_id = "long";
    m.role = i % 2 ? "assistant" : "user";
    m.content = "message " + std::to_string(i) + " — ünïcödé \"quoted\"\n";
    m.created_at = "2026-01-01T00:00:00+00:00";
    // The length runs from 0 to 49 and starts again, so empty texts are included.
    m.parts = {Json{{"type", "text"}, {"text", std::string(i % 50, 'x')}}};
    if (i % 2) {
      m.model_id = "full";
      // Message 1 has 1 input and 2 output tokens, which costs (3 + 30) / 1000000 = 0.000033. The
      // stored cost comes from the store's own function, so loading finds nothing to correct.
      m.tokens = {static_cast<uint64_t>(i), static_cast<uint64_t>(2 * i), 0, 0, 0};
      m.cost = stores::sessions::message_cost(m.tokens, test_prices(m.model_id));
    }
    // Added up in message order and stored as the session's cost, so that this value needs no
    // correction on loading either.
    total += m.cost;
    msgs.push_back(m.to_json());
  }
  Json session = core::json::parse(session_json("long", "2026-01-01T00:00:00+00:00", R"(,"message_count":1000)")).value();
  session["cost"] = total;
  write_session_file("long", session.dump(), msgs.dump());
  std::vector<models::Message> before;
  {
    SessionStore store = open();
    before = store.get_messages("long");
    ASSERT_EQ(before.size(), 1000u);
    // One small change is enough to make the store write the whole session in its own form.
    store.update_session("long", {{"title", "saved"}});
  }
  std::string saved = read_file(sdir() / "long.json");
  SessionStore again = open();
  auto after = again.get_messages("long");
  ASSERT_EQ(after.size(), 1000u);
  // Compared as serialised text, which covers every field written to the file; ASSERT stops at the
  // first message that differs.
  for (size_t i = 0; i < after.size(); ++i) ASSERT_EQ(after[i].to_json().dump(), before[i].to_json().dump()) << i;
  EXPECT_EQ(after[999].content, "message 999 — ünïcödé \"quoted\"\n");
  EXPECT_EQ(again.get_session("long")->title, "saved");
  EXPECT_EQ(read_file(sdir() / "long.json"), saved);  // nothing to recompute: not rewritten
}

TEST_F(SessionStoreTest, SessionAndKeyFilesHaveTheirExactForm) {
  // Written compactly with an unknown key and the old workspace key; the store's save writes
  // the canonical form.
  write_session_file("f00dfeed0001",
                     session_json("f00dfeed0001", "2026-12-17T19:31:02.250+00:00",
                                  R"(,"message_count":1,"project_id":"ws1","later":true,"cost":0.5)"),
                     "[" + message_json("0a0b0c0d0e0f", "f00dfeed0001",
                                        R"(,"parts":[{"type":"text","text":"hello ✓"}],"cost":0.5,"agent":"user")") +
                         "]");
  SessionStore store = open();
  // The to-do update triggers the save, and it rewrites the session and its message along with the
  // new list.
  store.update_todos("f00dfeed0001", {{"Check the invoice", "in_progress", "high"}, {"Reply", "pending", "medium"}});
  EXPECT_TRUE(testing_support::matches_golden("session_file.json", read_file(sdir() / "f00dfeed0001.json")));
  // Binding writes the key file, the second of the two exact forms.
  store.bind_key("staff:ana", "f00dfeed0001");
  EXPECT_TRUE(testing_support::matches_golden("session_keys.json", read_file(sdir() / "session_keys.json")));
  // A session without a record and without anything else: the empty forms.
  store.update_todos("bare", {});
  EXPECT_EQ(read_file(sdir() / "bare.json"), "{\n  \"session\": null,\n  \"messages\": [],\n  \"todos\": []\n}");
}
