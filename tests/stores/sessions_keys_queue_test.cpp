/*
 * Exercises how the store finds a session by key, by channel and by the identity of a peer, and
 * how it orders the sends waiting in a session. Keys are checked through the returned session and
 * through session_keys.json, which outlives a store, while the send queue lives in memory and is
 * gone after a reopen. Many steps build on the bindings or the queue left by the step before, so
 * their order matters. Comparing inodes shows that a call with nothing to store did not rewrite a
 * file.
 */
#include <gtest/gtest.h>

#include "sessions_fixture.hpp"

using namespace sessions_test;
using testing_support::read_file;

namespace {
// The text is derived from the id, so a popped send can be checked to have kept its other fields
// too.
models::QueuedSend send(const std::string& id) {
  models::QueuedSend q;
  q.message_id = id;
  q.text = "text of " + id;
  return q;
}
}  // namespace

TEST_F(SessionStoreTest, GetOrCreateWithoutKeyOrWithPlainKeyAlwaysCreates) {
  SessionStore store = open();
  // The second value of the pair tells whether the session was created by this call.
  auto [a, ca] = store.get_or_create_session(std::nullopt, "w", "/d");
  auto [b, cb] = store.get_or_create_session(std::nullopt, "w", "/d");
  EXPECT_TRUE(ca && cb);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.title, "New Session");
  EXPECT_EQ(a.workspace_id, "w");
  EXPECT_EQ(a.directory, "/d");
  // A key of no known form is neither used as the session's id nor remembered, so the same key
  // gives two different sessions.
  auto [c, cc] = store.get_or_create_session("abc", "", "");
  auto [d, cd] = store.get_or_create_session("abc", "", "");
  EXPECT_TRUE(cc && cd);
  EXPECT_NE(c.id, "abc");
  EXPECT_NE(c.id, d.id);
  EXPECT_EQ(c.title, "New Session");
  EXPECT_FALSE(fs::exists(sdir() / "session_keys.json"));  // nothing bound
  // A key that is a session id finds that session.
  auto [e, ce] = store.get_or_create_session(a.id, "", "");
  EXPECT_FALSE(ce);
  EXPECT_EQ(e.id, a.id);
}

TEST_F(SessionStoreTest, KeyedSessionsTitlesChannelsAndBindings) {
  SessionStore store = open();
  struct Case {
    std::string key, title, channel, peer;
  };
  // The part after the second colon is the channel and the whole rest is the peer, so
  // "p:with:colons" stays in one piece. A channel without a peer is not split at all: the key
  // itself becomes the title and both fields stay empty.
  const Case cases[] = {
      {"staff:ana", "Desk: ana", "", ""},
      {"staff:ana:tg1:p1", "Desk: ana \u00b7 tg1 \u00b7 p1", "tg1", "p1"},
      {"staff:ana:tg1:p:with:colons", "Desk: ana \u00b7 tg1 \u00b7 p:with:colons", "tg1", "p:with:colons"},
      {"staff:ana:tg1", "staff:ana:tg1", "", ""},
      {"staff:", "Desk: ", "", ""},
      {"group:g1", "group:g1", "", ""},
  };
  // Each key is asked for twice: the first call creates and binds, the second must find the same
  // session through the binding.
  for (const auto& c : cases) {
    auto [s, created] = store.get_or_create_session(c.key, "", "");
    EXPECT_TRUE(created) << c.key;
    EXPECT_EQ(s.title, c.title) << c.key;
    EXPECT_EQ(s.channel, c.channel) << c.key;
    EXPECT_EQ(s.peer, c.peer) << c.key;
    EXPECT_EQ(store.get_session(s.id)->channel, c.channel);
    Json f = file_json(s.id + ".json");
    EXPECT_EQ(f["session"]["peer"], c.peer) << c.key;
    EXPECT_EQ(file_json("session_keys.json")[c.key], s.id) << c.key;
    auto [again, created2] = store.get_or_create_session(c.key, "", "");
    EXPECT_FALSE(created2) << c.key;
    EXPECT_EQ(again.id, s.id) << c.key;
  }
  // Bindings survive a restart.
  SessionStore reopened = open();
  // This store has read the binding from disk, so it finds the session instead of creating one.
  auto [s, created] = reopened.get_or_create_session("group:g1", "", "");
  EXPECT_FALSE(created);
  EXPECT_EQ(s.title, "group:g1");
}

TEST_F(SessionStoreTest, StaleBindingIsReplacedButBindKeyNeverReplaces) {
  SessionStore store = open();
  auto [first, c1] = store.get_or_create_session("staff:bo", "", "");
  store.delete_session(first.id);
  EXPECT_EQ(file_json("session_keys.json")["staff:bo"], first.id);  // delete keeps bindings
  // The bound session is gone, yet bind_key leaves the entry alone; replacing a dead binding is up
  // to get_or_create_session below.
  store.bind_key("staff:bo", "someone-else");
  EXPECT_EQ(file_json("session_keys.json")["staff:bo"], first.id);
  auto [second, c2] = store.get_or_create_session("staff:bo", "", "");
  EXPECT_TRUE(c2);
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(file_json("session_keys.json")["staff:bo"], second.id);
  // A key that is not bound yet is added, and one session may have several keys.
  store.bind_key("group:new", second.id);
  EXPECT_EQ(file_json("session_keys.json")["group:new"], second.id);
}

TEST_F(SessionStoreTest, DeleteByChannelRemovesSessionsAndTheirBindings) {
  SessionStore store = open();
  auto [a, ca] = store.get_or_create_session("staff:ana:tg1:p1", "", "");
  auto [b, cb] = store.get_or_create_session("staff:ana:tg1:p2", "", "");
  auto [c, cc] = store.get_or_create_session("staff:ana:tg2:p1", "", "");
  auto ids = store.delete_by_channel("tg1");
  // Both lists are sorted because the order of the returned ids is not part of what is checked.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{a.id, b.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  EXPECT_FALSE(fs::exists(sdir() / (a.id + ".json")));
  EXPECT_TRUE(store.get_session(c.id));
  Json keys = file_json("session_keys.json");
  // The bindings of p1 and p2 on tg1 went with their sessions; the same peer name on tg2 is
  // untouched.
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys["staff:ana:tg2:p1"], c.id);
  // A channel without sessions must not cause a write, so the key file keeps its inode.
  ino_t before = inode("session_keys.json");
  EXPECT_TRUE(store.delete_by_channel("none").empty());
  EXPECT_EQ(inode("session_keys.json"), before);
}

TEST_F(SessionStoreTest, SendQueueOrderAndCancellation) {
  SessionStore store = open();
  auto s = store.create_session("t", "", "");
  auto ma = store.add_message(s.id, "user", "A", {});
  auto mb = store.add_message(s.id, "user", "B", {});
  auto mc = store.add_message(s.id, "user", "C", {});
  for (const auto& m : {ma, mb, mc}) store.queue_message(s.id, send(m.id));
  EXPECT_TRUE(store.get_message(s.id, mb.id)->queued);
  EXPECT_EQ(file_json(s.id + ".json")["messages"][1]["queued"], true);

  EXPECT_TRUE(store.promote_queued(s.id, mc.id));  // C, A, B
  EXPECT_TRUE(store.promote_queued(s.id, mc.id));  // already first
  // An unknown message and an unknown session both give false and leave the order as it was, as
  // the pops below show.
  EXPECT_FALSE(store.promote_queued(s.id, "nope"));
  EXPECT_FALSE(store.promote_queued("other", mc.id));
  EXPECT_EQ(store.pop_queued(s.id)->message_id, mc.id);
  EXPECT_EQ(store.pop_queued(s.id)->message_id, ma.id);
  auto last = store.pop_queued(s.id);
  EXPECT_EQ(last->message_id, mb.id);
  EXPECT_EQ(last->text, "text of " + mb.id);  // moved whole
  EXPECT_FALSE(store.pop_queued(s.id));
  EXPECT_TRUE(store.get_message(s.id, mb.id)->queued);  // popping changes no flag

  for (const auto& m : {ma, mb, mc}) store.queue_message(s.id, send(m.id));
  // Moves B to the front and returns the ids of the other sends in queue order. Those stay queued:
  // after B is popped and A cancelled, C is still next.
  EXPECT_EQ(store.force_push_queued(s.id, mb.id), (std::vector<std::string>{ma.id, mc.id}));
  EXPECT_TRUE(store.force_push_queued(s.id, "nope").empty());
  EXPECT_EQ(store.pop_queued(s.id)->message_id, mb.id);

  // Cancelling a queued message drops the send and the stored message.
  EXPECT_TRUE(store.cancel_queued_message(s.id, ma.id));
  EXPECT_FALSE(store.get_message(s.id, ma.id));
  EXPECT_EQ(store.get_session(s.id)->message_count, 2u);
  EXPECT_EQ(file_json(s.id + ".json")["messages"].size(), 2u);
  EXPECT_EQ(store.pop_queued(s.id)->message_id, mc.id);
  // An ordinary message is removed too; an unknown id is false.
  EXPECT_TRUE(store.cancel_queued_message(s.id, mb.id));
  EXPECT_EQ(store.get_messages(s.id).size(), 1u);
  EXPECT_FALSE(store.cancel_queued_message(s.id, "neither"));
  // A send whose message is not stored: removed from the queue, nothing saved.
  store.queue_message(s.id, send("loose"));
  // The session file has nothing to change when the cancelled send has no stored message, so its
  // inode must stay.
  ino_t before = inode(s.id + ".json");
  EXPECT_TRUE(store.cancel_queued_message(s.id, "loose"));
  EXPECT_EQ(inode(s.id + ".json"), before);
  EXPECT_FALSE(store.pop_queued(s.id));
}

TEST_F(SessionStoreTest, QueuesAreEmptyAfterRestart) {
  {
    // The inner scope destroys the first store before the second one reads the folder.
    SessionStore store = open();
    auto s = store.create_session("t", "", "");
    auto m = store.add_message(s.id, "user", "A", {});
    store.queue_message(s.id, send(m.id));
  }
  SessionStore again = open();
  auto s = again.list_sessions("").at(0);
  EXPECT_FALSE(again.pop_queued(s.id));
  // The flag was saved as true with the message; loading clears it because no send is left to
  // match it.
  EXPECT_FALSE(again.get_messages(s.id).at(0).queued);
}

TEST(NormalizeMobile, CanonicalForms) {
  using stores::sessions::normalize_mobile;
  // Separators are dropped and foreign digits converted first. Ten digits such as 9121234567 get
  // +98 in front, a leading 0 is replaced by it, and other numbers just get a plus, as 12345
  // becomes +12345. Input without digits gives an empty string.
  EXPECT_EQ(normalize_mobile(""), "");
  EXPECT_EQ(normalize_mobile("no digits"), "");
  EXPECT_EQ(normalize_mobile("912 123 4567"), "+989121234567");
  EXPECT_EQ(normalize_mobile("0912-123-4567"), "+989121234567");
  EXPECT_EQ(normalize_mobile("+98 912 123 4567"), "+989121234567");
  EXPECT_EQ(normalize_mobile("۰۹۱۲۱۲۳۴۵۶۷"), "+989121234567");  // Persian digits
  EXPECT_EQ(normalize_mobile("٠٩١٢١٢٣٤٥٦٧"), "+989121234567");  // Arabic-Indic digits
  EXPECT_EQ(normalize_mobile("+1 (555) 010-9999"), "+15550109999");
  EXPECT_EQ(normalize_mobile("12345"), "+12345");
}

TEST_F(SessionStoreTest, FindDeskByIdentity) {
  // This peer and the next one are written differently but both normalise to +989121234567, so the
  // later updated_at has to decide between them.
  write_session_file("phone_old", session_json("phone_old", "2026-01-01T00:00:00+00:00",
                                               R"(,"channel":"wa","peer":"+98 912 123 4567","peer_title":"Ana")"));
  write_session_file("phone_new", session_json("phone_new", "2026-01-02T00:00:00+00:00",
                                               R"(,"channel":"wa","peer":"09121234567","peer_title":"Ana B")"));
  write_session_file("named", session_json("named", "2026-01-03T00:00:00+00:00",
                                           R"(,"channel":"wa","peer":"bob","peer_title":"Bobby")"));
  write_session_file("short", session_json("short", "2026-01-04T00:00:00+00:00",
                                           R"(,"channel":"wa","peer":"1234","peer_title":"@carol")"));
  // The same number with a later time on another channel: it must not win a search on "wa".
  write_session_file("other_channel", session_json("other_channel", "2026-02-01T00:00:00+00:00",
                                                   R"(,"channel":"tg","peer":"09121234567")"));
  // Newer than "named" and with the same peer, but its id starts with "subagent:", so a search for
  // "bob" must pass it over.
  write_session_file("subagent", session_json("subagent:x", "2026-03-01T00:00:00+00:00",
                                              R"(,"channel":"wa","peer":"bob")"));
  write_session_file("no_peer", session_json("no_peer", "2026-03-01T00:00:00+00:00",
                                             R"(,"channel":"wa","peer_title":"Dora")"));
  SessionStore store = open();
  using O = std::optional<std::string>;
  struct Case {
    const char* peer;
    const char* title;
    O expected;
  };
  // Peer and title are tried in several ways, trimmed first: a title of two spaces counts as empty
  // and finds nothing, while the number with spaces around it still matches.
  const Case cases[] = {
      {"", "  ", std::nullopt},
      {"  9121234567 ", "", O("phone_new")},   // two matches: the later one wins
      {"+989121234567", "", O("phone_new")},
      {"bob", "", O("named")},
      {"", "Bobby", O("named")},                // stored peer title
      {"", "bob", O("named")},                  // stored peer equals the title
      {"", "0912 123 4567", O("phone_new")},    // normalised peer equals normalised title
      {"Bobby", "", O("named")},                // peer compared with stored titles
      {"@carol", "", std::nullopt},             // "@" peers never compared with titles
      {"Dora", "", std::nullopt},               // sessions without a peer are no candidates
      {"1234", "", O("short")},
      {"5555", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(store.find_desk_by_identity("wa", c.peer, c.title), c.expected) << c.peer << "|" << c.title;
  EXPECT_EQ(store.find_desk_by_identity("tg", "9121234567", ""), O("other_channel"));
}
