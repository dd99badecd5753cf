/*
 * Compares what is on disk with what a git revision holds and answers in unified diffs. For a
 * regular file, file_diff reads the old bytes from the revision and the new ones from disk and
 * diffs the pair. For a folder, git_diff snapshots the work tree once, compares trees to learn
 * which paths changed, then reads and diffs those paths one by one and joins the pieces. Failed
 * reads become empty bytes along the way, so added and deleted files go through the same diff
 * call.
 */
#include <algorithm>
#include <map>
#include <set>

#include "agent_core/branch.hpp"
#include "agent_core/diff.hpp"
#include "agent_core/fsutil.hpp"
#include "agent_core/text_util.hpp"
#include "agent_core/workspace.hpp"
#include "git_internal/git_internal.hpp"

namespace git_internal {

using agent_core::repo::AgentRepo;
using core::json::Json;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kContext = 3;

// Takes the characters as unsigned char because std::isspace is undefined for negative values.
// Empty text gives false, so an empty diff and a blank one both count as no change.
bool has_non_space(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return !std::isspace(c); });
}

// The bytes of a path at a revision; empty when they cannot be had. Compared and diffed as
// bytes, so a file that is not UTF-8 only differs when its bytes do.
std::string old_bytes(const AgentRepo& r, const std::string& base, const std::string& rel) {
  auto b = agent_core::diff::file_content_at_commit(r, base, rel);
  return b ? std::move(*b) : std::string();
}

// What a path holds as tree content: a file's bytes, a symbolic link's target.
std::string disk_bytes(const fs::path& p) {
  std::error_code ec;
  // symlink_status does not follow the link. Git stores a link as a blob holding its target path,
  // so reading through it would compare the wrong content.
  if (fs::is_symlink(fs::symlink_status(p, ec))) {
    auto target = fs::read_symlink(p, ec);
    return ec ? std::string() : target.native();
  }
  return agent_core::fsutil::read_file(p).value_or("");
}

std::string unified(const std::string& a, const std::string& b, const std::string& rel) {
  auto d = agent_core::diff::unified_diff_between_buffers(a, b, rel, rel, kContext);
  return d ? std::move(*d) : std::string();
}

// The tree a revision stands for, or none when it does not resolve. HEAD in a repository without a
// head commit falls back to the head of the default branch.
std::optional<git_oid> base_tree(const AgentRepo& r, const std::string& base) {
  if (base == "HEAD") {
    if (r.head_commit_id()) return agent_core::ext::head_tree_id_or_empty(r);
    if (auto head = agent_core::branch::resolve_branch_head(r, r.default_branch())) {
      git_oid id;
      if (agent_core::git::parse_full_hex(*head, id))
        if (auto t = agent_core::ext::commit_tree_id(r, id)) return *t;
    }
    return std::nullopt;
  }
  git_oid id;
  if (!agent_core::git::parse_full_hex(base, id)) {
    git_object* obj = nullptr;
    if (git_revparse_single(&obj, r.raw(), base.c_str()) != 0) return std::nullopt;
    id = *git_object_id(obj);
    git_object_free(obj);
  }
  auto t = agent_core::ext::commit_tree_id(r, id);
  if (!t) return std::nullopt;
  return *t;
}

// The longest prefix of at most `cap` bytes that ends on a character boundary.
size_t cut_point(const std::string& s, size_t cap) {
  // Expects s to hold more than cap bytes, since s[n] is the first byte to be dropped. Bytes of
  // the form 10xxxxxx continue a character, so the cut moves back past them: for the bytes 61 C3
  // A9 and cap 2, s[2] is A9, n becomes 1, and just 61 is kept.
  size_t n = cap;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

FileDiffResult file_diff(const std::string& path, const std::string& base) {
  FileDiffResult out;
  out.commit = base;
  auto found = open_repo_at(path);
  if (!found) return out;
  const AgentRepo& r = *found;
  out.repo = true;
  out.root = r.is_bare() ? "" : agent_core::text::lossy_utf8(r.root().native());
  std::string rel = relative_to_root(r, path).value_or("");
  std::string old = old_bytes(r, base, rel);
  std::string now = disk_bytes(path);
  out.original = agent_core::text::lossy_utf8(old);
  if (old != now) out.diff = unified(old, now, agent_core::text::lossy_utf8(rel));
  out.changed = has_non_space(out.diff);
  return out;
}

Json git_diff(const std::string& path, const std::string& base) {
  Json out = core::json::obj();
  out["ok"] = true;
  auto found = open_repo_at(path);
  if (!found) {
    out["repo"] = false;
    out["root"] = "";
    out["commit"] = base;
    out["diff"] = "";
    out["changed"] = false;
    return out;
  }
  const AgentRepo& r = *found;
  std::string root = agent_core::text::lossy_utf8(r.root().native());
  std::string effective = has_non_space(base) ? base : "HEAD";
  out["repo"] = true;
  out["root"] = root;
  out["commit"] = effective;
  std::error_code ec;
  // A path missing on disk is not a regular file either, so a deleted file is answered the way a
  // folder is.
  if (fs::is_regular_file(path, ec)) {
    auto f = file_diff(path, effective);
    out["diff"] = f.diff;
    out["original"] = f.original;
    out["changed"] = f.changed;
    return out;
  }
  auto folder_answer = [&](std::string diff, bool changed, Json files) {
    out["diff"] = std::move(diff);
    out["changed"] = changed;
    out["files"] = std::move(files);
    return out;
  };
  // One walk of the working tree; the changed files against the revision, then the
  // folder's untracked files that the revision happens to hold as well.
  auto scan = agent_core::workspace::scan_worktree(r);
  if (!scan) return folder_answer("", false, core::json::arr());
  std::vector<std::string> files;
  std::set<std::string> seen;
  std::map<std::string, git_oid> old_ids;  // the blob at the revision of a changed path
  auto bt = base_tree(r, effective);
  if (bt)
    if (auto changes = agent_core::diff::changes_between_trees(r, *bt, scan->tree))
      for (const auto& c : *changes) {
        std::string rel = agent_core::text::lossy_utf8(c.path);
        if (!seen.insert(rel).second) continue;
        files.push_back(rel);
        git_oid id;
        // Remembering the blob id spares a later lookup through the commit; a path without an old
        // state gets no entry.
        if (c.old_state && agent_core::git::parse_full_hex(c.old_state->id, id)) old_ids[rel] = id;
      }
  git_oid head_tree = base_tree(r, "HEAD").value_or(agent_core::git::empty_tree_oid());
  // When the revision's tree is HEAD's, the pass above has already listed the additions. Otherwise
  // a file that HEAD lacks but the revision holds with the same bytes would be missed, as it is no
  // change against the revision. With an unresolved revision this pass is the sole source of
  // files.
  if (!bt || !git_oid_equal(&*bt, &head_tree)) {
    std::optional<std::string> scope = relative_to_root(r, path);
    if (auto changes = agent_core::diff::changes_between_trees(r, head_tree, scan->tree))
      for (const auto& c : *changes) {
        if (c.kind != agent_core::types::TreeStatusKind::Added) continue;
        std::string rel = agent_core::text::lossy_utf8(c.path);
        // The slash keeps a scope of src from matching src2/a.txt. An empty scope is the root and
        // lets everything through.
        if (scope && !scope->empty() && rel.rfind(*scope + "/", 0) != 0) continue;
        if (seen.insert(rel).second) files.push_back(rel);
      }
  }

  std::vector<std::string> diffs;
  for (const auto& rel : files) {
    fs::path full = r.root() / rel;
    std::string old;
    if (auto it = old_ids.find(rel); it != old_ids.end()) {
      auto b = agent_core::diff::read_blob_bytes(r, it->second);
      if (b) old = std::move(*b);
    } else if (bt) {
      old = old_bytes(r, effective, rel);
    }
    std::string now = disk_bytes(full);
    // Equal bytes produce no diff, yet the path stays in the file list.
    if (old == now) continue;
    std::string d = unified(old, now, rel);
    if (has_non_space(d)) {
      diffs.push_back(std::move(d));
    } else if (!fs::exists(fs::symlink_status(full, ec)) && !old.empty()) {
      // The diff gave no visible text although the file is gone, so a short entry shows its first
      // line: old text "a", CR, LF, "b" ends up as "-a" under the deleted mark.
      std::string first = old.substr(0, old.find('\n'));
      if (!first.empty() && first.back() == '\r') first.pop_back();
      diffs.push_back("--- a/" + rel + "\n+++ b/" + rel + "\n@@ deleted @@\n-" + agent_core::text::lossy_utf8(first) + "\n");
    }
  }
  std::string text;
  for (size_t i = 0; i < diffs.size(); ++i) text += (i ? "\n" : "") + diffs[i];
  if (text.size() > kDiffCapBytes) {
    // The cut comes before the note is added, so the result runs slightly past the cap. 51200 /
    // 1024 makes the note say 50 KB.
    text.resize(cut_point(text, kDiffCapBytes));
    text += "\n... (diff truncated to " + std::to_string(kDiffCapBytes / 1024) +
            " KB; use git_diff on a single file for full output)";
  }
  Json list = core::json::arr();
  for (const auto& f : files) list.push_back(f);
  // The joined text may hold bytes that are not UTF-8; the JSON answer carries it repaired.
  return folder_answer(agent_core::text::lossy_utf8(text), !diffs.empty(), std::move(list));
}

}  // namespace git_internal
