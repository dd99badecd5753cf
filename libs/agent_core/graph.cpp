/*
 * Walks commit history from a set of tips, cuts it into runs of single-parent commits and answers
 * ancestry questions on the result. from_tips first loads the parents of every reachable commit,
 * then builds one run per distinct tip, links the runs with edges and numbers them through
 * topo_order_of. commits_between and collect_ancestors see only commits that lie in some run, so
 * an id outside the runs counts as having no parents.
 */
#include "agent_core/graph.hpp"

#include <unordered_map>

#include "agent_core/merge.hpp"

namespace agent_core::graph {

namespace {

const Commit* find_commit(const std::vector<Segment>& segments, const git_oid& id) {
  for (const auto& s : segments)
    for (const auto& c : s.commits)
      if (git_oid_equal(&c.id, &id)) return &c;
  return nullptr;
}

}  // namespace

core::Result<Graph> Graph::from_tips(const repo::AgentRepo& r,
                                     const std::vector<std::pair<std::string, git_oid>>& tips) {
  Graph g;
  std::unordered_map<git_oid, std::vector<git_oid>, OidHash, OidEq> parents;
  std::vector<git_oid> stack;
  for (const auto& t : tips) stack.push_back(t.second);
  while (!stack.empty()) {
    git_oid id = stack.back();
    stack.pop_back();
    if (parents.count(id)) continue;
    auto ps = TV_TRY(merge::commit_parents(r, id));
    parents.emplace(id, ps);
    for (const auto& p : ps) stack.push_back(p);
  }

  std::unordered_map<git_oid, std::vector<RefInfo>, OidHash, OidEq> names;
  OidSet tip_ids;
  for (const auto& t : tips) {
    names[t.second].push_back(RefInfo{t.first, t.second});
    tip_ids.insert(t.second);
  }

  std::unordered_map<git_oid, uint32_t, OidHash, OidEq> owner;
  for (const auto& t : tips) {
    // The walk below stops before a tip, so a tip that is already owned can only be a second name
    // for the same commit, and that commit's refs hold both names.
    if (owner.count(t.second)) continue;
    Segment seg;
    OidSet in_seg;
    git_oid cur = t.second;
    while (true) {
      Commit c;
      c.id = cur;
      c.parents = parents[cur];
      if (auto it = names.find(cur); it != names.end()) c.refs = it->second;
      seg.commits.push_back(c);
      in_seg.insert(cur);
      if (c.parents.size() != 1) break;
      const git_oid& p = c.parents[0];
      // Stopping here gives each commit one owner. If tips x and y share the parent p, p joins the
      // run of x, which comes first, and y's run is y alone.
      if (owner.count(p) || tip_ids.count(p)) break;
      // A run that comes back to itself cannot happen in a commit graph; guard anyway.
      if (in_seg.count(p)) break;
      cur = p;
    }
    seg.ref_info = names[t.second].front();
    seg.index = static_cast<uint32_t>(g.segments_.size());
    for (const auto& c : seg.commits) owner[c.id] = seg.index;
    g.segments_.push_back(std::move(seg));
  }

  // Only the last commit of a run can lead out of it. A parent that no run holds gets no edge.
  for (const auto& s : g.segments_)
    for (const auto& p : s.commits.back().parents)
      if (auto it = owner.find(p); it != owner.end()) g.edges_.push_back(Edge{s.index, it->second});

  // Generations count from the tips' runs: a segment no edge enters is 1, any other one more
  // than the largest among the segments with an edge into it. Edges point towards older
  // runs, so the reverse of the topological order visits every source before its targets.
  auto order = topo_order_of(g);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    uint32_t best = 0;
    for (const auto& e : g.edges_)
      if (e.to == *it) best = std::max(best, g.segments_[e.from].generation);
    // With edges 0 to 1, 0 to 2 and 1 to 2, the segments are visited as 0, 1, 2 and get the
    // generations 1, 2 and 3.
    g.segments_[*it].generation = best + 1;
  }
  return g;
}

std::vector<uint32_t> topo_order_of(const Graph& g) {
  const auto& segs = g.segments();
  std::vector<std::vector<uint32_t>> out_edges(segs.size());
  for (const auto& e : g.edges()) out_edges[e.from].push_back(e.to);
  std::vector<bool> listed(segs.size(), false);
  std::vector<uint32_t> result;
  for (uint32_t start = 0; start < segs.size(); ++start) {
    if (listed[start]) continue;
    std::vector<std::pair<uint32_t, bool>> stack{{start, false}};
    while (!stack.empty()) {
      // This is a copy because the pushes below may move the stack's storage.
      auto [node, expanded] = stack.back();
      if (expanded) {
        stack.pop_back();
        if (!listed[node]) {
          listed[node] = true;
          result.push_back(node);
        }
      } else if (listed[node]) {
        stack.pop_back();
      } else {
        // The node stays on the stack, marked as expanded, and is listed once its targets above it
        // are done.
        stack.back().second = true;
        for (uint32_t to : out_edges[node])
          if (!listed[to]) stack.emplace_back(to, false);
      }
    }
  }
  return result;
}

void collect_ancestors(const std::vector<Segment>& segments, const git_oid& start, OidSet& set) {
  std::vector<git_oid> stack{start};
  while (!stack.empty()) {
    git_oid id = stack.back();
    stack.pop_back();
    if (!set.insert(id).second) continue;
    if (const Commit* c = find_commit(segments, id))
      for (const auto& p : c->parents) stack.push_back(p);
  }
}

std::vector<git_oid> Graph::commits_between(const git_oid& base, const git_oid& tip) const {
  OidSet excluded;
  collect_ancestors(segments_, base, excluded);
  OidSet listed;
  std::vector<git_oid> result;
  std::vector<std::pair<git_oid, bool>> stack{{tip, false}};
  while (!stack.empty()) {
    auto [id, expanded] = stack.back();
    stack.pop_back();
    if (excluded.count(id)) continue;
    if (expanded) {
      if (listed.insert(id).second) result.push_back(id);
      continue;
    }
    if (listed.count(id)) continue;
    // The commit goes back below its parents, so it is listed after them. When tip is base or an
    // ancestor of it, the result is empty.
    stack.emplace_back(id, true);
    if (const Commit* c = find_commit(segments_, id))
      for (const auto& p : c->parents)
        if (!excluded.count(p) && !listed.count(p)) stack.emplace_back(p, false);
  }
  return result;
}

}  // namespace agent_core::graph
