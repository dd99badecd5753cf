// The lenient readers and the writers of the channel records.
#include <gtest/gtest.h>

#include "connectors/reader.hpp"
#include "connectors/types.hpp"
#include "core/json.hpp"

namespace {

using connectors::Capability;
using connectors::Channel;
using connectors::ChannelCapabilities;
using connectors::IgnoredPeer;
using connectors::InterfaceDef;
using connectors::reader::read_body;
using connectors::reader::read_parsed;
using connectors::reader::read_text;
using core::json::Json;

// Joins the member names with commas in the order items() yields them, so one string comparison
// checks the set of keys and their order together: {"id":1,"title":2} gives "id,title", and an
// empty object gives "".
std::string keys_of(const Json& o) {
  std::string out;
  for (const auto& [k, v] : o.items()) out += (out.empty() ? "" : ",") + k;
  return out;
}

// Only `id` has no default, so this text is the shortest object that reads. The writer still puts
// out every key: defaults are written in full rather than left out.
TEST(ChannelRecord, IdAloneReadsDefaultsAndWritesThirteenKeysInOrder) {
  auto ch = read_text<Channel>(R"({"id":"sales"})");
  // ASSERT rather than EXPECT, because the lines below dereference the result. The streamed error
  // is evaluated only when the check fails.
  ASSERT_TRUE(ch) << ch.error().message;
  EXPECT_TRUE(ch->enabled);
  EXPECT_FALSE(ch->builtin);
  EXPECT_TRUE(ch->config.is_null());
  EXPECT_TRUE(ch->state.is_null());
  EXPECT_EQ(ch->connection.mode, "direct");
  EXPECT_EQ(ch->connection.transport, "http");
  Json j = ch->to_json();
  // The order matters beyond looks: it is also the order in which the array form of a channel
  // assigns its elements, as the positional rows of the next test show.
  EXPECT_EQ(keys_of(j),
            "id,workspace,connector,title,enabled,config,allow_from,state,routing,capabilities,connection,ignore,builtin");
  // Nested records that were absent from the input are written with their own full set of keys
  // too. Comparing the compact text fixes their member order as well as their values.
  EXPECT_EQ(core::json::dump_compact(j["routing"]),
            R"({"mode":"","default_staff":"","peers":{},"workflow":"","group":""})");
  EXPECT_EQ(core::json::dump_compact(j["capabilities"]), R"({"inputs":[],"interfaces":[],"outputs":[]})");
  EXPECT_EQ(core::json::dump_compact(j["connection"]),
            R"({"mode":"direct","bridge_url":"","entry":"","transport":"http","local_url":"","secret_token":""})");
  // An empty connection object reads with empty texts, not the defaults of the record.
  auto empty_conn = read_text<Channel>(R"({"id":"a","connection":{}})");
  ASSERT_TRUE(empty_conn);
  EXPECT_EQ(empty_conn->connection.mode, "");
  // An empty mode counts as not being a bridge; the mode "bridge" gives true in CapabilityRecords
  // below.
  EXPECT_FALSE(empty_conn->connection.is_bridge());
}

// Each row is a text and the exact message it must fail with, so a changed wording breaks the test
// as surely as a changed rule.
TEST(ChannelRecord, RefusalsAndAcceptances) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // The rows cover four rules. Names match by case, so "ID" does not supply `id`. Null reads for
  // config and state but is refused for the other fields tried here. Unknown members are skipped
  // at any depth, as "extra" shows. An array assigns fields by position and may stop early: one
  // element is enough because `id` comes first, none leaves it missing, and fourteen is one too
  // many.
  const Case cases[] = {
      {R"({"ID":"a"})", "missing field `id`"},
      {R"({"id":"a","title":"x","title":"y"})", "duplicate field `title`"},
      {R"({"id":"a","config":null,"state":null})", nullptr},
      {R"({"id":"a","enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"a","workspace":null})", "invalid type: null, expected a string"},
      {R"({"id":"a","allow_from":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"a","routing":null})", "invalid type: null, expected struct ChannelRouting"},
      {R"({"id":"a","title":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","builtin":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"id":"a","extra":{"deep":[1,{"x":null}]}})", nullptr},
      {R"({"id":"a","routing":{"peers":{"42":5}}})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","connection":{"mode":true}})", "invalid type: boolean `true`, expected a string"},
      {R"({"id":"a","ignore":[{"Peer":"x"}]})", "missing field `peer`"},
      {R"({"id":"a","ignore":[{"peer":"x","aliases":null}]})", "invalid type: null, expected a sequence"},
      {R"({"id":"a","capabilities":{"interfaces":[{"name":"x","args":[{"name":"a","required":"yes"}]}]}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"id":"a","capabilities":{"outputs":null}})", "invalid type: null, expected a sequence"},
      {R"([])", "invalid length 0, expected struct Channel with 13 elements"},
      {R"(["a"])", nullptr},
      {R"(["a","w","c","t",false])", nullptr},
      {R"(["a","","","",true,null,[],null,{},{},{},[],false])", nullptr},
      {R"(["a","","","",true,null,[],null,{},{},{},[],false,1])",
       "invalid length 14, expected struct Channel with 13 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct Channel"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Channel>(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message;
    } else {
      // Stops the test if a bad text reads, since error() on the next line has a meaning only for
      // a failed read. The rows after it are then not tried.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
  // The row above only shows that five elements are accepted; this checks where they land. The
  // fifth, false, must reach `enabled`, whose default is true, so a dropped element would show.
  auto five = read_text<Channel>(R"(["a","w","c","t",false])");
  ASSERT_TRUE(five);
  EXPECT_EQ(five->workspace, "w");
  EXPECT_EQ(five->title, "t");
  EXPECT_FALSE(five->enabled);
}

// A repeated name is an error among the record's own fields but not inside free-form values or
// maps. In config, "b" keeps the place of its first appearance and takes the value of its last,
// hence {"b":3,"a":2}.
TEST(ChannelRecord, ValuesKeepTheirOrderAndRepeatedNamesInsideKeepTheLast) {
  auto ch = read_text<Channel>(R"({"id":"a","config":{"b":1,"a":2,"b":3},"routing":{"peers":{"p":"x","p":"y"}}})");
  ASSERT_TRUE(ch) << ch.error().message;
  EXPECT_EQ(core::json::dump_compact(ch->config), R"({"b":3,"a":2})");
  EXPECT_EQ(ch->routing.peers.at("p"), "y");
}

// read_body puts the path of the failing field before the message. For a missing field the path
// ends in the name that was expected, and list positions count from zero, so ignore[1] is the
// second entry.
TEST(ChannelRecord, BodyErrorsNameTheFailingKeysPath) {
  auto r = read_body<Channel>(R"({"id":"a","capabilities":{"inputs":[{"title":"t"}]}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "capabilities.inputs[0].id: missing field `id`");
  r = read_body<Channel>(R"({"id":"a","ignore":[{"peer":"x"},{"title":"t"}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ignore[1].peer: missing field `peer`");
  // The file reader gives the same error without the path.
  r = read_text<Channel>(R"({"id":"a","ignore":[{"peer":"x"},{"title":"t"}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "missing field `peer`");
}

// Given directly to read_text, this text is refused with a duplicate field error. Going through
// core::json::parse first accepts it and the later title wins, so the two routes differ for input
// that repeats a key.
TEST(ChannelRecord, ParsedValueKeepsTheLaterOfRepeatedKeys) {
  auto v = core::json::parse(R"({"id":"a","title":"x","title":"y"})");
  ASSERT_TRUE(v);
  auto ch = read_parsed<Channel>(*v);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->title, "y");
}

// The smaller records follow the channel's rules: the first field is required, the rest have
// defaults, and an array assigns by position with a bound on its length.
TEST(CapabilityRecords, DefaultsPositionalFormsAndWriting) {
  auto cap = read_text<Capability>(R"({"id":"message.received"})");
  ASSERT_TRUE(cap);
  EXPECT_EQ(core::json::dump_compact(cap->to_json()),
            R"({"id":"message.received","title":"","description":"","interface":null})");
  auto empty_iface = read_text<Capability>(R"({"id":"x","interface":""})");
  ASSERT_TRUE(empty_iface);
  // An empty interface text is not the same as none: a missing one is written as null, an empty
  // one as "". Folding the two together would change a record on its way through.
  EXPECT_EQ(core::json::dump_compact(empty_iface->to_json()["interface"]), R"("")");
  EXPECT_EQ(read_text<Capability>(R"([])").error().message,
            "invalid length 0, expected struct Capability with 4 elements");
  EXPECT_EQ(read_text<Capability>(R"(["a","b","c","d","e"])").error().message,
            "invalid length 5, expected struct Capability with 4 elements");
  // One element suffices because it fills `id`; the three fields after it take their defaults.
  EXPECT_EQ(read_text<Capability>(R"(["a"])")->id, "a");
  EXPECT_EQ(read_text<IgnoredPeer>(R"([])").error().message,
            "invalid length 0, expected struct IgnoredPeer with 4 elements");
  EXPECT_EQ(read_text<IgnoredPeer>(R"(["42"])")->peer, "42");
  EXPECT_EQ(read_text<InterfaceDef>(R"(["send_message"])")->name, "send_message");
  EXPECT_EQ(read_text<InterfaceDef>(R"({"Name":"x"})").error().message, "missing field `name`");
  auto iface = read_text<InterfaceDef>(R"({"name":"n","x":{"y":1}})");
  ASSERT_TRUE(iface);
  // The unknown member "x" is accepted on reading but not carried along, so writing the record
  // back drops it.
  EXPECT_EQ(core::json::dump_compact(iface->to_json()), R"({"name":"n","title":"","description":"","args":[]})");
  // None of the three lists is required, so an empty array reads as an empty set here, while the
  // same text is refused for Capability, which needs an id.
  auto set = read_text<ChannelCapabilities>("[]");
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->inputs.empty() && set->interfaces.empty() && set->outputs.empty());
  // A lone element fills `mode`, the first field. The connection has six fields, so the array of
  // seven below is refused.
  auto conn = read_text<connectors::ChannelConnection>(R"(["bridge"])");
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->is_bridge());
  EXPECT_FALSE(read_text<connectors::ChannelConnection>(R"(["a","b","c","d","e","f","g"])"));
  // Duplicate ids and order survive a round trip.
  auto dup = read_text<ChannelCapabilities>(R"({"inputs":[{"id":"b"},{"id":"a"},{"id":"b"}]})");
  ASSERT_TRUE(dup);
  // Goes out through to_json and back through read_parsed. Comparing whole sets covers each field,
  // and the third entry still being "b" shows that equal ids are neither merged nor sorted.
  auto again = read_parsed<ChannelCapabilities>(dup->to_json());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *dup);
  EXPECT_EQ(again->inputs[2].id, "b");
}

// Three TOML spellings of one capability set must give equal records. The first is the reference
// that the other two are compared with.
TEST(CapabilityRecords, TomlFormsReadAlike) {
  const char* array_of_tables = R"(
name = "p"
[capabilities]
[[capabilities.inputs]]
id = "message.received"
title = "In"
[[capabilities.interfaces]]
name = "send_message"
description = "Send."
[[capabilities.interfaces.args]]
name = "to"
type = "string"
required = true
[[capabilities.outputs]]
id = "message.send"
interface = "send_message"
)";
  const char* inline_form = R"(
name = "p"
capabilities = { inputs = [ { id = "message.received", title = "In" } ], interfaces = [ { name = "send_message", description = "Send.", args = [ { name = "to", type = "string", required = true } ] } ], outputs = [ { id = "message.send", interface = "send_message" } ] }
)";
  // This form also mixes in positional arrays. In ["to", "", "string", "", true] the third element
  // is the type and the fifth the required flag. The output array has five elements for a record
  // of four fields: the surplus one is ignored here, whereas read_text refuses a Capability of
  // five.
  const char* dotted = R"(
name = "p"
capabilities.inputs = [ { id = "message.received", title = "In" } ]
capabilities.interfaces = [ { name = "send_message", description = "Send.", args = [ ["to", "", "string", "", true] ] } ]
capabilities.outputs = [ ["message.send", "", "", "send_message", "surplus"] ]
)";
  auto a = connectors::capabilities_from_toml(array_of_tables);
  auto b = connectors::capabilities_from_toml(inline_form);
  auto c = connectors::capabilities_from_toml(dotted);
  // All three must have read before any is dereferenced below.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  ASSERT_EQ(a->interfaces.size(), 1u);
  EXPECT_TRUE(a->interfaces[0].args[0].required);
  EXPECT_EQ(a->outputs[0].interface, "send_message");
  // A missing key stays nullopt rather than becoming an empty text, matching the null that the
  // JSON writer gives.
  EXPECT_EQ(a->inputs[0].interface, std::nullopt);
  // No table: no declared set; an empty table: a declared, empty set; a bad value: none.
  EXPECT_FALSE(connectors::capabilities_from_toml("name = \"p\"\n"));
  auto empty = connectors::capabilities_from_toml("name = \"p\"\n[capabilities]\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->inputs.empty() && empty->interfaces.empty() && empty->outputs.empty());
  // One bad record discards the whole set instead of just that entry. The same holds for an
  // interface without a name and for text that is not valid TOML.
  EXPECT_FALSE(connectors::capabilities_from_toml("[[capabilities.outputs]]\nid = \"x\"\ninterface = 5\n"));
  EXPECT_FALSE(connectors::capabilities_from_toml("[[capabilities.interfaces]]\ntitle = \"no name\"\n"));
  EXPECT_FALSE(connectors::capabilities_from_toml("capabilities = [\n"));
}

// The order is peer_uid, peer, sender_uid, then the aliases as given. Unset uids are left out, so
// a message with just a peer yields one candidate. Aliases are passed on unfiltered: the empty one
// and the repeat of "p1" both stay, which makes six.
TEST(InboundMessage, IdentityCandidatesInOrderAndCopiesIndependent) {
  connectors::InboundMessage m;
  m.peer = "p1";
  EXPECT_EQ(m.identity_candidates(), std::vector<std::string>{"p1"});
  m.peer_uid = "u1";
  m.sender_uid = "s1";
  m.peer_aliases = {"a1", "", "p1"};
  EXPECT_EQ(m.identity_candidates(), (std::vector<std::string>{"u1", "p1", "s1", "a1", "", "p1"}));
  auto copy = m;
  // Changing the copy's list must leave the original at its three aliases.
  copy.peer_aliases.push_back("x");
  EXPECT_EQ(m.peer_aliases.size(), 3u);
}

}  // namespace
