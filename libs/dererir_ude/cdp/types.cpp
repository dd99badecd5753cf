/*
 * Turns raw DevTools JSON into typed records. Each from_json declares its members on a
 * RecordReader, runs that reader once over the value, and returns either the filled record or the
 * reader's error. Records nest, an accessibility node holding values and properties and a DOM node
 * holding further DOM nodes, so one reply is read recursively. The deep copy of a DOM node is also
 * written out here, because its content document sits behind a unique pointer.
 */
#include "dererir_ude/cdp/types.hpp"

namespace dererir_ude::cdp::types {

using core::json::Need;
using core::json::RecordReader;

// Lists every member by hand, so a member added to the struct must be added here too or copies
// silently lose it.
DomNode::DomNode(const DomNode& o)
    : node_id(o.node_id), parent_id(o.parent_id), backend_node_id(o.backend_node_id),
      node_type(o.node_type), node_name(o.node_name), node_value(o.node_value),
      attributes(o.attributes), frame_id(o.frame_id),
      content_document(o.content_document ? std::make_unique<DomNode>(*o.content_document) : nullptr),
      shadow_root_type(o.shadow_root_type), shadow_roots(o.shadow_roots), children(o.children),
      pseudo_type(o.pseudo_type) {}

DomNode& DomNode::operator=(const DomNode& o) {
  // The temporary selects the move assignment, so this does not call itself. The source is copied
  // in full before the old subtree is freed, so assigning a node from one of its own descendants
  // works.
  if (this != &o) *this = DomNode(o);
  return *this;
}

core::Result<DomNode> DomNode::from_json(const Json& v) {
  DomNode n;
  RecordReader r("DomNode");
  r.field("nodeId", n.node_id, Need::Required)
      .field("parentId", n.parent_id)
      .field("backendNodeId", n.backend_node_id, Need::Required)
      .field("nodeType", n.node_type, Need::Required)
      .field("nodeName", n.node_name, Need::Required)
      .field("nodeValue", n.node_value, Need::Required)
      .field("attributes", n.attributes)
      .field("frameId", n.frame_id)
      .custom("contentDocument",
              [&n](const Json& d) -> core::Status {
                // An explicit null counts as no content document, the same as a missing member.
                if (d.is_null()) { n.content_document.reset(); return {}; }
                auto inner = DomNode::from_json(d);
                // A bad node inside the content document fails the outer node as well.
                if (!inner) return std::move(inner).error();
                n.content_document = std::make_unique<DomNode>(std::move(*inner));
                return {};
              })
      .field("shadowRootType", n.shadow_root_type)
      .field("shadowRoots", n.shadow_roots)
      .field("children", n.children)
      .field("pseudoType", n.pseudo_type);
  // The field calls only say where each member goes; the value is first seen here, and this call
  // fills n.
  TV_CHECK(r.read(v));
  return n;
}

core::Result<AxValue> AxValue::from_json(const Json& v) {
  AxValue x;
  RecordReader r("AxValue");
  // "value" is any JSON value; null counts as absent like every optional member.
  r.field("type", x.type, Need::Required).field("value", x.value);
  TV_CHECK(r.read(v));
  return x;
}

core::Result<AxProperty> AxProperty::from_json(const Json& v) {
  AxProperty p;
  RecordReader r("AxProperty");
  r.field("name", p.name, Need::Required).field("value", p.value);
  TV_CHECK(r.read(v));
  return p;
}

core::Result<AxNode> AxNode::from_json(const Json& v) {
  AxNode n;
  RecordReader r("AxNode");
  r.field("nodeId", n.node_id, Need::Required)
      .field("ignored", n.ignored, Need::Required)
      .field("backendDOMNodeId", n.backend_dom_node_id)
      .field("parentId", n.parent_id)
      .field("role", n.role)
      .field("name", n.name)
      .field("description", n.description)
      .field("properties", n.properties)  // a list, so null fails; missing keeps it empty
      .field("childIds", n.child_ids)
      .field("frameId", n.frame_id);
  TV_CHECK(r.read(v));
  return n;
}

core::Result<TargetInfo> TargetInfo::from_json(const Json& v) {
  TargetInfo t;
  RecordReader r("TargetInfo");
  r.field("targetId", t.target_id, Need::Required)
      .field("type", t.target_type, Need::Required)
      .field("title", t.title, Need::Required)
      .field("url", t.url, Need::Required)
      .field("openerId", t.opener_id)
      .field("openerFrameId", t.opener_frame_id);
  TV_CHECK(r.read(v));
  return t;
}

}  // namespace dererir_ude::cdp::types
