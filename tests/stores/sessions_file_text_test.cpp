// Session files are assembled from cached per-message texts; these tests hold every written
// file to the plain serialisation of the whole document, byte for byte, through a long mix
// of operations on a session with many messages.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "sessions_fixture.hpp"
#include "stores/json_files.hpp"

using namespace sessions_test;
using testing_support::read_file;

namespace {

// The straightforward form: one JSON document of the session, its messages and to-dos,
// pretty-printed as a whole.
std::string plain_serialisation(const SessionStore& store, const std::string& id) {
  Json doc = Json::object();
  auto s = store.get_session(id);
  // An id without a session record gives null here, so stray messages and to-dos can be compared
  // as well.
  doc["session"] = s ? s->to_json() : Json(nullptr);
  Json msgs = Json::array();
  for (const auto& m : store.get_messages(id)) msgs.push_back(m.to_json());
  doc["messages"] = std::move(msgs);
  Json todos = Json::array();
  for (const auto& t : store.get_todos(id)) todos.push_back(t.to_json());
  doc["todos"] = std::move(todos);
  return core::json::dump_pretty(doc);
}

// Texts that stress the serialiser: non-ASCII, escapes, line breaks inside strings, control
// characters and a byte sequence that is not UTF-8.
std::string tricky_text(size_t i) {
  static const char* pieces[] = {"plain", "línea\nnext", "خطا \"quoted\"", "tab\there", "ctl\x01\x1f",
                                 "back\\slash", "bad\xff\xfe utf8", "emoji \xF0\x9F\x98\x80", "", "  {\n  [x]"};
  // The piece repeats every ten values while the number keeps the texts apart: 12 gives the quoted
  // piece followed by " 12", and 8 gives the empty piece followed by " 8".
  return std::string(pieces[i % 10]) + " " + std::to_string(i);
}

// The index decides the shape: 4 gives one text part, 5 gives a text, a tool and an empty array,
// and 10 gives a text and an empty array.
std::vector<Json> parts_for(size_t i) {
  std::vector<Json> parts;
  parts.push_back(Json{{"type", "text"}, {"id", "text-" + std::to_string(i)}, {"text", tricky_text(i)}});
  if (i % 2) {
    parts.push_back(Json{{"type", "tool"},
                         {"id", "tool-" + std::to_string(i)},
                         {"input", Json::object()},
                         {"list", Json::array()},
                         {"state", Json{{"status", "completed"}, {"output", tricky_text(i + 3)}, {"nested", {1, 2.5, nullptr}}}}});
  }
  if (i % 5 == 0) parts.push_back(Json::array());
  return parts;
}

class SessionFileTextTest : public SessionStoreTest {
 protected:
  // Fails with the first differing bytes only: a whole file of a long chat is too big to show.
  void expect_file_matches(const SessionStore& store, const std::string& id, const std::string& after) {
    // A failing ASSERT or FAIL returns from this helper alone, so the long test has to look at
    // HasFailure itself to stop after the first mismatch.
    ASSERT_TRUE(fs::exists(sdir() / (id + ".json"))) << after;
    const std::string got = read_file(sdir() / (id + ".json"));
    const std::string want = plain_serialisation(store, id);
    if (got == want) return;
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    // The check against 60 keeps the unsigned subtraction from wrapping. A difference at byte 100
    // shows bytes 40 to 199 of both texts, and as `at` never passes either size, the start is
    // valid for both substr calls.
    const size_t from = at > 60 ? at - 60 : 0;
    FAIL() << "after " << after << ": file differs at byte " << at << " (sizes " << got.size() << " and "
           << want.size() << ")\nfile:     " << got.substr(from, 160) << "\nexpected: " << want.substr(from, 160);
  }
};

TEST_F(SessionFileTextTest, MixedOperationsOnALongSessionWriteThePlainSerialisation) {
  SessionStore store = open();
  const std::string sid = store.create_session("Long \xff chat", "ws", "/tmp/dir").id;
  expect_file_matches(store, sid, "create");

  // The test's own model of the history: ids in stored order, changed along with each add, cancel
  // and truncate, so that picks hit existing messages and the counts can be compared.
  std::vector<std::string> ids;
  for (size_t i = 0; i < 150; ++i) {
    auto m = store.add_message(sid, i % 2 ? "assistant" : "user", tricky_text(i), parts_for(i));
    ids.push_back(m.id);
  }
  expect_file_matches(store, sid, "adds");

  std::mt19937 rng(1234);
  // Gives 0 to n - 1 and needs a non-zero n, so ids must not run empty.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (size_t round = 0; round < 250; ++round) {
    std::string what;
    switch (pick(9)) {
      case 0:
        what = "add_message";
        ids.push_back(store.add_message(sid, "assistant", tricky_text(round), parts_for(round)).id);
        break;
      case 1: {
        what = "update_message content/parts";
        Json list = Json::array();
        for (auto& p : parts_for(round + 1)) list.push_back(p);
        store.update_message(sid, ids[pick(ids.size())], {{"content", Json(tricky_text(round))}, {"parts", list}});
        break;
      }
      case 2:
        what = "update_message usage";
        store.update_message(sid, ids[pick(ids.size())],
                             {{"tokens", Json{{"input", round * 100}, {"output", round}, {"cache_read", 7}}},
                              {"cost", 0.1 * static_cast<double>(round) + 1e-7},
                              {"model_id", "full"},
                              {"context_limit", 200000},
                              {"completed_at", "2026-12-17T19:30:09.5+00:00"}});
        break;
      case 3:
        what = "update_message rejected values";
        // A number as content and a string as parts have the wrong types; after such an update the
        // file and the store's memory must still agree.
        store.update_message(sid, ids[pick(ids.size())], {{"content", Json(5)}, {"parts", Json("x")}});
        break;
      case 4:
        what = "update_session";
        store.update_session(sid, {{"cost", store.messages_cost(sid)}, {"title", Json(tricky_text(round))}});
        break;
      case 5: {
        what = "update_todos";
        std::vector<models::Todo> todos(pick(3));
        for (size_t k = 0; k < todos.size(); ++k) todos[k].content = tricky_text(round + k);
        store.update_todos(sid, todos);
        break;
      }
      case 6: {
        what = "queue and cancel";
        const std::string& id = ids[pick(ids.size())];
        models::QueuedSend q;
        q.message_id = id;
        store.queue_message(sid, q);
        expect_file_matches(store, sid, "queue_message");
        // About half of the sends stay queued, so later rounds can also update, cancel or cut
        // messages that carry the mark.
        if (pick(2)) {
          store.cancel_queued_message(sid, id);
          std::erase(ids, id);
        }
        break;
      }
      case 7:
        // This limit keeps the session long: from 121 ids the deepest cut still leaves 111. At 120
        // or fewer the round saves instead.
        if (ids.size() > 120) {
          what = "truncate";
          // The index is both the first message cut and the number left: with 150 ids and a pick
          // of 3 it is 146, so four messages go.
          size_t at = ids.size() - 1 - pick(10);
          store.truncate_messages(sid, ids[at]);
          ids.resize(at);
        } else {
          what = "save_session";
          store.save_session(sid);
        }
        break;
      default:
        what = "update_message queued flag";
        store.update_message(sid, ids[pick(ids.size())], {{"queued", Json(pick(2) == 1)}});
        break;
    }
    expect_file_matches(store, sid, what + " in round " + std::to_string(round));
    if (HasFailure()) return;
    // Checked against the test's own list, because the file and the store could agree on a history
    // that is wrong.
    ASSERT_EQ(store.message_count(sid), ids.size());
  }

  // An empty history after cutting everything.
  store.truncate_messages(sid, ids.front());
  expect_file_matches(store, sid, "truncate all");
  EXPECT_EQ(store.message_count(sid), 0u);
}

TEST_F(SessionFileTextTest, LoadingChangesReachTheNextSaveExactly) {
  // A session left working, a queued mark and a stale cost: loading resets the state and
  // recomputes the cost (saving), and clears the mark in memory for the next save.
  write_session_file("s", session_json("s", "2026-01-01T00:00:00+00:00", R"(,"state":"working","cost":9)"),
                     "[" + message_json("m1", "s", R"(,"queued":true)") + "," +
                         message_json("m2", "s", R"(,"model_id":"in3","tokens":{"input":1000000},"cost":1)") + "]",
                     R"([{"content":"todo \u00e9"}])");
  SessionStore store = open();
  // Loading must already have saved, since the file written above was compact and held the working
  // state and the old cost.
  expect_file_matches(store, "s", "load");
  // The price of in3 is 3 per million input tokens, so m2 costs 3.0 instead of the stored 1; m1
  // names no model and adds nothing.
  EXPECT_DOUBLE_EQ(store.messages_cost("s"), 3.0);
  // Only m2 is updated, but the whole file is compared, so the text of m1 must show its cleared
  // mark too.
  store.update_message("s", "m2", {{"content", Json("changed")}});
  expect_file_matches(store, "s", "update after load");
  EXPECT_FALSE(store.get_message("s", "m1")->queued);
}

TEST_F(SessionFileTextTest, MessagesWithoutASessionRecordAndEmptyLists) {
  SessionStore store = open();
  store.add_message("orphan", "user", "kept in memory", {});
  EXPECT_FALSE(fs::exists(sdir() / "orphan.json"));
  // An empty list still causes a write, and the message held in memory for this id goes into the
  // file with it.
  store.update_todos("orphan", {});
  expect_file_matches(store, "orphan", "todos of an id without a session");
  // Pins that neither the message nor the to-do update brought a session record into being.
  EXPECT_NE(read_file(sdir() / "orphan.json").find("\"session\": null"), std::string::npos);

  store.update_todos("bare", {});
  expect_file_matches(store, "bare", "nothing at all");
  // The literal text pins the format without going through dump_pretty.
  EXPECT_EQ(read_file(sdir() / "bare.json"), "{\n  \"session\": null,\n  \"messages\": [],\n  \"todos\": []\n}");
  EXPECT_EQ(store.message_count("bare"), 0u);
  EXPECT_EQ(store.messages_cost("bare"), 0.0);
}

}  // namespace
