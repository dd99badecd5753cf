// DevTools records read strictly from reply results and event params: a missing required
// member or a wrong JSON kind fails the record and every record that contains it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace dererir_ude::cdp::types {

using core::json::Json;

// One node of "DOM.getDocument" with its whole subtree; copying copies the subtree.
struct DomNode {
  int32_t node_id = 0;
  std::optional<int32_t> parent_id;
  int32_t backend_node_id = 0;
  int32_t node_type = 0;
  std::string node_name;
  std::string node_value;
  std::optional<std::vector<std::string>> attributes;
  std::optional<std::string> frame_id;
  std::unique_ptr<DomNode> content_document;
  std::optional<std::string> shadow_root_type;
  std::optional<std::vector<DomNode>> shadow_roots;
  std::optional<std::vector<DomNode>> children;
  std::optional<std::string> pseudo_type;

  DomNode() = default;
  DomNode(const DomNode& o);
  DomNode& operator=(const DomNode& o);
  DomNode(DomNode&&) noexcept = default;
  DomNode& operator=(DomNode&&) noexcept = default;

  static core::Result<DomNode> from_json(const Json& v);
};

struct AxValue {
  std::string type;
  std::optional<Json> value;
  static core::Result<AxValue> from_json(const Json& v);
};

struct AxProperty {
  std::string name;
  std::optional<AxValue> value;
  static core::Result<AxProperty> from_json(const Json& v);
};

struct AxNode {
  std::string node_id;
  bool ignored = false;
  std::optional<int32_t> backend_dom_node_id;
  std::optional<std::string> parent_id;
  std::optional<AxValue> role;
  std::optional<AxValue> name;
  std::optional<AxValue> description;
  std::vector<AxProperty> properties;
  std::optional<std::vector<std::string>> child_ids;
  std::optional<std::string> frame_id;
  static core::Result<AxNode> from_json(const Json& v);
};

struct TargetInfo {
  std::string target_id;
  std::string target_type;
  std::string title;
  std::string url;
  std::optional<std::string> opener_id;  // "openerId", as the browser names it
  std::optional<std::string> opener_frame_id;
  static core::Result<TargetInfo> from_json(const Json& v);
};

}  // namespace dererir_ude::cdp::types
