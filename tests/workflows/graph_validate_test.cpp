/*
 * Feeds workflow documents written as JSON text through parsing, then checks the graph lookups and
 * the validator on them, with no app or disk involved. Lookup results are flattened to short
 * strings of node ids, and validation results are compared as whole lists, so order and repeats
 * count as much as content. The known staff and channels are passed in by each validation call,
 * which lets one document be checked against different surroundings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workflows/document.hpp"
#include "workflows/validate.hpp"

namespace wf = workflows;
using core::json::Json;
using Strings = std::vector<std::string>;

namespace {

// A function that returns a value can't use a fatal gtest assertion, so a document that fails to
// load is recorded with EXPECT and an empty workflow is returned. The error text is read only when
// the check fails.
wf::Workflow doc(const std::string& text) {
  auto r = wf::Workflow::from_json(core::json::parse_strict(text).value());
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? *r : wf::Workflow{};
}

// Joins the ids in the order given and keeps repeats, so two pointers to D read "D,D"; an empty
// list reads "".
std::string ids(const std::vector<const wf::Node*>& nodes) {
  std::string out;
  for (const auto* n : nodes) out += (out.empty() ? "" : ",") + n->id;
  return out;
}

// A null result becomes "-", which keeps "no start node" comparable as plain text next to real
// ids.
std::string start_of(const wf::Workflow& w, const std::string& kind, const std::string& payload) {
  const wf::Node* n = w.start_node(kind, core::json::parse(payload).value());
  return n ? n->id : "-";
}

}  // namespace

TEST(WorkflowGraph, NextNodes) {
  // B has an edge to a node that doesn't exist, C has two identical edges, and D has none going
  // out; each shape is queried below.
  auto w = doc(R"({"id":"w","nodes":[
      {"id":"A","kind":"act.web","routes":[]},{"id":"B","kind":"act.web","routes":[]},
      {"id":"C","kind":"act.web","routes":[]},{"id":"D","kind":"act.web","routes":[]}],
    "edges":[{"from":"A","to":"B","route":"yes"},{"from":"A","to":"C","route":"done"},
             {"from":"B","to":"ghost","route":"x"},{"from":"B","to":"C","route":"done"},
             {"from":"C","to":"D","route":"done"},{"from":"C","to":"D","route":"done"}]})");
  // A direct route match stands alone: A's "done" edge to C isn't added to the result.
  EXPECT_EQ(ids(w.next_nodes("A", "yes")), "B");
  // No edge of A carries "no", so its "done" edge acts as the catch-all and leads to C.
  EXPECT_EQ(ids(w.next_nodes("A", "no")), "C");
  EXPECT_EQ(ids(w.next_nodes("A", "done")), "C");
  EXPECT_EQ(ids(w.next_nodes("B", "x")), "");  // matched edges to no node: no catch-all
  // The catch-all follows both "done" edges and doesn't merge them, so D is returned twice.
  EXPECT_EQ(ids(w.next_nodes("C", "any")), "D,D");
  EXPECT_EQ(ids(w.next_nodes("D", "done")), "");
}

TEST(WorkflowGraph, StartNodeByTrigger) {
  // Node order matters here. The agent comes first but is no start node, so "sched" is the general
  // fallback; fs1 and ch1 come before their siblings and win when no entry matches.
  auto w = doc(R"({"id":"w","nodes":[
      {"id":"agent","kind":"act.agent","routes":[]},
      {"id":"sched","kind":"start.schedule","routes":[]},
      {"id":"fs1","kind":"start.fs_input","routes":[],"extra":{"fs_input":"inbox"}},
      {"id":"fs2","kind":"start.fs_input","routes":[],"extra":{"input":"watch-2"}},
      {"id":"ch1","kind":"start.channel","routes":[],"extra":{"channel":"tg"}},
      {"id":"ch2","kind":"start.channel","routes":[],"extra":{"channel":"mail"}},
      {"id":"demand","kind":"start.on_demand","routes":[]},
      {"id":"iv","kind":"start.interval","routes":[]}]})");
  // Each row is a trigger kind, its payload and the id expected to start. An entry selects by
  // exact match: "mail/group:7" equals neither "tg" nor "mail", so the first channel node, ch1, is
  // used. Once "entry" is present, even as a number or empty text, "entry_id" is not consulted in
  // its place.
  struct Case {
    const char* kind;
    const char* payload;
    const char* start;
  } cases[] = {
      {"fs_input", R"({"entry":"watch-2"})", "fs2"},
      {"fs_input", R"({"entry_id":"inbox"})", "fs1"},
      {"fs_input", R"({"entry":42,"entry_id":"watch-2"})", "fs1"},  // entry present, not a string
      {"fs_input", R"({"entry":""})", "fs1"},
      {"briefing", "{}", "sched"},  // no briefing node: the schedule node
      {"schedule", "{}", "sched"},
      {"interval", "{}", "iv"},
      {"channel_message", R"({"entry":"mail"})", "ch2"},
      {"channel_message", R"({"entry":"mail/group:7"})", "ch1"},
      {"on_demand", "{}", "demand"},
      {"group", "{}", "demand"},
      {"new_file", "{}", "sched"},  // general fallback: the first start node
      {"on_demand", R"({"node_id":"agent"})", "demand"},  // not a start node: passed over
      {"on_demand", R"({"node_id":"iv"})", "iv"},
  };
  // Kind and payload are printed on failure because all rows share this one check.
  for (const auto& c : cases) EXPECT_EQ(start_of(w, c.kind, c.payload), c.start) << c.kind << " " << c.payload;

  // Both nodes have the same kind and differ only in the "input" key. Its mere presence, even as
  // null, makes "f" win for fs_input over the earlier f0, while new_file simply takes the first
  // start node.
  auto folder = doc(R"({"id":"w","nodes":[{"id":"f0","kind":"start.folder","routes":[]},
      {"id":"f","kind":"start.folder","routes":[],"extra":{"input":null}}]})");
  EXPECT_EQ(start_of(folder, "fs_input", "{}"), "f");
  EXPECT_EQ(start_of(folder, "new_file", "{}"), "f0");
  // The schedule node comes first, yet a briefing trigger prefers the briefing node; the schedule
  // stands in only when there is none.
  auto briefing = doc(R"({"id":"w","nodes":[{"id":"s","kind":"start.schedule","routes":[]},
      {"id":"b","kind":"start.briefing","routes":[]}]})");
  EXPECT_EQ(start_of(briefing, "briefing", "{}"), "b");
  EXPECT_EQ(start_of(briefing, "schedule", "{}"), "s");
  // Without a start node there is nothing to fall back on, and naming the agent by node_id doesn't
  // make it one.
  auto none = doc(R"({"id":"w","nodes":[{"id":"a","kind":"act.agent","routes":[]}]})");
  EXPECT_EQ(start_of(none, "on_demand", "{}"), "-");
  EXPECT_EQ(start_of(none, "schedule", R"({"node_id":"a"})"), "-");
}

// Every message of the node-kind and interaction tables once, in the order they are found.
TEST(WorkflowValidate, KindTableMessages) {
  // Some entries are here to stay silent: "if2" has a blank target but non-empty args, "fo" has an
  // unusable watcher but a path, "plug" has an unlisted kind, and the disabled interaction has no
  // kind at all. The interaction "ok" passes with channel "zz", so that channel isn't checked
  // against the known ones.
  auto w = doc(R"({"id":"w","meta":{"deliver_to":["tg|42","nobar","|x","mail|y"]},"nodes":[
    {"id":"s","kind":"start.schedule","routes":[]},
    {"id":"ag","kind":"act.agent","routes":[]},
    {"id":"tk","kind":"act.task","routes":[],"extra":{"staff":"zed"}},
    {"id":"no","kind":"act.notify","routes":[],"extra":{"channel":"mail"}},
    {"id":"if","kind":"act.interface","routes":[],"extra":{"channel":"tg","args":{}}},
    {"id":"if2","kind":"act.interface","routes":[],"extra":{"channel":"tg","interface":"send","target":"  ","args":{"a":1}}},
    {"id":"gr","kind":"act.group","routes":[]},
    {"id":"gp","kind":"act.group.post","routes":[],"extra":{"group":""}},
    {"id":"gn","kind":"act.group.note","routes":[],"extra":{"content":"  "}},
    {"id":"gt","kind":"act.group.task","routes":[],"extra":{"group":"g"}},
    {"id":"ge","kind":"act.group.event","routes":[]},
    {"id":"rt","kind":"act.routine","routes":[]},
    {"id":"ar","kind":"act.archive","routes":[],"extra":{"source":5,"path":"a.txt"}},
    {"id":"em","kind":"act.email.attachments","routes":[]},
    {"id":"sc","kind":"start.channel","routes":[],"extra":{"channel":"other"}},
    {"id":"sf","kind":"start.fs_input","routes":[],"extra":{"fs_input":""}},
    {"id":"fo","kind":"start.folder","routes":[],"extra":{"fs_input":3,"path":"in/"}},
    {"id":"fu","kind":"start.file_update","routes":[]},
    {"id":"br","kind":"start.briefing","routes":[]},
    {"id":"wr","kind":"wait.reply","routes":["reply"]},
    {"id":"wd","kind":"wait.delay","routes":["later"]},
    {"id":"web","kind":"act.web","routes":[],"extra":{}},
    {"id":"plug","kind":"my.plugin","routes":[]},
    {"id":"ix","kind":"act.web","routes":[],"interactions":[
      {"enabled":false},{"id":"e"},{"id":"t","kind":"task"},{"id":"n","kind":"note"},
      {"id":"v","kind":"event","config":{"title":"x"}},{"id":"c","kind":"channel","config":{"channel":"zz","to":" "}},
      {"id":"a","kind":"archive","config":{"path":" "}},{"id":"f","kind":"workflow"},{"id":"u","kind":"fax"},
      {"id":"ok","kind":"channel","config":{"channel":"zz","to":"bob"}}]}]})");
  // Messages follow document order, several for one node stay together, and deliver_to comes last.
  // Of its four entries only "|x" and "mail|y" are reported; "nobar", without a separator, adds
  // nothing.
  Strings expected = {
      "node 'ag' references unknown staff ''",
      "node 'tk' references unknown staff 'zed'",
      "node 'no' references unknown channel 'mail'",
      "node 'if' needs an interface (e.g. send_message)",
      "node 'if' needs a target (peer) or args — otherwise it cannot send anything",
      "node 'gr' (act.group) needs a group id",
      "node 'gp' needs a group to post into",
      "node 'gn' (act.group.note) needs a group",
      "node 'gn' (act.group.note) needs content",
      "node 'gt' (act.group.task) needs a title",
      "node 'ge' (act.group.event) needs a group",
      "node 'ge' (act.group.event) needs a title and a start",
      "node 'rt' needs a routine to run",
      "node 'ar' (act.archive) needs a source (supports ${path})",
      "node 'em' (act.email.attachments) needs a message_id (supports ${message_id})",
      "node 'sc' references unknown channel input 'other'",
      "node 'sf' needs a Files & Folders watcher (fs_input)",
      "node 'fu' needs either a watcher (fs_input) or a path",
      "node 'br' (start.briefing) needs a cron",
      "node 'wr' (wait.reply) needs routes [\"reply\", \"timeout\"]",
      "node 'wd' (wait.delay) needs route [\"done\"]",
      "node 'ix' has an interaction with empty kind",
      "node 'ix' interaction 't' (task) needs a title",
      "node 'ix' interaction 'n' (note) needs content",
      "node 'ix' interaction 'v' (event) needs title + start",
      "node 'ix' interaction 'c' (channel) needs channel + to",
      "node 'ix' interaction 'a' (archive) needs a source",
      "node 'ix' interaction 'f' (workflow) needs a workflow_id",
      "node 'ix' has unknown interaction kind 'fax'",
      "deliver_to references unknown channel ''",
      "deliver_to references unknown channel 'mail'",
  };
  // The second argument lists the known staff, the third the known channels.
  EXPECT_EQ(wf::validate(w, {"ann"}, {"tg"}), expected);
}

TEST(WorkflowValidate, GraphAndChannelRules) {
  // Validation doesn't stop at the first finding: an empty document reports both the missing nodes
  // and the missing start.
  EXPECT_EQ(wf::validate(doc(R"({"id":"w"})"), {}, {}), (Strings{"workflow has no nodes", "workflow has no start node"}));

  // With "secretary-bot-1" known, the underscore spelling and the "/group:9" suffix are accepted
  // too. The id "s" occurs three times, and only the first of them declares routes.
  auto w = doc(R"({"id":"w","nodes":[
    {"id":"s","kind":"start.schedule","routes":["a","b\"\\\t"]},
    {"id":"c","kind":"start.channel","routes":[],"extra":{"channel":"secretary_bot-1"}},
    {"id":"c2","kind":"start.channel","routes":[],"extra":{"channel":"secretary-bot-1/group:9"}},
    {"id":"c3","kind":"start.channel","routes":[],"extra":{"channel":"secretary-bot-1"}},
    {"id":"s","kind":"act.web","routes":[]},{"id":"s","kind":"act.web","routes":[]}],
    "edges":[{"from":"x","to":"y","route":"r"},{"from":"s","to":"c","route":"done"},
             {"from":"s","to":"c","route":"z"},{"from":"c","to":"s","route":"anything"}]})");
  // Three nodes named "s" give two duplicate messages. The "z" edge is checked against the first
  // "s"; "done" needs no declaration, and "c", which declares no routes, accepts "anything".
  // Routes are printed JSON-escaped, so the quote, backslash and tab stay readable.
  Strings expected = {
      "duplicate node id 's'",
      "duplicate node id 's'",
      "edge 'x' references unknown from node 'x'",
      "edge 'x-r' references unknown to node 'y'",
      "edge 's-z' route not declared in node 's' routes [\"a\", \"b\\\"\\\\\\t\"]",
  };
  EXPECT_EQ(wf::validate(w, {}, {"secretary-bot-1"}), expected);

  // Without channels every channel reference fails; without staff every agent node does.
  auto refs = doc(R"({"id":"w","meta":{"deliver_to":["tg|1"]},"nodes":[
    {"id":"s","kind":"start.channel","routes":[],"extra":{"channel":"tg"}},
    {"id":"a","kind":"act.agent","routes":[],"extra":{"staff":"ann"}}]})");
  // The same document passes when both lists know its references, so the messages below come from
  // the empty lists alone.
  EXPECT_EQ(wf::validate(refs, {"ann"}, {"tg"}), Strings{});
  EXPECT_EQ(wf::validate(refs, {}, {}),
            (Strings{"node 's' references unknown channel input 'tg'", "node 'a' references unknown staff 'ann'",
                     "deliver_to references unknown channel 'tg'"}));
}
