/*
 * Tests how text found on a messenger page becomes inbound messages. Raw drain output is first
 * reduced to fragments; recognize_pass then looks for a live pairing code, asks a classifier about
 * the fragments and reads the chat list. What it publishes is held back by a record of text hashes
 * and by the last text known for each chat, both of which live on between passes. The helper
 * functions are tested alone first, then whole passes through a harness with fake input and
 * output, and finally the classifier with a scripted model reply.
 */
#include "secretary/watch/recognize.hpp"

#include <gtest/gtest.h>

#include "secretary/pairing.hpp"

namespace {

using core::json::Json;
using secretary::daemon::PassContext;
using secretary::daemon::PassFlags;
using secretary::daemon::PassIo;
using secretary::drive::DiffFragment;
using secretary::drive::InterpretedEvent;

// The code must come from one run of exactly six digits or from two runs that join to six. Other
// numbers may stand beside it, but the shown texts with three or more six-digit candidates match
// nothing, even when the right code is among them.
TEST(PairingCode, CarriedCodesAndRefusedLists) {
  using secretary::pairing::text_carries_code;
  struct Case {
    const char* text;
    bool carries;
  } cases[] = {
      {"code:123456!", true},
      {"\u06f1\u06f2\u06f3\u06f4\u06f5\u06f6", true},  // Persian digits
      {"\u0661\u0662\u0663-\u0664\u0665\u0666", true},  // Arabic-Indic, split in two runs
      {"123 456", true},
      {"12 34 56", false},        // three runs are never joined
      {"1234567", false},         // a longer run
      {"123456 123456", true},    // the code twice
      {"call 09121234567, code 123456", true},
      {"123456 654321", true},    // two candidates still pair
      // A stranger's list of numbers (the code among them) pairs nobody.
      {"100000 100001 123456 100003", false},
      {"111111\n222222\n123456", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text_carries_code(c.text, "123456"), c.carries) << c.text;
  // An empty code matches no text, so an app without a pairing code cannot be paired by accident.
  EXPECT_FALSE(text_carries_code("123456", ""));
}

TEST(Recognition, HashesAndIdentities) {
  EXPECT_EQ(secretary::daemon::text_hash(""), 0);
  // The hash starts at 0 and computes hash * 31 + byte for each byte: "a" gives 97, then "b" gives
  // 97 * 31 + 98 = 3105.
  EXPECT_EQ(secretary::daemon::text_hash("ab"), 97 * 31 + 98);
  // Long texts wrap and may turn negative; the hash stays deterministic.
  EXPECT_EQ(secretary::daemon::text_hash(std::string(40, 'z')), secretary::daemon::text_hash(std::string(40, 'z')));
  // The trimmed sender id becomes the primary identity. The peer and a uid hashed from the name
  // follow as alternatives, in that order.
  auto [p1, a1] = secretary::daemon::sender_identities(" u1 ", "peer", "Ali");
  EXPECT_EQ(p1, "u1");
  ASSERT_EQ(a1.size(), 2u);
  EXPECT_EQ(a1[0], "peer");
  EXPECT_EQ(a1[1][0], 'c');  // the name's hash uid
  // Blank inputs give no alternatives at all, not empty strings, which would make two unknown
  // senders look alike.
  auto [p2, a2] = secretary::daemon::sender_identities("", "", "");
  EXPECT_EQ(p2, "");
  EXPECT_TRUE(a2.empty());
}

TEST(Recognition, DedupRecordKeepsTheNewest400) {
  std::vector<int64_t> seen;
  // 401 values, 0 to 400, are one more than the limit. The oldest stand at the front, so only 0 is
  // dropped and 1 to 400 stay.
  for (int64_t i = 0; i < 401; ++i) seen.push_back(i);
  secretary::daemon::keep_newest(seen, 400);
  ASSERT_EQ(seen.size(), 400u);
  EXPECT_EQ(seen.front(), 1);
  EXPECT_EQ(seen.back(), 400);
  std::vector<int64_t> few = {5, 6};
  secretary::daemon::keep_newest(few, 400);
  EXPECT_EQ(few, (std::vector<int64_t>{5, 6}));
}

TEST(Recognition, KnownLastContainmentRatio) {
  secretary::daemon::LastTexts last = {{"c1", {"hello there friend", "10:00"}}};
  // "hello there" (11) inside "hello there friend" (18): 0.61 is enough.
  EXPECT_TRUE(secretary::daemon::matches_known_last("hello there", last));
  // "hello" (5) of 18 is too short a part.
  EXPECT_FALSE(secretary::daemon::matches_known_last("hello", last));
  // "hi" does not occur in the stored text at all, so here the ratio plays no part.
  EXPECT_FALSE(secretary::daemon::matches_known_last("hi", last));
  EXPECT_FALSE(secretary::daemon::matches_known_last("hello there", {}));
}

TEST(Recognition, LivePairingCodeEndsAtItsExpiry) {
  secretary::webapp::WebApp a;
  a.pairing_code = "123456";
  a.pairing_expires = 1000;
  EXPECT_EQ(secretary::daemon::live_pairing_code(a, 999), "123456");
  EXPECT_FALSE(secretary::daemon::live_pairing_code(a, 1000));  // now = expiry: not live
  a.pairing_code.clear();
  // Time 1 is well before the expiry of 1000, so the empty code alone decides the result.
  EXPECT_FALSE(secretary::daemon::live_pairing_code(a, 1));
  EXPECT_FALSE(secretary::daemon::live_pairing_code(std::nullopt, 1));
}

// Wraps the items in a drain result with two entries that must be tolerated: one without "x", and
// one whose "x" holds a number and a string where objects are expected.
Json drain(std::vector<Json> items) {
  return Json::array({Json{{"x", Json(items)}}, Json{{"y", 1}}, Json{{"x", Json::array({1, "s"})}}});
}

// Four items go in and one comes out. The first is flagged as own, the second has the sender id
// "me", and the fourth repeats the rendering of the third. The self id is passed with blanks
// around it, so it has to be trimmed before the comparison.
TEST(Recognition, OwnAndSelfFragmentsNeverReachTheModel) {
  Json d = drain({Json{{"d", "mine"}, {"o", true}, {"i", "u9"}},
                  Json{{"d", "from myself elsewhere"}, {"i", "me"}},
                  Json{{"d", "hello boss here"}, {"i", "u1"}, {"r", "Boss: hello boss here"}},
                  Json{{"d", "hello boss here"}, {"i", "u1"}, {"r", "Boss: hello boss here"}}});
  auto f = secretary::daemon::fragments_from_drain(core::Result<Json>(d), " me ");
  ASSERT_EQ(f.size(), 1u);  // own, self and the repeated rendering dropped
  EXPECT_EQ(f[0].text, "hello boss here");
  // A failed drain and a result that is not an array both count as "nothing new": the caller gets
  // an empty list and no error.
  EXPECT_TRUE(secretary::daemon::fragments_from_drain(core::fail("drain failed"), "").empty());
  EXPECT_TRUE(secretary::daemon::fragments_from_drain(core::Result<Json>(Json::object()), "").empty());
}

// Runs recognize_pass against fakes and collects what it publishes. The callbacks capture this, so
// a Harness must stay where it was built; copying or moving it would leave them pointing at the
// old object.
struct Harness {
  PassContext ctx;
  PassIo io;
  // Kept across calls to run, which is what lets a second run behave as the next pass of the same
  // watcher.
  secretary::manager::DaemonSeen seen;
  std::vector<connectors::InboundMessage> published;
  int classifier_calls = 0;
  // Left empty, it stands for a classifier that worked but recognised no message, which is
  // different from a failed call.
  std::optional<InterpretedEvent> verdict;
  // Left empty, it means that the pass got no chat list to read.
  std::optional<core::Result<Json>> inbox;

  Harness() {
    ctx.app_id = "bale";
    ctx.channel_id = "secretary-bale";
    ctx.workspace = "builtin-secretary";
    io.classify = [this](const std::vector<DiffFragment>&) -> core::Result<std::optional<InterpretedEvent>> {
      ++classifier_calls;
      return verdict;
    };
    io.read_inbox = [this]() { return inbox; };
    io.publish = [this](connectors::InboundMessage m) { published.push_back(std::move(m)); };
  }
  // Starts with new flags each time, so a test sees only what this pass set, while seen carries
  // over.
  PassFlags run(const std::vector<DiffFragment>& f) {
    PassFlags flags;
    secretary::daemon::recognize_pass(f, ctx, io, seen, flags);
    return flags;
  }
};

DiffFragment fragment(std::string text, std::string id = "u1") {
  DiffFragment f;
  f.text = std::move(text);
  f.sender_id = std::move(id);
  return f;
}

TEST(Recognition, ClassifiedMessageOnceAndNeverInAFreshPass) {
  Harness h;
  h.verdict = InterpretedEvent{"u1", "please send the report", "Boss", true};
  h.ctx.fresh = true;
  auto flags = h.run({fragment("please send the report")});
  EXPECT_TRUE(h.published.empty()) << "a fresh pass publishes nothing";
  EXPECT_FALSE(flags.dirty);
  // The text must not be recorded either: had the fresh pass stored its hash, the next pass would
  // take the message for an old one and drop it.
  EXPECT_TRUE(h.seen.seen.empty());

  h.ctx.fresh = false;
  flags = h.run({fragment("please send the report")});
  ASSERT_EQ(h.published.size(), 1u);
  const auto& m = h.published[0];
  // The id is built from the app and the text's hash, without a time or counter, so the same text
  // gives the same id again.
  EXPECT_EQ(m.message_id, "webapp:bale:llm:" + std::to_string(secretary::daemon::text_hash("please send the report")));
  EXPECT_EQ(m.peer, "u1");
  EXPECT_EQ(m.peer_title, "Boss");
  EXPECT_EQ(m.peer_uid, "u1");
  EXPECT_EQ(m.channel_id, "secretary-bale");
  EXPECT_EQ(m.workspace, "builtin-secretary");
  EXPECT_TRUE(flags.dirty && flags.recognised);

  // The same text again: recognised, not published, not dirty.
  flags = h.run({fragment("please send the report")});
  EXPECT_EQ(h.published.size(), 1u);
  EXPECT_TRUE(flags.recognised);
  EXPECT_FALSE(flags.dirty);
  // The count is three because the fresh pass and the repeated text each cost a call too;
  // duplicates are sorted out only after the classifier has answered.
  EXPECT_EQ(h.classifier_calls, 3);
  // No fragments: no model call.
  h.run({});
  EXPECT_EQ(h.classifier_calls, 3);
}

TEST(Recognition, ClassifiedTextMatchingAChatListTextIsNotPublished) {
  Harness h;
  // The classified text has 21 characters and the known one 30, and it is contained in full: 21 /
  // 30 = 0.7, more than the 0.61 shown to be enough above.
  h.seen.last["c1"] = {"see you at the office tomorrow", "9:00"};
  h.verdict = InterpretedEvent{"u1", "see you at the office", "", true};
  h.run({fragment("see you at the office")});
  EXPECT_TRUE(h.published.empty());
}

TEST(Recognition, PairingMessageOncePerCode) {
  Harness h;
  h.ctx.live_code = "482913";
  // Without a classifier the pass must still work, so what gets published here comes from the
  // pairing check alone.
  h.io.classify = nullptr;
  // The two runs "482" and "913" join to the live code. The published text is the bare code, not
  // the sentence around it.
  DiffFragment f = fragment("my code 482 913", "owner-id");
  h.run({f});
  ASSERT_EQ(h.published.size(), 1u);
  EXPECT_EQ(h.published[0].text, "482913");
  // The id hashes the code and not the message, so the same code in other words would still count
  // as the same pairing message.
  EXPECT_EQ(h.published[0].message_id, "webapp:bale:pair:" + std::to_string(secretary::daemon::text_hash("482913")));
  EXPECT_EQ(h.published[0].peer_uid, "owner-id");
  h.run({f});
  EXPECT_EQ(h.published.size(), 1u) << "the same code seen twice pairs once";
  // A list of codes carries none of them.
  Harness spray;
  spray.ctx.live_code = "482913";
  spray.io.classify = nullptr;
  spray.run({fragment("100000 200000 482913 300000", "stranger")});
  EXPECT_TRUE(spray.published.empty());
}

TEST(Recognition, ChatListRows) {
  Harness h;
  h.io.classify = nullptr;
  // Only the first row may be published: the second is the user's own, the third names no chat,
  // and the fourth is the chat with oneself, set as self_peer below. The name is trimmed to become
  // the title.
  h.inbox = core::Result<Json>(Json{{"rows", Json::array({
                                                 Json{{"id", "chat1"}, {"last", "hi"}, {"ts", "10:00"}, {"name", " Ali "}},
                                                 Json{{"rid", " r2 "}, {"id", "x"}, {"last", "yo"}, {"ts", "1"}, {"own", true}},
                                                 Json{{"id", ""}, {"last", "nobody"}},
                                                 Json{{"id", "me"}, {"last", "self"}},
                                             })}});
  h.ctx.self_peer = "me";
  auto flags = h.run({});
  ASSERT_EQ(h.published.size(), 1u);
  EXPECT_EQ(h.published[0].peer, "chat1");
  EXPECT_EQ(h.published[0].peer_title, "Ali");
  EXPECT_EQ(h.published[0].message_id, "webapp:bale:chat1:" + std::to_string(secretary::daemon::text_hash("hi")));
  EXPECT_TRUE(flags.dirty);

  // Same text, new time stamp, hash already seen: `last` updated, nothing published.
  h.inbox = core::Result<Json>(Json{{"rows", Json::array({Json{{"id", "chat1"}, {"last", "hi"}, {"ts", "10:05"}}})}});
  flags = h.run({});
  EXPECT_EQ(h.published.size(), 1u);
  EXPECT_EQ(h.seen.last["chat1"].second, "10:05");
  // A changed time stamp alone does not make the pass dirty, although the in-memory entry was
  // updated.
  EXPECT_FALSE(flags.dirty);

  // An own row that carries the live code is read.
  h.ctx.live_code = "777111";
  h.inbox = core::Result<Json>(Json{{"rows", Json::array({Json{{"rid", "r2"}, {"last", "777111"}, {"own", true}}})}});
  h.run({});
  ASSERT_EQ(h.published.size(), 2u);
  // A row may name its chat by "rid" instead of "id", and that value becomes the peer.
  EXPECT_EQ(h.published[1].peer, "r2");

  // A pass whose classifier recognised a message skips the chat list when no code is live.
  Harness skip;
  skip.verdict = InterpretedEvent{"u1", "new order", "", true};
  // The row is new and would be published if the list were read, so a single publication shows
  // that it was skipped.
  skip.inbox = core::Result<Json>(Json{{"rows", Json::array({Json{{"id", "c9"}, {"last", "other"}}})}});
  skip.run({fragment("new order")});
  ASSERT_EQ(skip.published.size(), 1u);
  EXPECT_EQ(skip.published[0].text, "new order");
}

TEST(Classifier, PeerAndNameSettledFromFragments) {
  // Builds a fake model that gives a fixed reply. The inner lambda copies the reply, so it stays
  // valid after generate_with returns. It also checks the request: two messages, the second
  // listing the fragments.
  auto generate_with = [](std::string reply) {
    return [reply](const std::vector<llm::ChatRequestMessage>& m) -> core::Result<std::string> {
      EXPECT_EQ(m.size(), 2u);
      EXPECT_NE(m[1].content.find("Fragments:\n"), std::string::npos);
      return reply;
    };
  };
  std::vector<DiffFragment> f = {fragment("hi", "u7")};
  // The reply is wrapped in a Markdown code fence, which has to come off before the JSON can be
  // parsed.
  auto r = secretary::drive::interpret_events(
      generate_with("```json\n{\"incoming\": true, \"peer\": \"ghost\", \"text\": \"hi\"}\n```"), "bale", f);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->peer, "u7");  // the claimed peer is in no fragment
  EXPECT_EQ((*r)->name, "u7");
  DiffFragment nobody;
  nobody.text = "hello";
  r = secretary::drive::interpret_events(generate_with("{\"incoming\": true, \"peer\": \"\", \"text\": \"hello\"}"),
                                         "bale", {nobody});
  ASSERT_TRUE(r && *r);
  // With no sender known from the reply or the fragment, the app id stands in as the peer while
  // the name stays empty.
  EXPECT_EQ((*r)->peer, "bale");
  EXPECT_EQ((*r)->name, "");
  DiffFragment phone = fragment("x", "");
  phone.sender_phone = "+989121234567";
  r = secretary::drive::interpret_events(generate_with("{\"incoming\": true, \"text\": \"x\"}"), "bale", {phone});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->name, "") << "a phone-like peer is no display name";
  // "Not incoming" is a successful result that holds no event. A failing model, tested next, gives
  // an error instead, so a caller can tell the two apart.
  r = secretary::drive::interpret_events(generate_with("{\"incoming\": false}"), "bale", f);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  r = secretary::drive::interpret_events([](const auto&) -> core::Result<std::string> { return core::fail("down"); },
                                         "bale", f);
  EXPECT_FALSE(r);
}

}  // namespace
