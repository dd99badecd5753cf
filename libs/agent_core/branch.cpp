/*
 * Keeps virtual branches as references under refs/agent/branches/, with two kinds of plain files
 * beside them in the git directory: agent/active names the current branch and agent/stacks/<name>
 * records the base a branch was created on. Creating a branch writes the reference and, for an
 * explicit base, the record; it does not switch to the branch. Switching writes the active file
 * and then HEAD. The parent lookup trusts a record only while its base still resolves, and
 * otherwise works the parent out from commit ancestry.
 */
#include "agent_core/branch.hpp"

#include "agent_core/commit.hpp"
#include "agent_core/fsutil.hpp"
#include "agent_core/merge.hpp"
#include "agent_core/text_util.hpp"

namespace agent_core::branch {

using repo::AgentRepo;
namespace fs = std::filesystem;

namespace {
core::Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(ec.message());
  return {};
}

// Repairing invalid bytes changes the text, so an unchanged copy means the input was valid.
bool is_utf8(std::string_view s) { return text::lossy_utf8(s) == s; }
}  // namespace

// An agent branch hides an ordinary git branch of the same name, because its prefix is tried
// first.
std::optional<std::string> resolve_branch_head(const AgentRepo& r, const std::string& name) {
  for (auto prefix : {"refs/agent/branches/", "refs/heads/"})
    if (auto t = commit::direct_target(r, prefix + name)) return git::hex(*t);
  return std::nullopt;
}

core::Result<types::BranchStatus> create_branch(const AgentRepo& r, const std::string& name,
                                                const std::optional<std::string>& base) {
  if (name.empty()) return core::fail("branch name cannot be empty");
  if (name == "main" || name == "master")
    return core::fail("cannot create virtual branch named '" + name + "'");
  // The second test also catches a reference that exists but yields no direct target. A malformed
  // name counts as not existing here.
  if (commit::direct_target(r, "refs/agent/branches/" + name) ||
      [&] {
        git_reference* ref = nullptr;
        std::string full = "refs/agent/branches/" + name;
        if (!git_reference_is_valid_name(full.c_str())) return false;
        if (git_reference_lookup(&ref, r.raw(), full.c_str()) != 0) return false;
        git_reference_free(ref);
        return true;
      }())
    return core::fail("branch '" + name + "' already exists");
  std::string start;
  // An explicit base that does not resolve is an error; only without one does the start fall back
  // to HEAD, then to the default branch.
  if (base) {
    auto h = resolve_branch_head(r, *base);
    if (!h) return core::fail("base branch '" + *base + "' not found");
    start = *h;
  } else if (auto head = r.head_commit_id()) {
    start = *head;
  } else if (auto d = resolve_branch_head(r, r.default_branch())) {
    start = *d;
  } else {
    return core::fail("no commits in repository");
  }
  git_oid id;
  git_oid_fromstr(&id, start.c_str());
  TV_CHECK(commit::set_reference(r, "refs/agent/branches/" + name, id));
  if (base) {
    // A name with "/" keeps its record in sub-folders, the same layout as the reference.
    fs::path record = r.git_dir() / "agent" / "stacks" / name;
    TV_CHECK(make_dirs(record.parent_path()));
    TV_CHECK(fsutil::write_file(record, *base));
  }
  return types::BranchStatus{name, base};
}

std::optional<std::string> active_branch(const AgentRepo& r) {
  auto content = fsutil::read_file(r.git_dir() / "agent" / "active");
  if (!content || !is_utf8(*content)) return std::nullopt;
  return std::string(text::trim(*content));
}

core::Status set_active_branch(const AgentRepo& r, const std::string& name) {
  // Resolved first, so an unknown name changes neither the active file nor HEAD.
  auto tip = resolve_branch_head(r, name);
  if (!tip) return core::fail("branch '" + name + "' not found");
  TV_CHECK(make_dirs(r.git_dir() / "agent"));
  TV_CHECK(fsutil::write_file(r.git_dir() / "agent" / "active", name));
  git_oid id;
  git_oid_fromstr(&id, tip->c_str());
  git_reference* ref = nullptr;
  // The force flag replaces the existing HEAD with a direct reference to the commit, leaving it
  // detached. The index and working files are not touched.
  if (git_reference_create(&ref, r.raw(), "HEAD", &id, 1, "checkout: checkout") != 0)
    return core::fail("failed to update HEAD: " + git::last_error());
  git_reference_free(ref);
  return {};
}

core::Result<std::optional<std::string>> stacked_on(const AgentRepo& r, const std::string& name) {
  using Out = std::optional<std::string>;
  if (auto content = fsutil::read_file(r.git_dir() / "agent" / "stacks" / name)) {
    std::string recorded(text::trim(*content));
    if (is_utf8(*content) && resolve_branch_head(r, recorded)) return Out(recorded);
  }
  auto tip = commit::direct_target(r, "refs/agent/branches/" + name);
  if (!tip) return Out();
  auto branches = TV_TRY(merge::list_agent_branches(r));
  for (const auto& [other, other_tip] : branches) {
    // Branches on the same commit would each count as the other's parent, so equal tips are
    // skipped.
    if (other == name || git_oid_equal(&other_tip, &*tip)) continue;
    auto mb = TV_TRY(merge::find_merge_base(r, other_tip, *tip));
    // A merge base equal to the other tip means that branch is an ancestor. With commits A-B-C, a
    // branch at B is a parent of one at C; had it gained its own commit D, the base would still be
    // B and not match. The first match in list order is returned.
    if (mb && git_oid_equal(&*mb, &other_tip)) return Out(other);
  }
  return Out();
}

}  // namespace agent_core::branch
