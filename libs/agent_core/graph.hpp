// The commit graph near a set of named tips, cut into segments: runs of single-parent
// commits owned by one tip. Built per call, never stored.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent_core/repo.hpp"

namespace agent_core::graph {

struct OidHash {
  size_t operator()(const git_oid& o) const {
    size_t h;
    std::memcpy(&h, o.id, sizeof h);
    return h;
  }
};
struct OidEq {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b); }
};
using OidSet = std::unordered_set<git_oid, OidHash, OidEq>;

struct RefInfo {
  std::string name;
  git_oid target;
};

struct Commit {
  git_oid id;
  std::vector<git_oid> parents;
  std::vector<RefInfo> refs;
};

struct Segment {
  std::vector<Commit> commits;  // tip first, then towards older commits
  std::optional<RefInfo> ref_info;
  uint32_t generation = 0;
  uint32_t index = 0;
};

struct Edge {
  uint32_t from = 0;
  uint32_t to = 0;
};

class Graph {
 public:
  static Graph default_graph() { return Graph(); }
  static core::Result<Graph> from_tips(const repo::AgentRepo& r,
                                       const std::vector<std::pair<std::string, git_oid>>& tips);
  const std::vector<Segment>& segments() const { return segments_; }
  const std::vector<Edge>& edges() const { return edges_; }
  // Commits reachable from `tip` but not from `base`, as far as the graph knows them; oldest first.
  std::vector<git_oid> commits_between(const git_oid& base, const git_oid& tip) const;

 private:
  std::vector<Segment> segments_;
  std::vector<Edge> edges_;
};

// Segment indices, each listed after every segment its edges lead to.
std::vector<uint32_t> topo_order_of(const Graph& g);
void collect_ancestors(const std::vector<Segment>& segments, const git_oid& start, OidSet& set);

}  // namespace agent_core::graph
