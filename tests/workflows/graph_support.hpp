// Workflow graphs for tests: nodes as (id, kind, settings), edges as (from, to, route).
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "workflows/document.hpp"

namespace testing_support {

using NodeSpec = std::tuple<std::string, std::string, core::json::Json>;
using EdgeSpec = std::tuple<std::string, std::string, std::string>;

inline workflows::Workflow graph(const std::string& id, const std::vector<NodeSpec>& nodes,
                                 const std::vector<EdgeSpec>& edges = {}) {
  workflows::Workflow w;
  w.id = id;
  w.name = id;
  for (const auto& [nid, kind, extra] : nodes) {
    workflows::Node n;
    n.id = nid;
    n.kind = kind;
    n.extra = extra;
    w.nodes.push_back(std::move(n));
  }
  for (const auto& [from, to, route] : edges) w.edges.push_back({from, to, route});
  return w;
}

}  // namespace testing_support
