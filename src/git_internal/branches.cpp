/*
 * Answers the branch requests of a repository as JSON objects: listing, creating and switching.
 * Each answer has an "ok" flag, and a failure carries its text in "error" instead of throwing it.
 * The listing gathers branch tips from two sources into one list, which then feeds both the
 * "branches" array and the commit graph behind "segments". Creating and switching trim their
 * names, find the repository from the folder of the given path, and leave the git work to
 * agent_core.
 */
#include <algorithm>

#include "agent_core/branch.hpp"
#include "agent_core/graph.hpp"
#include "agent_core/merge.hpp"
#include "agent_core/snapshot.hpp"
#include "agent_core/text_util.hpp"
#include "agent_core/workspace.hpp"
#include "git_internal/git_internal.hpp"

namespace git_internal {

using agent_core::repo::AgentRepo;
using core::json::Json;
namespace fs = std::filesystem;

namespace {

Json failure(const std::string& text) {
  Json j = core::json::obj();
  j["ok"] = false;
  j["error"] = text;
  return j;
}

// Accepts a file as well as a folder: "src/a.cpp" gives "src", and a bare "a.cpp" gives ".". A
// path that does not exist is treated like a file.
fs::path working_folder(const std::string& path) {
  fs::path p(path);
  std::error_code ec;
  if (fs::is_directory(p, ec)) return p;
  return p.has_parent_path() ? p.parent_path() : fs::path(".");
}

Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Blank text counts as not given, so a base of "  " has the same effect as no base.
std::optional<std::string> trimmed_opt(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t(agent_core::text::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

// A path outside any repository is not an error here: "ok" stays true, "repo" is false and the
// other fields are present but empty.
Json git_branches(const std::string& path) {
  Json out = core::json::obj();
  out["ok"] = true;
  auto found = open_repo_or_nested(path);
  if (!found) {
    out["repo"] = false;
    out["root"] = "";
    out["current_branch"] = "";
    out["branches"] = core::json::arr();
    out["segments"] = core::json::arr();
    return out;
  }
  const AgentRepo& r = *found;
  out["repo"] = true;
  out["root"] = agent_core::text::lossy_utf8(r.root().native());
  out["current_branch"] = r.current_branch().value_or("");

  // The agent branches come first. If listing them fails, the answer is built from the local
  // branches alone.
  std::vector<std::pair<std::string, git_oid>> tips;
  if (auto agents = agent_core::merge::list_agent_branches(r)) tips = std::move(*agents);
  git_reference_iterator* it = nullptr;
  if (git_reference_iterator_glob_new(&it, r.raw(), "refs/heads*") == 0) {
    agent_core::git::RefIterator owned(it);
    std::vector<std::pair<std::string, git_oid>> locals;
    git_reference* ref = nullptr;
    int rc;
    while ((rc = git_reference_next(&ref, it)) != GIT_ITEROVER) {
      if (rc != 0) continue;
      agent_core::git::Reference hold(ref);
      // A symbolic reference has no target id of its own, so git_reference_target would return
      // null and the dereference below would crash.
      if (git_reference_type(ref) != GIT_REFERENCE_DIRECT) continue;
      std::string full = git_reference_name(ref);
      // 11 is the length of "refs/heads/": "refs/heads/feature/x" becomes "feature/x".
      std::string name = full.rfind("refs/heads/", 0) == 0 ? agent_core::text::lossy_utf8(full.substr(11)) : "";
      locals.emplace_back(name, *git_reference_target(ref));
    }
    std::sort(locals.begin(), locals.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // A name already among the tips is skipped, so a branch found by both sources appears once, in
    // its agent position; the rest follow by name.
    for (auto& l : locals)
      if (std::none_of(tips.begin(), tips.end(), [&](const auto& t) { return t.first == l.first; }))
        tips.push_back(std::move(l));
  }
  Json branches = core::json::arr();
  for (const auto& [name, head] : tips) {
    Json b = core::json::obj();
    b["name"] = name;
    b["head"] = agent_core::git::hex(head);
    auto on = agent_core::branch::stacked_on(r, name);
    // A failed lookup and a branch that is stacked on nothing both give null.
    b["stacked_on"] = on && *on ? Json(**on) : Json(nullptr);
    branches.push_back(std::move(b));
  }
  out["branches"] = std::move(branches);
  auto graph = agent_core::graph::Graph::from_tips(r, tips);
  Json segments = core::json::arr();
  // Without a graph the branches are still returned, with an empty "segments" array.
  if (graph) {
    for (const auto& s : graph->segments()) {
      Json seg = core::json::obj();
      seg["index"] = s.index;
      seg["generation"] = s.generation;
      seg["ref"] = s.ref_info ? s.ref_info->name : "";
      Json commits = core::json::arr();
      for (const auto& c : s.commits) {
        Json cj = core::json::obj();
        cj["id"] = agent_core::git::hex(c.id);
        Json parents = core::json::arr();
        for (const auto& p : c.parents) parents.push_back(agent_core::git::hex(p));
        cj["parents"] = std::move(parents);
        commits.push_back(std::move(cj));
      }
      seg["commits"] = std::move(commits);
      segments.push_back(std::move(seg));
    }
  }
  out["segments"] = std::move(segments);
  return out;
}

Json git_branch(const std::string& path, const std::optional<std::string>& name, const std::optional<std::string>& base) {
  fs::path folder = working_folder(path);
  // Checked before the listing below, so here a folder without a repository is a failure, although
  // git_branches alone would answer "ok".
  if (!AgentRepo::discover(folder)) return failure("not a git repository — call git_init first");
  // No name at all asks for the list; a name that is blank after trimming is an error.
  if (!name) return git_branches(path);
  std::string n(agent_core::text::trim(*name));
  if (n.empty()) return failure("branch name is empty");
  auto r = AgentRepo::discover(folder);
  if (!r) return failure(r.error().message);
  auto created = agent_core::branch::create_branch(*r, n, trimmed_opt(base));
  if (!created) return failure(created.error().message);
  Json j = core::json::obj();
  j["ok"] = true;
  j["created"] = created->name;
  j["stacked_on"] = opt_text(created->stacked_on);
  return j;
}

Json git_checkout(const std::string& path, const std::string& branch, bool create, const std::optional<std::string>& base) {
  std::string name(agent_core::text::trim(branch));
  if (name.empty()) return failure("branch name is required");
  auto r = AgentRepo::discover(working_folder(path));
  if (!r) return failure("not a git repository — call git_init first");
  // With create set, an existing branch is simply switched to and base is ignored.
  if (create && !agent_core::branch::resolve_branch_head(*r, name)) {
    // A refusal further down does not undo this: the new branch remains, and a repeated call finds
    // it and goes straight to the switch.
    auto created = agent_core::branch::create_branch(*r, name, trimmed_opt(base));
    if (!created) return failure("create branch failed: " + created.error().message);
  }
  // Work of the user that is in no commit is never written over: nothing is switched then.
  if (auto head = agent_core::branch::resolve_branch_head(*r, name)) {
    // The head arrives as hex text; it is parsed to an id and followed to the commit's tree, which
    // the overwrite check compares with the working folder.
    git_oid id;
    if (agent_core::git::parse_full_hex(*head, id))
      if (auto tree = agent_core::ext::commit_tree_id(*r, id)) {
        auto risk = agent_core::snapshot::checkout_overwrites(*r, *tree, agent_core::snapshot::committed_trees(*r));
        // A check that fails stops the switch just as a found risk does.
        if (!risk) return failure("checkout failed: " + risk.error().message);
        if (!risk->empty())
          return failure("checkout failed: " + agent_core::snapshot::describe(*risk) + " \u2014 commit or stash them first");
      }
  }
  // Reached only after the check above has raised no objection, because this call changes the
  // working folder. A name that resolves to no head skips the check and gets its result from here.
  auto sw = agent_core::workspace::switch_branch(*r, name);
  if (!sw) return failure("checkout failed: " + sw.error().message);
  Json j = core::json::obj();
  j["ok"] = true;
  j["branch"] = sw->branch;
  // Null when switch_branch reports no previous branch.
  j["from"] = opt_text(sw->previous);
  j["switched"] = true;
  return j;
}

}  // namespace git_internal
