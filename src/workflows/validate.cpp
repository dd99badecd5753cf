/*
 * Checks a workflow against the known staff names and channel ids and collects every problem
 * instead of stopping at the first. validate looks at the graph first (ids, start node, edges),
 * then at each node's settings and interactions, and last at the delivery targets. The helpers
 * append to one shared list, so the order of the calls is the order of the messages. Nothing is
 * changed and no state is kept between calls.
 */
#include "workflows/validate.hpp"

#include <algorithm>
#include <set>

#include "core/unicode.hpp"

namespace workflows {
namespace {

using Strings = std::vector<std::string>;

const Json* member(const Json& o, const char* key) { return core::json::get(o, key); }

// The first of `keys` that is present, whatever its value.
const Json* first_present(const Json& o, std::initializer_list<const char*> keys) {
  // The first key present decides, even if its value is unusable: with {"target": "", "to": "bob"}
  // the empty "target" is returned and "to" is not looked at.
  for (const char* k : keys)
    if (const Json* v = member(o, k)) return v;
  return nullptr;
}

// A missing or non-string value becomes empty text, so the messages can quote it without a further
// test.
std::string text_of(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }
// Differs from filled in how blanks count: " " is present but not filled. Numbers, null and
// objects are neither.
bool present(const Json* v) { return v && v->is_string() && !v->get_ref<const std::string&>().empty(); }
bool filled(const Json* v) { return v && v->is_string() && !core::text::is_blank(v->get_ref<const std::string&>()); }
bool contains(const Strings& list, const std::string& s) { return std::find(list.begin(), list.end(), s) != list.end(); }

// ["a", "b"] with JSON-style escapes of quote, backslash, tab, carriage return and line feed.
std::string quoted_list(const Strings& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : names[i]) switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
      }
    out += '"';
  }
  return out + "]";
}

// Accepts three spellings, tried in turn: the channel id itself, the id followed by "/" and more
// text, and the "secretary_" form. An empty channel list matches nothing.
bool names_channel_input(const std::string& value, const Strings& channels) {
  for (const auto& c : channels)
    if (value == c) return true;
  // The length test comes first so that the character after the id exists. For the channel "mail",
  // "mail/work" has "/" at index 4 and passes, while "mailbox" has "b" there and does not.
  for (const auto& c : channels)
    if (value.size() > c.size() && value.compare(0, c.size(), c) == 0 && value[c.size()] == '/') return true;
  constexpr std::string_view kDash = "secretary-";
  for (const auto& c : channels) {
    // A leading "secretary-" is dropped before the underscore form is built, so the channels
    // "mail" and "secretary-mail" both accept "secretary_mail".
    std::string_view rest = c;
    if (rest.substr(0, kDash.size()) == kDash) rest.remove_prefix(kDash.size());
    if (value == "secretary_" + std::string(rest)) return true;
  }
  return false;
}

// One branch per node kind, each adding its own messages. A kind without a branch adds none, so a
// new kind goes unchecked until it gets a branch here.
void check_settings(const Node& n, const Strings& staff, const Strings& channels, Strings& out) {
  const Json& x = n.extra;
  const std::string node = "node '" + n.id + "'";
  const std::string& k = n.kind;
  // Needs an exact channel id, unlike "start.channel" below, which also takes the longer spellings
  // of names_channel_input.
  auto known_channel = [&] {
    const Json* c = member(x, "channel");
    if (!present(c) || !contains(channels, c->get<std::string>()))
      out.push_back(node + " references unknown channel '" + text_of(c) + "'");
  };
  auto has_route = [&](const char* r) { return contains(n.routes, r); };
  if (k == "act.agent" || k == "act.task") {
    const Json* s = member(x, "staff");
    if (!present(s) || !contains(staff, s->get<std::string>()))
      out.push_back(node + " references unknown staff '" + text_of(s) + "'");
  } else if (k == "act.notify" || k == "out.deliver") {
    known_channel();
  } else if (k == "act.interface") {
    known_channel();
    if (!present(member(x, "interface"))) out.push_back(node + " needs an interface (e.g. send_message)");
    const Json* args = member(x, "args");
    // An empty args object does not count, so {"args": {}} without a target is still reported.
    const bool has_args = args && args->is_object() && !args->empty();
    if (!filled(first_present(x, {"target", "to", "peer"})) && !has_args)
      out.push_back(node + " needs a target (peer) or args — otherwise it cannot send anything");
  } else if (k == "act.group") {
    if (!present(member(x, "group"))) out.push_back(node + " (act.group) needs a group id");
  } else if (k == "act.group.post") {
    if (!present(member(x, "group"))) out.push_back(node + " needs a group to post into");
  } else if (k == "act.group.note") {
    if (!present(member(x, "group"))) out.push_back(node + " (act.group.note) needs a group");
    if (!filled(member(x, "content"))) out.push_back(node + " (act.group.note) needs content");
  } else if (k == "act.group.task") {
    if (!present(member(x, "group"))) out.push_back(node + " (act.group.task) needs a group");
    if (!filled(member(x, "title"))) out.push_back(node + " (act.group.task) needs a title");
  } else if (k == "act.group.event") {
    if (!present(member(x, "group"))) out.push_back(node + " (act.group.event) needs a group");
    // One message covers both members, so a node lacking title and start is reported once.
    if (!filled(member(x, "title")) || !filled(member(x, "start")))
      out.push_back(node + " (act.group.event) needs a title and a start");
  } else if (k == "act.routine") {
    if (!present(member(x, "routine"))) out.push_back(node + " needs a routine to run");
  } else if (k == "act.archive") {
    if (!filled(first_present(x, {"source", "path"})))
      out.push_back(node + " (act.archive) needs a source (supports ${path})");
  } else if (k == "act.email.attachments") {
    if (!filled(member(x, "message_id")))
      out.push_back(node + " (act.email.attachments) needs a message_id (supports ${message_id})");
  } else if (k == "start.channel") {
    const Json* c = member(x, "channel");
    if (!present(c) || !names_channel_input(c->get<std::string>(), channels))
      out.push_back(node + " references unknown channel input '" + text_of(c) + "'");
  } else if (k == "start.fs_input") {
    if (!present(first_present(x, {"fs_input", "input", "entry"})))
      out.push_back(node + " needs a Files & Folders watcher (fs_input)");
  } else if (k == "start.folder" || k == "start.file_update") {
    // Either source is enough: a node whose watcher is missing or empty still passes with a
    // non-empty path.
    if (!present(first_present(x, {"fs_input", "input"})) && !present(member(x, "path")))
      out.push_back(node + " needs either a watcher (fs_input) or a path");
  } else if (k == "start.briefing") {
    if (!present(member(x, "cron"))) out.push_back(node + " (start.briefing) needs a cron");
  } else if (k == "wait.reply") {
    // Both outcomes must be declared: routes ["reply"] alone are reported, and so is a node
    // without routes.
    if (!has_route("reply") || !has_route("timeout")) out.push_back(node + " (wait.reply) needs routes [\"reply\", \"timeout\"]");
  } else if (k == "wait.delay") {
    if (!has_route("done")) out.push_back(node + " (wait.delay) needs route [\"done\"]");
  }
}

// Applies the same kind of checks to the interactions attached to a node, whatever the node's own
// kind.
void check_interactions(const Node& n, Strings& out) {
  const std::string node = "node '" + n.id + "'";
  for (const auto& i : n.interactions) {
    // A disabled interaction is skipped before any check, so an unfinished one does not block
    // publishing.
    if (!i.enabled) continue;
    const Json& c = i.config;
    const std::string which = node + " interaction '" + i.id + "'";
    if (i.kind.empty()) {
      out.push_back(node + " has an interaction with empty kind");
    } else if (i.kind == "task") {
      if (!filled(member(c, "title"))) out.push_back(which + " (task) needs a title");
    } else if (i.kind == "note") {
      if (!filled(member(c, "content"))) out.push_back(which + " (note) needs content");
    } else if (i.kind == "event") {
      if (!filled(member(c, "title")) || !filled(member(c, "start"))) out.push_back(which + " (event) needs title + start");
    } else if (i.kind == "channel") {
      // The channel only has to be non-empty here; it is not compared with the configured
      // channels, which this function does not receive.
      if (!present(member(c, "channel")) || !filled(member(c, "to"))) out.push_back(which + " (channel) needs channel + to");
    } else if (i.kind == "archive") {
      if (!filled(first_present(c, {"source", "path"}))) out.push_back(which + " (archive) needs a source");
    } else if (i.kind == "workflow") {
      if (!filled(member(c, "workflow_id"))) out.push_back(which + " (workflow) needs a workflow_id");
    } else {
      // Unlike an unlisted node kind, an unlisted interaction kind is itself a problem.
      out.push_back(node + " has unknown interaction kind '" + i.kind + "'");
    }
  }
}

}  // namespace

Strings validate(const Workflow& wf, const Strings& staff, const Strings& channels) {
  Strings out;
  std::set<std::string> seen;
  // Each repeat is reported, not each id: three nodes named "a" give two messages.
  for (const auto& n : wf.nodes)
    if (!seen.insert(n.id).second) out.push_back("duplicate node id '" + n.id + "'");

  // An empty workflow gets two messages, since it has no start node either.
  if (wf.nodes.empty()) out.push_back("workflow has no nodes");
  if (std::none_of(wf.nodes.begin(), wf.nodes.end(), [](const Node& n) { return n.kind.rfind("start.", 0) == 0; }))
    out.push_back("workflow has no start node");

  for (const auto& e : wf.edges) {
    // An edge can fail at both ends, and each end gets its own message. The route test further
    // down needs the source node, so it is passed over when that node is unknown.
    const Node* from = wf.find_node(e.from);
    if (!from) out.push_back("edge '" + e.from + "' references unknown from node '" + e.from + "'");
    if (!wf.find_node(e.to))
      out.push_back("edge '" + e.from + "-" + e.route + "' references unknown to node '" + e.to + "'");
    // A node that declares no routes accepts any, and "done" is accepted from every node. With
    // routes ["reply", "timeout"], an edge on "done" passes and one on "later" is reported.
    if (from && !from->routes.empty() && e.route != "done" && !contains(from->routes, e.route))
      out.push_back("edge '" + e.from + "-" + e.route + "' route not declared in node '" + e.from + "' routes " +
                    quoted_list(from->routes));
  }

  for (const auto& n : wf.nodes) {
    check_settings(n, staff, channels, out);
    check_interactions(n, out);
  }

  // The part before the first "|" is the channel: "mail|bob" is checked as "mail", and "|bob" as
  // an empty name. A target without a bar is not checked.
  for (const auto& target : wf.meta.deliver_to) {
    auto bar = target.find('|');
    if (bar == std::string::npos) continue;
    std::string channel = target.substr(0, bar);
    if (!contains(channels, channel)) out.push_back("deliver_to references unknown channel '" + channel + "'");
  }
  return out;
}

}  // namespace workflows
