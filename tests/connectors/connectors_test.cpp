// Connector definitions and seeding, capability discovery, peer identities and ignore lists,
// the channel texts, and the connector manager's registry and inbound broadcast.
#include <gtest/gtest.h>

#include "connectors/manager.hpp"
#include "connectors/mod.hpp"
#include "connectors/plugin_connectors.hpp"
#include "stores/companies.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using connectors::Channel;
using connectors::store::ChannelStore;
using core::json::Json;
using testing_support::read_file;
using testing_support::write_file;

// Gives each test its own data folder; seeding writes its definitions below connectors_dir().
class ConnectorsTest : public testing_support::DataDirTest {
 protected:
  fs::path connectors_dir() const { return dir() / "config" / "ai" / "connectors"; }
};

// Seeds twice. The first run must create the files; the second meets one edited, one deleted, one
// untouched and one replaced by a folder, and may only bring back the deleted one.
TEST_F(ConnectorsTest, SeedingWritesFourExactFilesAndNeverOverwrites) {
  connectors::seed_connector_folders(dir());
  EXPECT_EQ(read_file(connectors_dir() / "generic-webhook" / "connector.toml"),
            "name = \"generic-webhook\"\nversion = \"0.1.0\"\nkind = \"webhook\"\nruntime = \"http\"\n"
            "description = \"A plain HTTP/HTTPS endpoint served locally (own connection, no bridge needed). POST "
            "/hook/:channel_id on the local manager.\"\n");
  // The first four lines are exactly 80 characters long, so the description that follows is left
  // out of the comparison.
  EXPECT_EQ(read_file(connectors_dir() / "secretary-webapp" / "connector.toml").substr(0, 80),
            "name = \"secretary-webapp\"\nversion = \"0.2.0\"\nkind = \"message\"\nruntime = \"webapp\"\n");
  // Each seeded file must also load, with a name equal to its folder's and `dir` set to the
  // folder, not to the file.
  for (const char* n : {"zelm-bridge-entry", "generic-webhook", "secretary-webapp", "webapp-network"}) {
    auto def = connectors::load_connector_config(connectors_dir() / n / "connector.toml");
    ASSERT_TRUE(def) << n;
    EXPECT_EQ(def->name, n);
    EXPECT_EQ(def->dir, connectors_dir() / n);
  }
  const fs::path edited = connectors_dir() / "generic-webhook" / "connector.toml";
  const fs::path deleted = connectors_dir() / "webapp-network" / "connector.toml";
  // The modification time reveals a rewrite with identical text, which comparing contents would
  // miss.
  const auto untouched = fs::last_write_time(connectors_dir() / "secretary-webapp" / "connector.toml");
  write_file(edited, "name = \"generic-webhook\"\nversion = \"9\"\n");
  fs::remove(deleted);
  fs::remove_all(connectors_dir() / "zelm-bridge-entry");
  // A folder occupying the file's path counts as present: seeding neither fails on it nor removes
  // it, and loading it gives no definition.
  fs::create_directories(connectors_dir() / "zelm-bridge-entry" / "connector.toml");  // a folder of that name
  connectors::seed_connector_folders(dir());
  EXPECT_EQ(read_file(edited), "name = \"generic-webhook\"\nversion = \"9\"\n");
  EXPECT_TRUE(fs::is_regular_file(deleted));
  EXPECT_EQ(fs::last_write_time(connectors_dir() / "secretary-webapp" / "connector.toml"), untouched);
  EXPECT_TRUE(fs::is_directory(connectors_dir() / "zelm-bridge-entry" / "connector.toml"));
  EXPECT_FALSE(connectors::load_connector_config(connectors_dir() / "zelm-bridge-entry" / "connector.toml"));
}

// A name alone is enough to load. Missing optional keys get defaults, but a key that is present
// and wrong rejects the whole file.
TEST_F(ConnectorsTest, ConnectorFilesThatDoNotLoad) {
  const fs::path f = dir() / "c" / "connector.toml";
  write_file(f, "name = \"only\"\n[capabilities]\ninputs = []\n");
  auto def = connectors::load_connector_config(f);
  ASSERT_TRUE(def);
  EXPECT_EQ(def->runtime, "native");
  // The JSON form carries five fields; the capabilities table in the file does not appear in it.
  EXPECT_EQ(core::json::dump_compact(def->to_json()),
            R"({"name":"only","version":"","kind":"","runtime":"native","description":""})");
  // In order: no name, a runtime of the wrong type, a string that is never closed, and a byte that
  // is not valid UTF-8.
  for (const char* text : {"version = \"1\"\n", "name = \"x\"\nruntime = 5\n", "name = \"x\n", "name = \"\xff\"\n"}) {
    write_file(f, text);
    EXPECT_FALSE(connectors::load_connector_config(f)) << text;
  }
}

TEST_F(ConnectorsTest, DiscoveryByConnector) {
  // Only the connector is set, so the differences between the results come from that name alone.
  auto set_of = [](const std::string& connector) {
    Channel c;
    c.connector = connector;
    return connectors::discover_capabilities(c);
  };
  auto webhook = set_of("generic-webhook");
  ASSERT_EQ(webhook.interfaces.size(), 1u);
  EXPECT_EQ(webhook.interfaces[0].name, "reply");
  EXPECT_EQ(webhook.outputs[0].interface, "reply");
  EXPECT_EQ(set_of("zelm-bridge-entry").interfaces[0].name, "send_webhook");
  EXPECT_EQ(set_of("secretary-webapp").interfaces[0].args[0].description,
            "Contact name as it appears in the app (e.g. \"Mr Y\")\u2014 or a phone number. NOT an internal peer id.");
  // Names are compared exactly. A capital letter or a leading space makes "generic-webhook" an
  // unknown connector, which gets the same default text interface as "telegram".
  for (const char* other : {"Generic-webhook", " generic-webhook", "webapp-network", "telegram"}) {
    auto s = set_of(other);
    ASSERT_EQ(s.interfaces.size(), 1u) << other;
    EXPECT_EQ(s.interfaces[0].description, "Send a text message out through this channel.") << other;
  }
  auto ch = Channel::discovered("hook", "generic-webhook", "Orders", Json{{"k", 1}});
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // record is checked field by field below.
  EXPECT_EQ(core::json::dump_compact(ch.to_json()).rfind(
            R"({"id":"hook","workspace":"","connector":"generic-webhook","title":"Orders","enabled":true,"config":{"k":1},"allow_from":[],"state":null,"routing":{"mode":"",)", 0), 0u);
  EXPECT_EQ(core::json::dump_compact(ch.to_json()["ignore"]), "[]");
  EXPECT_FALSE(ch.builtin);
  EXPECT_EQ(ch.connection, connectors::ChannelConnection::direct());
  // Building a channel through `discovered` gives the same set as running discovery on a bare
  // channel with that connector.
  EXPECT_EQ(ch.capabilities, webhook);
}

// A set declared by a plugin replaces the default one, and a definition without a set is passed
// over in favour of a later one with the same name.
TEST_F(ConnectorsTest, DiscoveryFromAPluginConnector) {
  // A plugin folder with two definitions of one name: the first declares nothing.
  const fs::path plugin = dir() / "plugin";
  write_file(plugin / "connectors" / "a" / "connector.toml", "name = \"chat\"\n");
  write_file(plugin / "connectors" / "b" / "connector.toml",
             "name = \"chat\"\n[[capabilities.inputs]]\nid = \"only.input\"\n");
  auto entry = std::make_shared<plugins::PluginEntry>();
  entry->connectors = plugins::load_connectors(plugin);
  ASSERT_EQ(entry->connectors.size(), 2u);
  // Sorting by folder fixes the order whatever the directory scan returned: "a", which declares
  // nothing, comes first, so finding "only.input" proves the search went on to "b".
  std::sort(entry->connectors.begin(), entry->connectors.end(),
            [](const auto& x, const auto& y) { return x.dir < y.dir; });
  // Returns the same shared entry on each call, so removing a definition from it below changes
  // what the next discovery sees.
  connectors::PluginLookup lookup = [&](std::string_view name) -> std::shared_ptr<const plugins::PluginEntry> {
    return name == "chat" ? entry : nullptr;
  };
  Channel c;
  c.connector = "chat";
  auto set = connectors::discover_capabilities(c, lookup);
  ASSERT_EQ(set.inputs.size(), 1u);
  EXPECT_EQ(set.inputs[0].id, "only.input");
  // The declared set is taken as it stands: its missing interfaces and outputs are not filled from
  // the defaults.
  EXPECT_TRUE(set.interfaces.empty() && set.outputs.empty());
  // Without a declared set the default text set; today no plugin manager provides any.
  entry->connectors.pop_back();
  // Only "a" is left. Its name matches but it has no set, so the default interface comes back.
  EXPECT_EQ(connectors::discover_capabilities(c, lookup).interfaces[0].name, "send_message");
  EXPECT_EQ(plugins::plugin_for_connector("chat"), nullptr);
}

// Covers the key used to compare peers, the matching of ignore entries against it, and how
// repeated ignores merge into one entry.
TEST(PeerIdentities, KeysMatchesAndUpdates) {
  struct Key {
    const char* identity;
    const char* key;
  };
  // A leading 0 is replaced by +98, ten digits starting with 9 get +98 in front, and spaces inside
  // a number are dropped. Text that is not such a number is trimmed and lower-cased. Persian
  // digits are not converted, so they do not match the same number in ASCII digits.
  const Key keys[] = {
      {"09123456789", "+989123456789"},
      {"+98 912 345 6789", "+989123456789"},
      {"9123456789", "+989123456789"},
      {"a1234567890", "a1234567890"},
      {"123-456", "123-456"},
      {"\u06F0\u06F9\u06F1\u06F2\u06F3\u06F4\u06F5\u06F6\u06F7\u06F8\u06F9",
       "\u06F0\u06F9\u06F1\u06F2\u06F3\u06F4\u06F5\u06F6\u06F7\u06F8\u06F9"},
      {"ALICE", "alice"},
      {" Alice ", "alice"},
      {"   ", ""},
  };
  for (const auto& k : keys) EXPECT_EQ(Channel::normalized_peer(k.identity), k.key) << k.identity;

  Channel ch;
  ch.ignore.push_back({"09123456789", "", "", {}});
  ch.ignore.push_back({"42", "", "", {"bob"}});
  // A blank entry has an empty key. It must not match a blank identity, or a message without a
  // sender id would be muted; the "" and "  " cases below check this.
  ch.ignore.push_back({" ", "", "", {}});
  // "BOB" is muted through the alias of the entry for 42: aliases are compared by key, just as the
  // peer is.
  for (const char* muted : {"+98 912 345 6789", "9123456789", "BOB", "42"}) EXPECT_TRUE(ch.is_ignored(muted)) << muted;
  for (const char* free : {"", "  ", "43", "alice"}) EXPECT_FALSE(ch.is_ignored(free)) << free;

  // A phone number yields its key and the form as typed, and the empty second argument adds
  // nothing. In the next case the name is trimmed but keeps its case, and "abc" contributes its
  // hash.
  EXPECT_EQ(Channel::mute_identities("09123456789", ""),
            (std::vector<std::string>{"+989123456789", "09123456789"}));
  EXPECT_EQ(Channel::mute_identities(" Bob ", "abc"), (std::vector<std::string>{"Bob", "c3772q3"}));

  Channel c;
  // True means a new entry was made. The blank alias is dropped, " al " is trimmed, and the peer
  // itself is appended after the given aliases.
  EXPECT_TRUE(c.ignore_peer_with_aliases(" Alice ", "", {" al ", "  "}));
  ASSERT_EQ(c.ignore.size(), 1u);
  EXPECT_EQ(c.ignore[0].peer, "Alice");
  EXPECT_EQ(c.ignore[0].aliases, (std::vector<std::string>{"al", "Alice"}));
  const std::string at = c.ignore[0].at;
  EXPECT_FALSE(at.empty());
  // "ALICE" has the same key as "Alice", so the call merges into the existing entry and returns
  // false. It fills the empty title and leaves the time of the first ignore alone.
  EXPECT_FALSE(c.ignore_peer_with_aliases("ALICE", "Bob", {"al", "x"}));
  EXPECT_EQ(c.ignore[0].title, "Bob");
  EXPECT_EQ(c.ignore[0].at, at);
  // Aliases are told apart by exact text, so "ALICE" joins "Alice" while "al" is not repeated. In
  // a merge the peer and the title's hash come before the new aliases.
  EXPECT_EQ(c.ignore[0].aliases,
            (std::vector<std::string>{"al", "Alice", "ALICE", connectors::name_hash_uid("Bob"), "x"}));
  // A title that is already set stays, but the hash of the new one is still recorded, so a peer
  // known under either title can be matched.
  EXPECT_FALSE(c.ignore_peer_with_aliases("alice", "Robert", {}));
  EXPECT_EQ(c.ignore[0].title, "Bob");
  EXPECT_EQ(c.ignore[0].aliases.back(), connectors::name_hash_uid("Robert"));
  // Adds a second entry whose alias equals the first one's title. Removing "BOB" must take only
  // this one, because titles play no part in matching; " x " then removes the first entry through
  // its alias.
  c.ignore_peer_with_aliases("42", "", {"bob"});
  c.unignore_peer("BOB");
  ASSERT_EQ(c.ignore.size(), 1u);
  c.unignore_peer(" x ");
  EXPECT_TRUE(c.ignore.empty());
}

// Outer whitespace, including Unicode spaces, does not affect the id, and a blank name has an
// empty one. Case and inner spaces do change it.
TEST(ChannelTexts, NameHashUid) {
  EXPECT_EQ(connectors::name_hash_uid("abc"), "c3772q3");
  EXPECT_EQ(connectors::name_hash_uid(" abc\n"), "c3772q3");
  EXPECT_EQ(connectors::name_hash_uid("\U0001F600"), "c4lyxu");
  EXPECT_EQ(connectors::name_hash_uid(""), "");
  EXPECT_EQ(connectors::name_hash_uid("   "), "");
  EXPECT_EQ(connectors::name_hash_uid("\u00A0\u3000\u00A0"), "");
  EXPECT_NE(connectors::name_hash_uid("ABC"), "c3772q3");
  EXPECT_NE(connectors::name_hash_uid("a bc"), "c3772q3");
}

class ChannelTextsTest : public testing_support::DataDirTest {};

// Builds a store step by step and compares the complete catalogue text, since line order and
// trimming are part of what is checked.
TEST_F(ChannelTextsTest, CatalogueIdsAndSummaries) {
  auto store = ChannelStore::load(dir());
  EXPECT_EQ(connectors::channel_catalog_text(store), "No channels are connected right now.");
  EXPECT_EQ(connectors::available_channel_ids(store), "no channels are connected");

  Channel sales = Channel::discovered("sales", "generic-webhook", "Orders", Json());
  sales.allow_from = {"boss"};
  sales.routing.mode = "staff";
  Channel off = Channel::discovered("Zoff", "telegram", "Off", Json());
  off.enabled = false;
  store.put(off);
  // A store holding only disabled channels gives an empty text, not the "No channels" sentence of
  // an empty store.
  EXPECT_EQ(connectors::channel_catalog_text(store), "");
  store.put(sales);
  // "(none)" stands for the default staff member, who is not set on this channel.
  EXPECT_EQ(connectors::channel_catalog_text(store),
            "- sales (connector: generic-webhook, title: \"Orders\")\n"
            "    interface reply(payload: object (required)) \u2014 Send an HTTP response back to the webhook caller.\n"
            "    trusted recipients (allow_from): boss\n"
            "    inbound routing: staff (none)");
  // The id list includes the disabled channel the catalogue skips. Capitals sort first, so "Zoff"
  // precedes "sales".
  EXPECT_EQ(connectors::available_channel_ids(store), "Zoff, sales");

  Channel bare;
  bare.id = "bare";
  // The mode is compared with its case: "STAFF" is not "staff", so the text below has no routing
  // line for this channel.
  bare.routing.mode = "STAFF";
  bare.capabilities.interfaces.push_back({"ping", "", "", {{"a", "", "string", "", true}, {"b", "", "int", "", false}}});
  store.put(bare);
  Channel grp;
  grp.id = "grp";
  grp.routing.mode = "group";
  store.put(grp);
  // Inner lines keep what the final trimming takes from the last one.
  EXPECT_EQ(connectors::channel_catalog_text(store),
            "- bare (connector: , title: \"\")\n    interface ping(a: string (required), b: int) \u2014 \n"
            "- grp (connector: , title: \"\")\n    inbound routing: group \n"
            "- sales (connector: generic-webhook, title: \"Orders\")\n"
            "    interface reply(payload: object (required)) \u2014 Send an HTTP response back to the webhook caller.\n"
            "    trusted recipients (allow_from): boss\n"
            "    inbound routing: staff (none)");
  // Removing the other two makes "bare" the last entry, and the space after its dash, kept in the
  // text above, is now trimmed off.
  store.channels().erase("sales");
  store.channels().erase("grp");
  EXPECT_EQ(connectors::channel_catalog_text(store),
            "- bare (connector: , title: \"\")\n    interface ping(a: string (required), b: int) \u2014");

  // Changes the local copy, not the one in the store. The summary lists an ignored peer with its
  // title only, leaving out the time and the aliases.
  sales.ignore.push_back({"42", "Bob", "2026-01-01T00:00:00+00:00", {"x", "y"}});
  EXPECT_EQ(core::json::dump_compact(connectors::channel_summary(sales)),
            R"({"id":"sales","connector":"generic-webhook","title":"Orders","enabled":true,"allow_from":["boss"],)"
            R"("ignored":[{"peer":"42","title":"Bob"}],"routing":{"mode":"staff","default_staff":"","group":"","workflow":""},)"
            R"("interfaces":[{"name":"reply","title":"Reply","description":"Send an HTTP response back to the webhook caller.",)"
            R"("args":[{"name":"payload","type":"object","required":true,"description":"JSON response body."}]}]})");
  // A summary is made for a disabled channel too, with the flag showing its state.
  EXPECT_EQ(core::json::dump_compact(connectors::channel_summary(off)["enabled"]), "false");
}

class ManagerTest : public testing_support::DataDirTest {};

// Constructing the manager is enough to get the seeded connectors, which are listed here beside
// the ones the test wrote.
TEST_F(ManagerTest, RegistrySortedAndInboundBroadcast) {
  const fs::path folder = dir() / "config" / "ai" / "connectors";
  write_file(folder / "x1" / "connector.toml", "name = \"b\"\n");
  write_file(folder / "x2" / "connector.toml", "name = \"B\"\n");
  write_file(folder / "x3" / "connector.toml", "name = \"a\"\n");
  // Two folders declare "a", and the list below holds that name once. The plain file and the empty
  // folder that follow contribute nothing.
  write_file(folder / "x4" / "connector.toml", "name = \"a\"\nversion = \"2\"\n");
  write_file(folder / "plain-file", "name = \"file\"\n");
  fs::create_directories(folder / "empty");
  connectors::manager::ConnectorManager m(dir());
  std::vector<std::string> names;
  for (const auto& c : m.list_connectors()) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "generic-webhook", "secretary-webapp", "webapp-network",
                                             "zelm-bridge-entry"}));
  EXPECT_EQ(m.get_connector("generic-webhook")->runtime, "http");
  EXPECT_FALSE(m.get_connector("Generic-webhook"));

  connectors::InboundMessage msg;
  msg.text = "lost";
  m.publish_inbound(msg);  // no subscriber: returns, the event is gone
  m.publish_delete("c", "p", {});
  auto rx = m.subscribe_inbound();
  // A subscriber sees only what is published after it subscribed, so the two earlier events are
  // not waiting for it.
  EXPECT_EQ(rx.try_recv().kind, core::BroadcastRecv<connectors::manager::InboundEvent>::Kind::Empty);
  // The channel keeps the latest 256 events. These 300 and the deletion make 301, so 301 - 256 =
  // 45 are lost and message "45" is the oldest still available.
  for (int i = 0; i < 300; ++i) {
    msg.text = std::to_string(i);
    m.publish_inbound(msg);
  }
  m.publish_delete("c", "p", {"m1"});
  // The loss is reported once, with its count, before the remaining events are delivered.
  auto first = rx.try_recv();
  ASSERT_EQ(first.kind, core::BroadcastRecv<connectors::manager::InboundEvent>::Kind::Lagged);
  EXPECT_EQ(first.skipped, 45u);
  auto next = rx.try_recv();
  ASSERT_EQ(next.kind, core::BroadcastRecv<connectors::manager::InboundEvent>::Kind::Value);
  EXPECT_EQ(std::get<connectors::InboundMessage>(*next.value).text, "45");
}

// The same limit without the extra deletion: 300 - 256 = 44 are lost, and messages 44 to 299
// arrive complete and in order.
TEST_F(ManagerTest, OneSubscriberThreeHundredBehindMissesFortyFour) {
  connectors::manager::ConnectorManager m(dir());
  auto rx = m.subscribe_inbound();
  connectors::InboundMessage msg;
  for (int i = 0; i < 300; ++i) {
    msg.text = std::to_string(i);
    m.publish_inbound(msg);
  }
  auto lag = rx.recv();
  ASSERT_EQ(lag.kind, core::BroadcastRecv<connectors::manager::InboundEvent>::Kind::Lagged);
  EXPECT_EQ(lag.skipped, 44u);
  for (int i = 44; i < 300; ++i) {
    auto r = rx.recv();
    ASSERT_EQ(r.kind, core::BroadcastRecv<connectors::manager::InboundEvent>::Kind::Value);
    EXPECT_EQ(std::get<connectors::InboundMessage>(*r.value).text, std::to_string(i));
  }
  // Nothing may follow message 299: neither a duplicate nor a second lag report.
  EXPECT_EQ(rx.try_recv().kind, core::BroadcastRecv<connectors::manager::InboundEvent>::Kind::Empty);
}

// Looks up a channel's company first with no manager, then through one manager, then through its
// successor, and finally after both are gone. The file is emptied along the way so that each
// answer can come from one source only.
TEST_F(ManagerTest, CompanyOfAChannelReadsThroughTheStore) {
  write_file(dir() / "activity" / "workspaces.json", R"({"w1":{"id":"w1","company_id":"acme"}})");
  write_file(dir() / "data" / "channels.json", R"({"c1":{"id":"c1","workspace":"w1"}})");
  // No manager exists yet, so the files answer: channel c1 is in workspace w1, which belongs to
  // acme.
  EXPECT_EQ(companies::company_for_channel(dir(), "c1"), "acme");
  auto m = std::make_shared<connectors::manager::ConnectorManager>(dir());
  auto reg = connectors::manager::registration(m);
  // The store's view counts: a channel put there answers though the file is not read again.
  m->with_store([](ChannelStore& s) {
    // Takes a copy, so renaming it leaves the stored c1 alone; c2 inherits workspace w1 and with
    // it the company.
    auto c = *s.get("c1");
    c.id = "c2";
    s.put(c);
  });
  // With the file emptied, only the first manager's store can still know c2. A channel nobody
  // knows falls back to "default".
  write_file(dir() / "data" / "channels.json", "{}");
  EXPECT_EQ(companies::company_for_channel(dir(), "c2"), "acme");
  EXPECT_EQ(companies::company_for_channel(dir(), "nobody"), "default");
  // A second manager over the folder takes over; the first one going leaves it answering.
  auto second = std::make_shared<connectors::manager::ConnectorManager>(dir());
  // Created after the file was emptied, this manager starts without c2. That makes its answers
  // distinguishable from the first one's.
  second->answer_channel_companies(second);
  m.reset();
  reg = {};
  EXPECT_EQ(companies::company_for_channel(dir(), "c2"), "default");  // its store has no c2
  second->with_store([](ChannelStore& s) {
    Channel c;
    c.id = "c3";
    c.workspace = "w1";
    s.put(c);
  });
  // Empties the file again, so that acme for c3 can come only from the second manager's store.
  write_file(dir() / "data" / "channels.json", "{}");
  EXPECT_EQ(companies::company_for_channel(dir(), "c3"), "acme");
  // The registration does not own the manager: dropping this last reference ends its answers, and
  // the lookup is back to the empty file.
  second.reset();
  EXPECT_EQ(companies::company_for_channel(dir(), "c3"), "default");
}

}  // namespace
