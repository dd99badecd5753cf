// The capture of one page target: ready-state probe, click-listener search, then snapshot,
// DOM, accessibility of every frame and layout metrics side by side.
#include <future>

#include "core/log.hpp"
#include "dererir_ude/dom/service.hpp"

namespace dererir_ude::dom::service {

using session_port::BrowserError;
using cdp::client::CdpClient;

// Runs in the page and has three outcomes: null when the API is absent or the page has over 10000
// elements, a marker string once more than 100 elements have listeners, otherwise the array of
// elements. The marker is what detect_js_click_listeners compares with kTooManyListeners, so the
// two must stay equal. An element whose lookup throws is skipped.
const char* const kClickListenerScript = R"JS((() => {
  if (typeof getEventListeners !== 'function') return null;
  const allElements = document.querySelectorAll('*');
  if (allElements.length > 10000) return null;
  const elementsWithListeners = [];
  for (const el of allElements) {
    try {
      const listeners = getEventListeners(el);
      if (listeners.click || listeners.mousedown || listeners.mouseup || listeners.pointerdown || listeners.pointerup) {
        elementsWithListeners.push(el);
        if (elementsWithListeners.length > 100) return '__dererir_ude_too_many_click_listeners__';
      }
    } catch (e) {}
  }
  return elementsWithListeners;
})())JS";

// Element handles of one listener search live in this group and are released together.
static constexpr const char* kListenerGroup = "dererir-ude-click-listeners";

// The start must come from the steady clock. Whole seconds and the remainder are converted
// separately: 1.5 s is 1 plus 500000000 ns, giving 1500.0.
double elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

// Parents come before their children, so the main frame's id lands first;
// get_ax_tree_for_all_frames relies on that when it treats index 0 as the frame that must succeed.
void collect_frame_ids(const Json& node, std::vector<std::string>& out) {
  if (!node.is_object()) return;
  if (auto f = node.find("frame"); f != node.end() && f->is_object()) {
    auto id = f->find("id");
    if (id != f->end() && id->is_string()) out.push_back(id->get<std::string>());
  }
  if (auto c = node.find("childFrames"); c != node.end() && c->is_array())
    for (const auto& child : *c) collect_frame_ids(child, out);
}

// Divides the viewport width in device pixels by the width in CSS pixels: 2560 over 1280 gives
// 2.0. Missing or malformed members never fail; they fall back to the defaults below.
double DomService::compute_dpr(const Json& m) {
  auto get = [&](const char* k) -> const Json* {
    if (!m.is_object()) return nullptr;
    auto it = m.find(k);
    return it == m.end() ? nullptr : &*it;
  };
  auto width = [](const Json* vp) -> std::optional<double> {
    if (!vp || !vp->is_object()) return std::nullopt;
    auto it = vp->find("clientWidth");
    if (it == vp->end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  double css = 1920.0;
  if (auto w = width(get("cssLayoutViewport"))) css = *w;
  // The visual viewport overrides the layout viewport when both are present; 1920 stays only when
  // neither has a numeric width.
  if (auto w = width(get("cssVisualViewport"))) css = *w;
  // Starting from the CSS width makes the ratio 1.0 when the device width is missing.
  double device = css;
  if (auto w = width(get("visualViewport"))) device = *w;
  // A zero width would divide by zero, so it yields 1.0.
  return css > 0 ? device / css : 1.0;
}

// Decimal digits with at most one leading "+", within 64 bits.
static bool is_array_index_name(const std::string& s) {
  size_t i = s.size() > 0 && s[0] == '+' ? 1 : 0;
  if (i >= s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests before multiplying, so v never wraps: with v at 1844674407370955161, a next digit of 5
    // just reaches the 64-bit maximum and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

// Finds the backend ids of elements with mouse or pointer listeners in three steps: evaluate the
// script to get an array handle, list the array's elements as handles, then ask the browser to
// describe each one. It is best effort: a failure gives an empty or partial set, never an error.
std::set<int32_t> DomService::detect_js_click_listeners(const std::string& sid) const {
  std::set<int32_t> ids;
  auto client = browser_session ? browser_session->cdp_client() : nullptr;
  if (!client) return ids;
  // getEventListeners is part of the command-line API, which an evaluation only sees when it
  // asks for it; without it the search would always come back empty.
  Json params = Json::object();
  params["expression"] = kClickListenerScript;
  // DOM elements cannot travel as JSON values, so the array must come back as a remote handle,
  // whose objectId the next steps use.
  params["returnByValue"] = false;
  params["awaitPromise"] = false;
  params["includeCommandLineAPI"] = true;
  params["objectGroup"] = kListenerGroup;
  auto reply = client->send_session("Runtime.evaluate", params, sid, std::nullopt);
  if (!reply) return ids;
  Json evaluated = reply->result ? *reply->result : Json::object();
  // The reply's result is the evaluation outcome, and the remote object sits one level deeper
  // under its own "result".
  Json r = evaluated.is_object() && evaluated.contains("result") ? evaluated["result"] : Json();
  auto release_group = [&] {
    (void)client->send_session("Runtime.releaseObjectGroup", Json{{"objectGroup", kListenerGroup}}, sid, std::nullopt);
  };
  // Too many listeners counts as no information: the set stays empty instead of holding the first
  // hundred.
  if (r.is_object() && r.contains("value") && r["value"] == kTooManyListeners) return ids;
  // The script's null has no objectId and ends here.
  if (!r.is_object() || !r.contains("objectId") || !r["objectId"].is_string()) return ids;
  std::string array_id = r["objectId"];

  std::vector<std::string> elements;
  auto props = client->send_session("Runtime.getProperties", Json{{"objectId", array_id}, {"ownProperties", true}}, sid,
                                    std::nullopt);
  if (props && props->result && props->result->is_object()) {
    auto list = props->result->find("result");
    if (list != props->result->end() && list->is_array())
      for (const auto& p : *list) {
        if (!p.is_object()) continue;
        auto name = p.find("name");
        auto value = p.find("value");
        // The array's own properties also include "length"; only index names such as "0" or "17"
        // stand for elements.
        if (name == p.end() || !name->is_string() || !is_array_index_name(name->get<std::string>())) continue;
        if (value == p.end() || !value->is_object()) continue;
        auto oid = value->find("objectId");
        if (oid != value->end() && oid->is_string()) elements.push_back(oid->get<std::string>());
      }
  }
  (void)client->send_session("Runtime.releaseObject", Json{{"objectId", array_id}}, sid, std::nullopt);

  // At most 20 requests are in flight, one thread each, and a batch finishes before the next
  // starts: 45 elements go as 20, 20 and 5.
  for (size_t start = 0; start < elements.size(); start += 20) {
    std::vector<std::future<std::optional<int32_t>>> batch;
    for (size_t k = start; k < std::min(elements.size(), start + 20); ++k)
      batch.push_back(std::async(std::launch::async, [client, sid, oid = elements[k]]() -> std::optional<int32_t> {
        // An element that cannot be described within five seconds, for example because it has left
        // the page, drops out alone.
        auto d = client->send_session("DOM.describeNode", Json{{"objectId", oid}}, sid, 5.0);
        if (!d || !d->result || !d->result->is_object()) return std::nullopt;
        auto node = d->result->find("node");
        if (node == d->result->end() || !node->is_object()) return std::nullopt;
        auto b = node->find("backendNodeId");
        if (b == node->end()) return std::nullopt;
        return snapshot::read_i32(*b);
      }));
    for (auto& f : batch)
      if (auto id = f.get()) ids.insert(*id);
  }
  // Must come after the last batch, because the describe calls still need the element handles in
  // this group.
  release_group();
  return ids;
}

// Asks for the accessibility tree of each frame in parallel and joins all nodes into one flat
// "nodes" list, in frame order whatever order the replies arrive in. The first frame's failure
// fails the call; a later frame's is logged and its nodes are left out.
core::Result<Json> DomService::get_ax_tree_for_all_frames(const std::string& sid) const {
  auto client = browser_session ? browser_session->cdp_client() : nullptr;
  if (!client) return BrowserError::not_connected();
  auto tree = client->send_session("Page.getFrameTree", Json::object(), sid, std::nullopt);
  if (!tree) return BrowserError::from_cdp(tree.error());
  // Without a frame tree in the reply there are no ids to query, and the call succeeds with an
  // empty list.
  Json frame_tree = Json::object();
  if (tree->result && tree->result->is_object() && tree->result->contains("frameTree"))
    frame_tree = (*tree->result)["frameTree"];
  std::vector<std::string> frames;
  collect_frame_ids(frame_tree, frames);
  std::vector<std::future<core::Result<cdp::client::CdpResponse>>> tasks;
  for (const auto& f : frames)
    tasks.push_back(std::async(std::launch::async, [client, sid, f] {
      return client->send_session("Accessibility.getFullAXTree", Json{{"frameId", f}}, sid, 10.0);
    }));
  Json nodes = Json::array();
  for (size_t i = 0; i < tasks.size(); ++i) {
    auto r = tasks[i].get();
    if (!r) {
      // Returning here still waits for the remaining requests, because a future from std::async
      // blocks in its destructor.
      if (i == 0) return BrowserError::from_cdp(r.error());
      core::log::debug("dererir_ude::dom", "AX tree error for frame " + std::to_string(i) + ": " + r.error().message);
      continue;
    }
    // The replies are large on big pages and owned here: their nodes move, not copy.
    if (r->result && r->result->is_object()) {
      auto n = r->result->find("nodes");
      if (n != r->result->end() && n->is_array())
        for (auto& node : *n) nodes.push_back(std::move(node));
    }
  }
  Json out = Json::object();
  out["nodes"] = std::move(nodes);
  return out;
}

// Session and listener search come first, one after the other; then four requests run side by
// side. Snapshot, DOM and layout metrics are required, while accessibility and listeners may come
// back empty without failing the capture. The ready-state reply is ignored, so a page still
// loading is captured as it stands.
core::Result<AllTrees> DomService::get_all_trees(const std::string& target_id) const {
  auto client = browser_session ? browser_session->cdp_client() : nullptr;
  if (!client) return BrowserError::not_connected();
  auto session = browser_session->get_or_create_cdp_session(target_id);
  if (!session) return std::move(session).error();
  const std::string sid = *session;
  (void)client->evaluate(sid, "document.readyState", true, false);
  std::set<int32_t> listeners = detect_js_click_listeners(sid);

  Json styles = Json::array();
  // The snapshot reports each node's style values as a list in the order requested here, so
  // readers of those values depend on this order.
  for (const char* s : snapshot::kSnapshotStyleNames) styles.push_back(s);
  Json snap_params = Json::object();
  snap_params["computedStyles"] = styles;
  snap_params["includePaintOrder"] = true;
  snap_params["includeDOMRects"] = true;
  snap_params["includeBlendedBackgroundColors"] = false;
  snap_params["includeTextColorOpacities"] = false;
  Json doc_params = Json::object();
  // Depth -1 asks for the entire tree, and pierce carries it through frames and shadow roots, so
  // one reply covers them all.
  doc_params["depth"] = -1;
  doc_params["pierce"] = true;
  // These tasks capture locals by reference. The futures are declared after those locals and block
  // when destroyed, so the references stay valid even if the function leaves early.
  auto snap_f = std::async(std::launch::async, [&] {
    return client->send_session("DOMSnapshot.captureSnapshot", snap_params, sid, 15.0);
  });
  auto dom_f = std::async(std::launch::async, [&] { return client->send_session("DOM.getDocument", doc_params, sid, 15.0); });
  auto ax_f = std::async(std::launch::async, [&] { return get_ax_tree_for_all_frames(sid); });
  auto layout_f = std::async(std::launch::async, [&] {
    return client->send_session("Page.getLayoutMetrics", Json::object(), sid, 10.0);
  });
  // All four are collected before any is checked, so when several fail the reported error is
  // fixed: snapshot first, then DOM, then layout.
  auto snap = snap_f.get();
  auto dom = dom_f.get();
  auto ax = ax_f.get();
  auto layout = layout_f.get();
  if (!snap) return BrowserError::from_cdp(snap.error());
  if (!dom) return BrowserError::from_cdp(dom.error());
  // A failed accessibility read becomes an empty node list.
  Json ax_value = ax ? std::move(*ax) : Json{{"nodes", Json::array()}};
  if (!layout) return BrowserError::from_cdp(layout.error());

  AllTrees t;
  t.snapshot = snap->result ? std::move(*snap->result) : Json();
  if (t.snapshot.is_object()) {
    auto docs = t.snapshot.find("documents");
    // The top document counts towards the limit: with max_iframes at 3 and five documents, indexes
    // 0 to 2 stay.
    if (docs != t.snapshot.end() && docs->is_array() && docs->size() > max_iframes)
      docs->erase(docs->begin() + static_cast<std::ptrdiff_t>(max_iframes), docs->end());
  }
  // Each node is parsed alone, so a malformed one is dropped and the rest are kept.
  if (auto n = ax_value.find("nodes"); n != ax_value.end() && n->is_array())
    for (const auto& node : *n)
      if (auto a = cdp::types::AxNode::from_json(node)) t.ax_tree.push_back(std::move(*a));
  t.device_pixel_ratio = compute_dpr(layout->result ? *layout->result : Json());
  Json root = Json::object();
  if (dom->result && dom->result->is_object() && dom->result->contains("root")) root = std::move((*dom->result)["root"]);
  auto parsed = cdp::types::DomNode::from_json(root);
  // Unlike the accessibility list, the DOM is one nested record: a single bad node, or a missing
  // root, leaves a default empty tree and the capture still succeeds.
  t.dom_tree = parsed ? std::move(*parsed) : cdp::types::DomNode{};
  enrich_text_nodes_from_snapshot(t.snapshot, t.dom_tree);
  t.js_click_listener_backend_ids = std::move(listeners);
  return t;
}

// Adds text nodes that the snapshot has but the DOM tree lacks. It first groups the snapshot's
// text nodes by parent, then walks the tree and fills the gaps. A snapshot without the expected
// arrays leaves the tree untouched.
void DomService::enrich_text_nodes_from_snapshot(const Json& snap, cdp::types::DomNode& root) {
  if (!snap.is_object()) return;
  auto docs = snap.find("documents");
  auto strings = snap.find("strings");
  if (docs == snap.end() || !docs->is_array() || docs->empty()) return;
  if (strings == snap.end() || !strings->is_array()) return;
  // Only the first document is used, and the walk below follows children and shadow roots but does
  // not enter content documents.
  const Json& doc = (*docs)[0];
  if (!doc.is_object() || !doc.contains("nodes") || !doc["nodes"].is_object()) return;
  const Json& nodes = doc["nodes"];
  for (const char* k : {"backendNodeId", "nodeType", "nodeValue", "parentIndex"})
    if (!nodes.contains(k) || !nodes[k].is_array()) return;
  const Json& backend = nodes["backendNodeId"];
  const Json& types = nodes["nodeType"];
  const Json& values = nodes["nodeValue"];
  const Json& parents = nodes["parentIndex"];
  struct Text {
    int32_t backend;
    std::string text;
  };
  // The key is the parent's position in the snapshot arrays, not its backend id. With
  // backendNodeId [1, 7, 9] and parentIndex [-1, 0, 1], text node 9 is filed under 1, and the tree
  // node with backend id 7 finds it through backend_map.
  std::unordered_map<size_t, std::vector<Text>> by_parent;
  for (size_t i = 0; i < backend.size(); ++i) {
    if (i >= types.size() || snapshot::read_i32(types[i]) != 3 || !types[i].is_number_integer()) continue;
    if (types[i].get<int64_t>() != 3) continue;
    auto b = snapshot::read_i32(backend[i]);
    if (!b) continue;
    if (i >= parents.size() || !parents[i].is_number_integer()) continue;
    // A negative index means there is no parent, so the node has nowhere to go.
    if (!parents[i].is_number_unsigned() && parents[i].get<int64_t>() < 0) continue;
    // A larger unsigned value would turn negative in the signed read below.
    if (parents[i].is_number_unsigned() && parents[i].get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) continue;
    size_t parent = static_cast<size_t>(parents[i].get<int64_t>());
    std::string text;
    // nodeValue holds an index into the shared string table; if it is missing or out of range, the
    // node is kept with empty text.
    if (i < values.size())
      if (auto si = snapshot::read_index(values[i], strings->size()); si && (*strings)[*si].is_string())
        text = (*strings)[*si].get<std::string>();
    by_parent[parent].push_back(Text{*b, std::move(text)});
  }
  // Leaves before building the backend map when there is nothing to add.
  if (by_parent.empty()) return;
  auto backend_map = snapshot::backend_index_map(nodes);
  // Added nodes are numbered -1, -2 and so on, to stay apart from the ids the browser hands out.
  // These numbers mean nothing to the browser; the backend id is the real one.
  int32_t next_id = -1;
  // Depth-first with an explicit stack: very deep documents must not exhaust the call stack.
  std::vector<cdp::types::DomNode*> stack{&root};
  while (!stack.empty()) {
    cdp::types::DomNode* n = stack.back();
    stack.pop_back();
    auto bi = backend_map.find(n->backend_node_id);
    if (bi != backend_map.end()) {
      auto list = by_parent.find(bi->second);
      if (list != by_parent.end()) {
        // Text children already present are recognised by backend id, so they are not added twice.
        std::set<int32_t> existing;
        if (n->children)
          for (const auto& c : *n->children)
            if (c.node_type == 3) existing.insert(c.backend_node_id);
        std::vector<cdp::types::DomNode> added;
        for (const auto& t : list->second) {
          if (existing.count(t.backend)) continue;
          cdp::types::DomNode d;
          d.node_id = next_id--;
          d.parent_id = n->node_id;
          d.backend_node_id = t.backend;
          d.node_type = 3;
          d.node_name = "#text";
          d.node_value = t.text;
          d.frame_id = n->frame_id;
          added.push_back(std::move(d));
        }
        if (!added.empty()) {
          if (!n->children) n->children.emplace();
          // Growing this vector may move its elements. That is harmless only because pointers to
          // the children go on the stack afterwards, so keep the insertion ahead of the pushes
          // below.
          for (auto& a : added) n->children->push_back(std::move(a));
        }
      }
    }
    // Children first in document order, then shadow roots: push in reverse.
    if (n->shadow_roots)
      for (auto it = n->shadow_roots->rbegin(); it != n->shadow_roots->rend(); ++it) stack.push_back(&*it);
    if (n->children)
      for (auto it = n->children->rbegin(); it != n->children->rend(); ++it) stack.push_back(&*it);
  }
}

}  // namespace dererir_ude::dom::service
