// The input entries: each channel's entry (kind, source, feeds, sender ids), its capability
// inputs, the teams and workflows that start on it, the group conversations found in the
// trail and the chat sessions, and the sorted listing, over a real data directory.
#include <gtest/gtest.h>

#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "input_rules/input_entries.hpp"
#include "input_rules/lookups.hpp"
#include "input_rules/trail.hpp"
#include "secretary/ops/state.hpp"
#include "skills/manager.hpp"
#include "stores/json_files.hpp"
#include "test_support.hpp"
#include "workflows/store.hpp"

namespace {

using connectors::Channel;
using core::json::Json;
using input_rules::InputEntry;
using Sessions = stores::sessions::SessionStore;

// Builds the smallest channel a test needs. A null config stands for a channel without settings,
// and the default title "T" matters just where a title is part of the expected text.
Channel chan(const std::string& id, const std::string& connector, Json config = nullptr,
             const std::string& title = "T") {
  Channel c;
  c.id = id;
  c.connector = connector;
  c.title = title;
  c.config = std::move(config);
  return c;
}

// Each row gives a channel's id, connector and config, then the entry expected from them. The
// first feed is the channel id itself. A social row has a second one, "secretary_" plus the id
// without a leading "secretary-": "secretary-wa1" gives "secretary_wa1" and a bare "secretary-"
// gives "secretary_". The id "secretary" has no dash to match, so it stays whole and gives
// "secretary_secretary". The "input" setting can change both kind and sender id, as the "m1" and
// "p" rows show.
TEST(InputEntryOfChannel, KindsSendersAndFeedsTable) {
  struct Case {
    std::string id, connector;
    Json config;
    std::string kind, uid;
    bool stable;
    std::vector<std::string> feeds;
  } cases[] = {
      {"wa", "whatsapp", nullptr, "social", "address", true, {"wa", "secretary_wa"}},
      {"wa", "whatsapp", {{"input", "sms"}}, "social", "phone", true, {"wa", "secretary_wa"}},
      {"m1", "zelm-mobile", {{"input", "notification"}}, "notification", "package", true, {"m1"}},
      {"m1", "zelm-mobile", nullptr, "other", "id", true, {"m1"}},
      {"m1", "tolvane-mobile", {{"input", "sms"}}, "social", "phone", true, {"m1", "secretary_m1"}},
      {"p", "plugin:email", {{"input", "notification"}}, "notification", "package", true, {"p"}},
      {"p", "plugin:email", {{"input", "sms"}}, "social", "phone", true, {"p", "secretary_p"}},
      {"p", "plugin:email", nullptr, "other", "address", true, {"p"}},
      {"p", "plugin:email", {{"input", 5}}, "other", "address", true, {"p"}},  // not a string: absent
      {"tg", "telegram-api", nullptr, "other", "platform-id", true, {"tg"}},
      {"secretary-wa1", "webapp-network", nullptr, "social", "name-hash", false, {"secretary-wa1", "secretary_wa1"}},
      {"secretary-", "generic-webhook", nullptr, "social", "name-hash", false, {"secretary-", "secretary_"}},
      {"secretary", "zelm-whatsapp", nullptr, "social", "address", true, {"secretary", "secretary_secretary"}},
      {"x", "secretary-webapp", nullptr, "social", "name-hash", false, {"x", "secretary_x"}},
      {"e", "email", nullptr, "social", "address", true, {"e", "secretary_e"}},
  };
  for (const auto& c : cases) {
    // Ids such as "wa", "m1" and "p" come back in several rows with other settings, so the trace
    // prints the config as well to tell which row failed.
    SCOPED_TRACE(c.id + " / " + c.connector + " / " + c.config.dump());
    const InputEntry e = input_rules::entry_from_channel(chan(c.id, c.connector, c.config));
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.uid, c.uid);
    EXPECT_EQ(e.uid_stable, c.stable);
    EXPECT_EQ(e.feeds, c.feeds);
    // Filterable has no column of its own because it follows from the kind: the social rows, which
    // are also those with a second "secretary_" feed, are the filterable ones.
    EXPECT_EQ(e.filterable, c.kind == "social");
    EXPECT_EQ(e.id, c.id);
    EXPECT_EQ(e.channel, c.id);
  }
}

// Covers the texts an entry shows and the JSON it is written as. The source is picked in a fixed
// order: the web app, then the device, then the connector. A web app that is a number or an empty
// string counts as not given, so {"webapp": 3, "device_id": "d1"} yields "device · d1". With no
// connector either, the source is empty.
TEST(InputEntryOfChannel, SourcesTitlesAndTheWrittenForm) {
  struct Case {
    Json config;
    std::string connector, source;
  } sources[] = {
      {{{"webapp", "wa1"}, {"device_id", "d1"}}, "whatsapp", "web app · wa1"},
      {{{"webapp", 3}, {"device_id", "d1"}}, "whatsapp", "device · d1"},
      {{{"webapp", ""}}, "whatsapp", "connector · whatsapp"},
      {nullptr, "", ""},
  };
  for (const auto& c : sources) EXPECT_EQ(input_rules::entry_from_channel(chan("a", c.connector, c.config)).source, c.source);

  // An empty title: the entry is titled with the id and the base entry's source has no prefix.
  auto untitled = chan("a1", "whatsapp", nullptr, "");
  EXPECT_EQ(input_rules::entry_from_channel(untitled).title, "a1");
  EXPECT_EQ(input_rules::base_entry_for(untitled).source, "connector · whatsapp");
  // The base entry puts the channel title in front of the source, joined with " · ". The next case
  // has no connector, so the title stands alone without a trailing separator.
  EXPECT_EQ(input_rules::base_entry_for(chan("a1", "whatsapp", nullptr, "Shop")).source, "Shop · connector · whatsapp");
  EXPECT_EQ(input_rules::base_entry_for(chan("a1", "", nullptr, "Shop")).source, "Shop");

  // Fills the optional fields, so the written form has real values to carry and not just its
  // defaults.
  auto c = chan("wa", "whatsapp", nullptr, "Shop");
  c.enabled = false;
  c.allow_from = {"1", "2"};
  c.workspace = "w1";
  c.ignore_peer_with_aliases("9", "Spam", {"spam@x"});
  Json j = input_rules::entry_from_channel(c).to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The expected keys are not in alphabetical order, so this pins the order in which to_json
  // writes them. A new or moved field has to be reflected here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "channel", "kind", "title", "source", "workspace", "enabled",
                                             "filterable", "feeds", "rules", "workflows", "ignored", "allow_from",
                                             "uid", "uid_stable"}));
  EXPECT_EQ(j["enabled"], false);
  EXPECT_EQ(j["workspace"], "w1");
  EXPECT_EQ(j["allow_from"], Json::parse(R"(["1","2"])"));
  // The size is asserted, not just expected, because the lines below index the first element.
  ASSERT_EQ(j["ignored"].size(), 1u);
  keys.clear();
  for (auto it = j["ignored"][0].begin(); it != j["ignored"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"peer", "title", "at", "aliases"}));
  // Compared with what the channel stored, not with the literals passed in, so this test does not
  // depend on how ignore_peer_with_aliases arranges the peer and its aliases.
  EXPECT_EQ(j["ignored"][0]["peer"], c.ignore[0].peer);
  EXPECT_EQ(j["ignored"][0]["aliases"], Json(c.ignore[0].aliases));
}

// A channel with capability inputs can give several entries, one for each input its "input"
// setting selects. The same setting also decides the kind, which is why the last case below gets a
// second feed.
TEST(InputEntryOfChannel, CapabilityInputsBecomeEntries) {
  auto c = chan("m1", "zelm-mobile", nullptr, "Phone");
  // Two ids share the prefix "in/" and one does not. The empty title of "in/b" exercises the
  // fallback to the id.
  for (const auto& [id, title] : std::vector<std::pair<std::string, std::string>>{{"in/a", "Alpha"}, {"in/b", ""}, {"out", "O"}}) {
    connectors::Capability cap;
    cap.id = id;
    cap.title = title;
    c.capabilities.inputs.push_back(cap);
  }
  // The setting works as a prefix here: "in/" selects "in/a" and "in/b" and leaves "out" aside.
  c.config = {{"input", "in/"}};
  auto es = input_rules::entries_from_channel(c);
  ASSERT_EQ(es.size(), 2u);
  // The first selected input takes over the plain channel id. Later ones get the channel id, a
  // slash and the capability id with its own slash turned into a dot, so "in/b" becomes "m1/in.b".
  EXPECT_EQ(es[0].id, "m1");
  EXPECT_EQ(es[0].title, "Alpha");
  EXPECT_EQ(es[1].id, "m1/in.b");
  EXPECT_EQ(es[1].title, "in/b");
  // The entry title now belongs to the capability, so the channel title "Phone" moves into the
  // source. Each entry feeds just its own id, while the channel field still points at the shared
  // "m1".
  for (const auto& e : es) {
    EXPECT_EQ(e.source, "Phone · connector · zelm-mobile");
    EXPECT_EQ(e.channel, "m1");
    EXPECT_EQ(e.feeds, std::vector<std::string>{e.id});
  }
  // No input selects every capability input; an input nothing starts with gives the channel's own entry.
  c.config = nullptr;
  EXPECT_EQ(input_rules::entries_from_channel(c).size(), 3u);
  // No capability id starts with "sms", so the single entry is the channel's own: its title
  // returns to "Phone", the source loses the prefix and the social kind adds the "secretary_m1"
  // feed.
  c.config = {{"input", "sms"}};
  es = input_rules::entries_from_channel(c);
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].title, "Phone");
  EXPECT_EQ(es[0].source, "connector · zelm-mobile");
  EXPECT_EQ(es[0].feeds, (std::vector<std::string>{"m1", "secretary_m1"}));
}

// Runs the listing against a whole AppState opened on the test's data directory. The helpers
// prepare channels, published workflows, trail records and chat sessions, and the tests then read
// them back through input_rules.
class InputEntriesTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // The state is opened on dir(), so the base set-up has to come first. The manager is taken
    // from this state's services, so a channel stored by put is one that list_entries will find.
    app_ = app_state::AppState::new_in_dir(dir());
    channels_ = connectors::manager::of(app_->services);
  }
  void put(Channel c) {
    channels_->with_store([&](auto& s) { s.put(c); });
  }
  // Publishes a workflow whose start nodes name the given entries.
  void publish(const std::string& ws, const std::string& id, std::vector<Json> starts, bool system = false,
               const std::string& group = "", bool disabled = false) {
    workflows::Workflow wf;
    wf.id = id;
    wf.name = "Flow " + id;
    wf.disabled = disabled;
    wf.meta.system = system;
    wf.meta.group = group;
    // The group title is made from the group id, so "G" gives "Team G"; a workflow without a group
    // keeps both empty.
    wf.meta.group_title = group.empty() ? "" : "Team " + group;
    int n = 0;
    // The list was passed by value, so each JSON object can be moved into its node. Nodes are
    // numbered s0, s1 and so on to keep their ids distinct within the workflow.
    for (auto& extra : starts) {
      workflows::Node node;
      node.id = "s" + std::to_string(n++);
      node.kind = "start.channel";
      node.extra = std::move(extra);
      wf.nodes.push_back(node);
    }
    workflows::Published p{"v1", stores::now_iso(), wf};
    workflows::WorkflowStore store(dir());
    // The published form is written straight to the store's directory, under the workspace and
    // with the workflow id as file name. The same id in two workspaces therefore makes two files,
    // which the duplicate case relies on.
    testing_support::write_file(store.published_dir(ws) / (id + ".json"), p.to_pretty());
  }
  void group_trail(const std::string& ch, const std::string& peer, const std::string& kind = "group") {
    connectors::InboundMessage m;
    m.channel_id = ch;
    m.peer = peer;
    m.peer_kind = kind;
    // Goes through the real trail of the app, so the listing finds the conversation as it would
    // after a received message.
    input_rules::trail_of(*app_)->record(*app_, m, "direct", "sent to team");
  }
  void chat_session(const std::string& ch, const std::string& peer, const std::string& title) {
    app_->sessions.with([&](Sessions& s) {
      // The session is created first and then updated, because the channel, peer and peer title
      // are set as fields on an existing id.
      auto sess = s.create_session("chat", "", {});
      s.update_session(sess.id, {{"channel", ch}, {"peer", peer}, {"peer_title", title}});
    });
  }
  // Returns "id title" for each entry in listing order, so one comparison checks the content and
  // the sorting together.
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const auto& e : input_rules::list_entries(*app_)) out.push_back(e.id + " " + e.title);
    return out;
  }
  std::shared_ptr<app_state::AppState> app_;
  std::shared_ptr<connectors::manager::ConnectorManager> channels_;
};

TEST_F(InputEntriesTest, TeamsAndWorkflowsThatStartOnAnEntry) {
  // The start nodes name both feeds of the entry, repeat one of them, use the "input" key once and
  // name a foreign channel once. Two rules come out: repeats add nothing and "other" does not
  // match.
  publish("ws1", "team-g", {{{"channel", "secretary_wa1"}}, {{"channel", "secretary-wa1"}}, {{"channel", "secretary_wa1"}},
                            {{"input", "secretary-wa1"}}, {{"channel", "other"}}},
          true, "G");
  // A disabled team workflow gives no rule, while the disabled workflow of the next line, which is
  // not a system one, is still listed under workflows.
  publish("ws1", "team-off", {{{"channel", "secretary-wa1"}}}, true, "H", true);
  publish("ws1", "mine-off", {{{"channel", "secretary_wa1"}}}, false, "", true);
  publish("ws2", "mine-off", {{{"channel", "secretary-wa1"}}});  // the same id again: listed once
  InputEntry e = input_rules::entry_from_channel(chan("secretary-wa1", "webapp-network"));
  input_rules::resolve_rules(*app_, e);
  Json j = e.to_json();
  // The feed decides the mode: "secretary_wa1" is filtered and the plain channel id is direct. The
  // filtered rule comes first here although the plain id is the entry's first feed.
  EXPECT_EQ(j["rules"], Json::parse(R"([
      {"mode":"filtered","group_id":"G","group_title":"Team G","feed":"secretary_wa1"},
      {"mode":"direct","group_id":"G","group_title":"Team G","feed":"secretary-wa1"}])"));
  ASSERT_EQ(e.workflows.size(), 1u);
  // Comparing the dumped text also pins the key order. The workspace is read from the entry
  // itself, so the test leaves open whether ws1 or ws2 supplies the one listed workflow.
  EXPECT_EQ(j["workflows"][0].dump(), R"({"workflow_id":"mine-off","workflow_name":"Flow mine-off","workspace":")" +
                                          e.workflows[0].workspace + R"("})");
  // An entry nothing names has no rules.
  InputEntry other = input_rules::entry_from_channel(chan("tg", "telegram-api"));
  input_rules::resolve_rules(*app_, other);
  EXPECT_TRUE(other.rules.empty());
  EXPECT_TRUE(other.workflows.empty());
}

TEST_F(InputEntriesTest, ListingSkipsBuiltInsAndSortsByChannelThenTitle) {
  // The names are chosen so that each sort rule shows. Byte order would put "Beta" before "alpha",
  // so channels compare without regard to case, and the title "a first" would lead if titles were
  // compared before channels.
  auto beta = chan("Beta", "telegram-api", nullptr, "a first");
  auto alpha = chan("alpha", "zelm-mobile", nullptr, "Zed");
  for (const auto& [id, title] : std::vector<std::pair<std::string, std::string>>{{"n1", "zulu"}, {"n2", "Bravo"}}) {
    connectors::Capability cap;
    cap.id = id;
    cap.title = title;
    alpha.capabilities.inputs.push_back(cap);
  }
  auto off = chan("off", "telegram-api", nullptr, "Off");
  off.enabled = false;
  // The id "aaa" would sort to the front, so a built-in channel that slipped into the listing
  // would show at once.
  auto builtin = chan("aaa", "telegram-api", nullptr, "Built in");
  builtin.builtin = true;
  for (const auto& c : {beta, alpha, off, builtin}) put(c);
  EXPECT_EQ(listed(), (std::vector<std::string>{"alpha/n2 Bravo", "alpha zulu", "Beta a first", "off Off"}));
  auto all = input_rules::list_entries(*app_);
  // The disabled channel sorts last, so back() is that entry: it is listed, but marked as not
  // enabled.
  EXPECT_FALSE(all.back().enabled);
}

TEST_F(InputEntriesTest, GroupConversationsFromTheTrailAndTheChatSessions) {
  // A Zaderurud application with its web-app skill, whose state knows three peers.
  secretary::webapp::WebApp wa;
  wa.id = "wa1";
  wa.title = "Messenger";
  ASSERT_TRUE(secretary::manager_of(*app_)->save_webapp(wa).ok());
  testing_support::write_file(dir() / "config" / "ai" / "skills" / "webapp-wa1" / "SKILL.md",
                              "---\nname: webapp-wa1\ndescription: The messenger\n---\nSkill.\n");
  // The state is keyed by "ch:" plus the channel id, then by peer id. Peers 77 and 78 have empty
  // names to test the title fallbacks, and 99 is a user, so it must not become a group entry.
  testing_support::write_file(dir() / "config" / "skill-state" / "webapp-wa1.json", R"({"ch:secretary-wa1": {"peers": {
      "42": {"name": "Family", "kind": "group", "username": "fam"},
      "77": {"name": "", "kind": "group"},
      "78": {"name": "", "kind": "group"},
      "99": {"name": "Bob", "kind": "user"}}}})");
  // The "webapp" setting ties this channel to the application; the next channel has none, so its
  // chat sessions add no groups.
  put(chan("secretary-wa1", "webapp-network", {{"webapp", "wa1"}}, "WA"));
  put(chan("wa", "whatsapp", nullptr, "Plain"));
  // Peer 42 is recorded twice and must give one entry, 61 is a user and gives none. Peer 55 is
  // unknown to the state and 5 belongs to a channel without an application, yet both are listed
  // because the trail itself says they are groups.
  group_trail("secretary-wa1", "42");
  group_trail("secretary-wa1", "55");
  group_trail("secretary-wa1", "42");
  group_trail("secretary-wa1", "61", "user");
  group_trail("wa", "5");
  // Sessions carry no peer kind, so the state has to confirm the group: 77 and 78 are listed, 88
  // is unknown and 99 is a user. The padded " 42 " adds no second entry.
  chat_session("secretary-wa1", " 42 ", "Chat title");
  chat_session("secretary-wa1", "77", "Cousins");
  chat_session("secretary-wa1", "78", "");
  chat_session("secretary-wa1", "88", "Unknown");
  chat_session("secretary-wa1", "99", "Bob");
  chat_session("wa", "6", "Not an app");

  auto row = input_rules::peer_row_from_skill_state(*app_, "secretary-wa1", "wa1", "42");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name + "|" + row->kind + "|" + row->username, "Family|group|fam");
  EXPECT_FALSE(input_rules::peer_row_from_skill_state(*app_, "secretary-wa1", "wa1", "88"));
  EXPECT_FALSE(input_rules::peer_row_from_skill_state(*app_, "secretary-wa1", "nope", "42"));

  // A group's title comes from the state ("Family"), else from the session ("Cousins"), else it is
  // "Group" and the peer id. Within a channel the entries sort by title, so the channel's own "WA"
  // comes after its groups.
  EXPECT_EQ(listed(), (std::vector<std::string>{"secretary-wa1/group:77 Cousins", "secretary-wa1/group:42 Family",
                                                "secretary-wa1/group:55 Group 55", "secretary-wa1/group:78 Group 78",
                                                "secretary-wa1 WA", "wa/group:5 Group 5", "wa Plain"}));
  for (const auto& e : input_rules::list_entries(*app_)) {
    SCOPED_TRACE(e.id);
    if (e.id == "secretary-wa1") {
      // The application has no installed inbox contract: undeclared.
      EXPECT_EQ(e.uid, "undeclared");
      EXPECT_FALSE(e.uid_stable);
    } else if (e.channel == "secretary-wa1") {
      EXPECT_EQ(e.uid, "name-hash");
      EXPECT_FALSE(e.uid_stable);
      EXPECT_EQ(e.source, "WA · web app · wa1");
      // The ten characters cut off are "secretary-", so the entry "secretary-wa1/group:42" has the
      // second feed "secretary_wa1/group:42".
      EXPECT_EQ(e.feeds, (std::vector<std::string>{e.id, "secretary_" + e.id.substr(10)}));
    }
  }
  // An adapter whose inbox monitor declares platform ids makes the application's contract.
  testing_support::write_file(dir() / "config" / "ai" / "skills" / "webapp-wa1" / "adapter.json",
                              R"({"format":1,"platform":{"slug":"wa1","home":"https://wa1.test"},)"
                              R"("monitors":{"inbox":{"adapter":"adapters/inbox.js","uid":"platform-id"}}})");
  testing_support::write_file(dir() / "config" / "ai" / "skills" / "webapp-wa1" / "adapters" / "inbox.js", "return [];\n");
  // The adapter files were written after the skills had been read by the earlier listings, so the
  // manager is reloaded before the contract is looked up.
  skills::skills_for_company(*app_, "default")->reload();
  // The checks sit inside a condition, so the flag makes the test fail if the entry is absent from
  // the listing.
  bool seen = false;
  for (const auto& e : input_rules::list_entries(*app_))
    if (e.id == "secretary-wa1") {
      seen = true;
      EXPECT_EQ(e.uid, "platform-id");
      EXPECT_TRUE(e.uid_stable);
    }
  EXPECT_TRUE(seen);
  // Without the application in the Zaderurud's configuration the entry keeps its own sender id.
  ASSERT_TRUE(secretary::manager_of(*app_)->remove_webapp_for("default", "wa1").ok());
  for (const auto& e : input_rules::list_entries(*app_)) {
    if (e.id == "secretary-wa1") {
      EXPECT_EQ(e.uid, "name-hash");
    }
  }
}

}  // namespace
