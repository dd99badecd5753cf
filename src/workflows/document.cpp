/*
 * Reads workflow JSON into records and writes it back through one constexpr field table per record
 * type, and answers where a run enters the graph and which nodes follow a given one. Each
 * from_json passes its table to read_record, and list fields call from_json for their elements, so
 * a failure unwinds through nested readers that each leave a step in a thread-local trail.
 * read_text parses without positions first and repeats the work over a located parse only when the
 * read fails; locate and position then turn the trail into a path, line and column. The trail
 * points into the value being read, so it has to be used while that value lives and before the
 * next outermost read on the same thread.
 */
#include "workflows/document.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/json_located.hpp"
#include "core/record.hpp"

namespace workflows {
namespace {

namespace rec = core::record;
using core::Error;
using core::Result;
using core::Status;

// Where the failing read of one document stood: the element the error is about and the path
// down to it, innermost first. Every reader adds its step on the way out of a failure; the
// outermost reader of a document clears it before it starts.
struct Trail {
  std::vector<std::string> steps;
  // Not owned: it points into the caller's Json and is only meaningful until that value goes away.
  const Json* where = nullptr;
  // Number of ReadScope objects open on this thread; zero means the next reader is the outermost.
  int depth = 0;
};

Trail& trail() {
  thread_local Trail t;
  return t;
}

// Only the first call after a reset sets the element, because the innermost reader fails first;
// outer readers merely add steps. A bad kind in the third node leaves "kind", "[2]", "nodes".
void mark(const Json& at, std::string step) {
  Trail& t = trail();
  if (!t.where) t.where = &at;
  t.steps.push_back(std::move(step));
}

// Opened by every record reader: the outermost one starts a fresh trail.
class ReadScope {
 public:
  ReadScope() {
    Trail& t = trail();
    if (t.depth++ == 0) {
      t.steps.clear();
      t.where = nullptr;
    }
  }
  // Lowers the depth without clearing the trail, since locate reads it after the outermost reader
  // has returned.
  ~ReadScope() { --trail().depth; }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
};

// Lets a string literal be a template argument. N counts the terminating zero, which view() leaves
// out: "id" has N = 3 and a view of length 2.
template <size_t N>
struct Key {
  char s[N];
  constexpr Key(const char (&a)[N]) { std::copy_n(a, N, s); }
  constexpr std::string_view view() const { return {s, N - 1}; }
};

template <auto M>
using RecordOf = typename rec::detail::member_of<decltype(M)>::record;
template <auto M>
using MemberOf = typename rec::detail::member_of<decltype(M)>::type;

// A field read and written with core::json's conversions that names itself in the trail.
template <Key K, auto M>
constexpr rec::Field<RecordOf<M>> tracked(unsigned flags = 0) {
  using R = RecordOf<M>;
  // The key and the member pointer are template arguments, so neither lambda has to capture
  // anything.
  return rec::custom<R>(
      K.view(),
      [](const Json& v, R& r) -> Status {
        Status s = core::json::read_value(v, r.*M);
        // When a nested record has already marked the failing element, this adds just the key to
        // the path.
        if (!s.ok()) mark(v, std::string(K.view()));
        return s;
      },
      [](const R& r, Json& out) {
        out = core::json::write_value(r.*M);
        return true;
      },
      flags);
}

// A list of records whose failing element names its position.
template <Key K, auto M>
constexpr rec::Field<RecordOf<M>> tracked_list(unsigned flags = 0) {
  using R = RecordOf<M>;
  using T = typename MemberOf<M>::value_type;
  return rec::custom<R>(
      K.view(),
      [](const Json& v, R& r) -> Status {
        if (!v.is_array()) {
          mark(v, std::string(K.view()));
          return core::json::invalid_type(v, "a sequence");
        }
        // Collected apart from the record, so the member is replaced only once every element has
        // been read.
        std::vector<T> items;
        items.reserve(v.size());
        size_t i = 0;
        for (const auto& e : v) {
          auto item = T::from_json(e);
          if (!item.ok()) {
            // The position goes in before the key because steps are stored innermost first;
            // swapping the two would turn "nodes[2]" into "[2].nodes".
            mark(e, "[" + std::to_string(i) + "]");
            mark(v, std::string(K.view()));
            return std::move(item).error();
          }
          items.push_back(std::move(*item));
          ++i;
        }
        r.*M = std::move(items);
        return {};
      },
      [](const R& r, Json& out) {
        out = core::json::write_value(r.*M);
        return true;
      },
      flags);
}

// Reads an object, or an array whose elements stand for the table's keys in order.
template <class R, size_t N>
Result<R> read_record(const rec::Table<R, N>& table, const Json& v) {
  ReadScope scope;
  // Built only for an error: a document reads thousands of records.
  auto expected = [&] { return "struct " + std::string(table.name()) + " with " + std::to_string(N) + " elements"; };
  if (!v.is_array()) {
    auto r = table.read(v);
    // A failure that no field reader marked, such as a missing key, is blamed on the whole object.
    // Enclosing readers then still add their steps, giving a path like "nodes[2]".
    if (!r.ok() && !trail().where) trail().where = &v;
    return r;
  }
  // Used for the array form only. The object rebuilt below is a local, so a pointer into it would
  // dangle and locate could not find it; the array itself is named instead. The steps already
  // collected stay.
  auto fail = [&](Error e) -> Result<R> {
    trail().where = &v;  // marks made inside the rebuilt object name no element of the text
    return e;
  };
  // An array may be shorter than the table but not longer: four elements for an Edge give "invalid
  // length 4, expected struct Edge with 3 elements".
  if (v.size() > N) return fail(Error("invalid length " + std::to_string(v.size()) + ", expected " + expected()));
  Json as_object = Json::object();
  // Element i gets the key of field i. A short array leaves the last keys out, so the table itself
  // decides whether they may be missing.
  for (size_t i = 0; i < v.size(); ++i) as_object.push_back({std::string(table.fields()[i].key), v[i]});
  auto r = table.read(as_object);
  if (r.ok()) return r;
  // A missing key means the array was too short, so the message is reworded as a length error. The
  // number is the index of the first required field without an element, not the array's size: a
  // Node given as two elements reports 3, because label (index 2) is optional and routes (index 3)
  // is required.
  if (r.error().message.rfind("missing field", 0) == 0)
    for (size_t i = v.size(); i < N; ++i)
      if (table.fields()[i].required) return fail(Error("invalid length " + std::to_string(i) + ", expected " + expected()));
  return fail(std::move(r).error());
}

// In this and the following tables the order of the fields is part of the format: it fixes the
// order of written keys and the meaning of each position in the array form. A field inserted in
// the middle shifts every later position.
constexpr auto kInteraction = rec::table<NodeInteraction>(
    "NodeInteraction", tracked<"id", &NodeInteraction::id>(), tracked<"kind", &NodeInteraction::kind>(),
    tracked<"label", &NodeInteraction::label>(), tracked<"config", &NodeInteraction::config>(),
    tracked<"enabled", &NodeInteraction::enabled>());

constexpr auto kNode = rec::table<Node>(
    "Node", tracked<"id", &Node::id>(rec::Required), tracked<"kind", &Node::kind>(rec::Required),
    tracked<"label", &Node::label>(), tracked<"routes", &Node::routes>(rec::Required).or_alias("outputs"),
    tracked<"extra", &Node::extra>(), tracked_list<"interactions", &Node::interactions>());

constexpr auto kEdge = rec::table<Edge>("Edge", tracked<"from", &Edge::from>(rec::Required),
                                        tracked<"to", &Edge::to>(rec::Required),
                                        tracked<"route", &Edge::route>(rec::Required));

constexpr auto kBudget = rec::table<Budget>("Budget", tracked<"max_cost", &Budget::max_cost>(),
                                            tracked<"max_steps", &Budget::max_steps>());

constexpr auto kMeta = rec::table<Meta>(
    "Meta", tracked<"data_path", &Meta::data_path>(), tracked<"log_path", &Meta::log_path>(),
    tracked<"deliver_to", &Meta::deliver_to>().or_alias("outputs"), tracked<"system", &Meta::system>(),
    tracked<"group", &Meta::group>(), tracked<"group_title", &Meta::group_title>(),
    tracked<"trigger", &Meta::trigger>(), tracked<"routine", &Meta::routine>(),
    tracked<"routine_title", &Meta::routine_title>());

// The member is spelled requires_ because `requires` is a C++20 keyword; the JSON key has no
// underscore.
constexpr auto kWorkflow = rec::table<Workflow>(
    "Workflow", tracked<"id", &Workflow::id>(rec::Required), tracked<"name", &Workflow::name>(),
    tracked<"description", &Workflow::description>(), tracked<"active", &Workflow::active>(),
    tracked<"disabled", &Workflow::disabled>(), tracked<"timezone", &Workflow::timezone>(),
    tracked<"budget", &Workflow::budget>(), tracked<"guard_profile", &Workflow::guard_profile>(),
    tracked<"meta", &Workflow::meta>(), tracked_list<"nodes", &Workflow::nodes>(),
    tracked_list<"edges", &Workflow::edges>(), tracked<"requires", &Workflow::requires_>());

constexpr auto kPublished = rec::table<Published>(
    "Published", tracked<"version", &Published::version>(rec::Required),
    tracked<"published_at", &Published::published_at>(rec::Required),
    tracked<"doc", &Published::doc>(rec::Required));

// The failing element of the last read and its path ("nodes[2].kind"; empty for the top).
struct Located {
  std::string path;
  size_t offset = 0;  // characters read when the failing element ended
};

// Joins the steps from outermost to innermost and finds the failing element's number in document
// order, which is its index in `ends`. `root` must be the very value the last read went over,
// since elements are matched by address.
Located locate(const Json& root, const std::vector<size_t>& ends) {
  Located out;
  const Trail& t = trail();
  for (auto it = t.steps.rbegin(); it != t.steps.rend(); ++it) {
    // An index attaches without a dot: "nodes", "[2]", "kind" become "nodes[2].kind".
    if (!out.path.empty() && (*it)[0] != '[') out.path += '.';
    out.path += *it;
  }
  // Values in document order, matching the parser's list of end positions.
  std::unordered_map<const Json*, size_t> order;
  // An explicit stack in place of recursion. Children are pushed in reverse so that they pop in
  // document order, each parent before its children: in {"a":[1,2],"b":3} the object is 0, the
  // array 1, its items 2 and 3, and the last value 4.
  std::vector<const Json*> stack{&root};
  while (!stack.empty()) {
    const Json* v = stack.back();
    stack.pop_back();
    order.emplace(v, order.size());
    if (v->is_object()) {
      const auto& members = v->get_ref<const Json::object_t&>();
      for (auto m = members.rbegin(); m != members.rend(); ++m) stack.push_back(&m->second);
    } else if (v->is_array()) {
      const auto& items = v->get_ref<const Json::array_t&>();
      for (auto e = items.rbegin(); e != items.rend(); ++e) stack.push_back(&*e);
    }
  }
  const Json* where = t.where ? t.where : &root;
  // The pointer is only compared, not followed; an address that is not in the tree falls back to
  // index 0, the root.
  auto found = order.find(where);
  size_t index = found == order.end() ? 0 : found->second;
  out.offset = index < ends.size() ? ends[index] : 0;
  return out;
}

// The column is the number of bytes between the last newline and the offset, so it names the last
// character read, counting from 1. For "{\n abc" and offset 5 the line is 2 and the column 5 - 2 =
// 3.
std::string position(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

// Reads `text` with `read`; a failing read is repeated over a located parse so the message
// can say where (with `with_path`, also which element) it failed.
template <class T, class F>
Result<T> read_text(std::string_view text, F read, bool with_path) {
  auto parsed = core::json::parse_strict(text);
  if (!parsed.ok()) return std::move(parsed).error();
  auto r = read(*parsed);
  if (r.ok()) return r;
  std::vector<size_t> ends;
  auto again = core::json::parse_strict_located(text, ends);
  // Without end positions there is nothing to add, so the first error goes out as it is.
  if (!again.ok()) return r;
  // The read has to be repeated because the first trail points into `parsed`, whereas `ends`
  // belongs to the values of `again`.
  auto second = read(*again);
  if (second.ok()) return second;
  Located at = locate(*again, ends);
  std::string message = second.error().message + position(text, at.offset);
  if (with_path && !at.path.empty()) message = at.path + ": " + message;
  return Error(std::move(message));
}

}  // namespace

Result<NodeInteraction> NodeInteraction::from_json(const Json& v) { return read_record(kInteraction, v); }
Json NodeInteraction::to_json() const { return kInteraction.write(*this); }

Result<Node> Node::from_json(const Json& v) { return read_record(kNode, v); }
Json Node::to_json() const { return kNode.write(*this); }
const Json* Node::setting(std::string_view key) const { return core::json::get(extra, key); }

Result<Edge> Edge::from_json(const Json& v) { return read_record(kEdge, v); }
Json Edge::to_json() const { return kEdge.write(*this); }

Result<Budget> Budget::from_json(const Json& v) { return read_record(kBudget, v); }
Json Budget::to_json() const { return kBudget.write(*this); }

Result<Meta> Meta::from_json(const Json& v) { return read_record(kMeta, v); }
Json Meta::to_json() const { return kMeta.write(*this); }

Result<Workflow> Workflow::from_json(const Json& v) { return read_record(kWorkflow, v); }
Result<Workflow> Workflow::from_text(std::string_view text) {
  return read_text<Workflow>(text, [](const Json& v) { return Workflow::from_json(v); }, false);
}
Result<Workflow> Workflow::from_body(std::string_view text) {
  return read_text<Workflow>(text, [](const Json& v) { return Workflow::from_json(v); }, true);
}
Json Workflow::to_json() const { return kWorkflow.write(*this); }
std::string Workflow::to_pretty() const { return core::json::dump_pretty(to_json()); }

Result<Published> Published::from_json(const Json& v) { return read_record(kPublished, v); }
Result<Published> Published::from_text(std::string_view text) {
  return read_text<Published>(text, [](const Json& v) { return Published::from_json(v); }, false);
}
Json Published::to_json() const { return kPublished.write(*this); }
std::string Published::to_pretty() const { return core::json::dump_pretty(to_json()); }

// ---- graph queries ----

namespace {

bool is_start(const Node& n) { return n.kind.rfind("start.", 0) == 0; }

using core::json::get;

}  // namespace

// Linear search; when ids repeat, the first node in document order wins. The pointer refers into
// `nodes` and is invalidated when that vector changes.
const Node* Workflow::find_node(std::string_view id) const {
  for (const auto& n : nodes)
    if (n.id == id) return &n;
  return nullptr;
}

std::vector<const Node*> Workflow::next_nodes(std::string_view node_id, std::string_view route) const {
  auto follow = [&](std::string_view r) {
    std::vector<const Edge*> out;
    for (const auto& e : edges)
      if (e.from == node_id && e.route == r) out.push_back(&e);
    return out;
  };
  auto taken = follow(route);
  // The fallback depends on the edges alone, before targets are looked up: an edge with the asked
  // route that leads to an unknown id still keeps the "done" edges out. Such an edge then adds no
  // node to the result.
  if (taken.empty()) taken = follow("done");
  std::vector<const Node*> out;
  for (const Edge* e : taken)
    if (const Node* n = find_node(e->to)) out.push_back(n);
  return out;
}

// Tries three choices in turn: the start node named in the payload, the one matching the trigger
// kind, and finally the first start node of whatever kind. Ties go to document order.
const Node* Workflow::start_node(std::string_view trigger_kind, const Json& payload) const {
  auto first = [&](auto pred) -> const Node* {
    for (const auto& n : nodes)
      if (pred(n)) return &n;
    return nullptr;
  };
  auto of_kind = [&](std::string_view kind) { return first([&](const Node& n) { return n.kind == kind; }); };

  // An id that is unknown or belongs to a node that is not a start node is ignored, and the choice
  // goes on by trigger kind.
  if (const Json* id = get(payload, "node_id"); id && id->is_string()) {
    const auto& wanted = id->get_ref<const std::string&>();
    if (const Node* n = first([&](const Node& n) { return n.id == wanted && is_start(n); })) return n;
  }

  const Node* found = nullptr;
  if (trigger_kind == "fs_input") {
    const Json* entry = get(payload, "entry");
    // Tried only when `entry` is absent; an `entry` that is present but not text still hides
    // `entry_id`.
    if (!entry) entry = get(payload, "entry_id");
    if (entry && entry->is_string() && !entry->get_ref<const std::string&>().empty()) {
      const auto& wanted = entry->get_ref<const std::string&>();
      found = first([&](const Node& n) {
        if (n.kind != "start.fs_input") return false;
        // The first of the three keys that is present decides, even when its value is not text;
        // the later ones are then not consulted.
        const Json* v = n.setting("fs_input");
        if (!v) v = n.setting("input");
        if (!v) v = n.setting("entry");
        return v && v->is_string() && v->get_ref<const std::string&>() == wanted;
      });
    }
    if (!found) found = of_kind("start.fs_input");
    // Last resort for this trigger: a file or folder start that has one of the entry settings.
    // Only their presence counts here, not whether they equal the payload's entry.
    if (!found)
      found = first([](const Node& n) {
        return (n.kind == "start.file_update" || n.kind == "start.folder") &&
               (n.setting("fs_input") || n.setting("input") || n.setting("entry"));
      });
  } else if (trigger_kind == "briefing") {
    found = of_kind("start.briefing");
    if (!found) found = of_kind("start.schedule");
  } else if (trigger_kind == "schedule") {
    found = of_kind("start.schedule");
  } else if (trigger_kind == "interval") {
    found = of_kind("start.interval");
  } else if (trigger_kind == "new_file") {
    found = of_kind("start.folder");
  } else if (trigger_kind == "file_update") {
    found = of_kind("start.file_update");
  } else if (trigger_kind == "channel_message") {
    if (const Json* entry = get(payload, "entry"); entry && entry->is_string()) {
      const auto& wanted = entry->get_ref<const std::string&>();
      found = first([&](const Node& n) {
        const Json* c = n.kind == "start.channel" ? n.setting("channel") : nullptr;
        return c && c->is_string() && c->get_ref<const std::string&>() == wanted;
      });
    }
    // Reached when the payload names no channel or no node listens on it; the first channel start
    // then takes the message.
    if (!found) found = of_kind("start.channel");
  } else {
    // Every trigger kind not named above enters here.
    found = of_kind("start.on_demand");
  }
  if (found) return found;
  return first(is_start);
}

}  // namespace workflows
