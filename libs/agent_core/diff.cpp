/*
 * Compares git trees, reads file contents, formats unified diffs and lists recent commits. Trees
 * are either flattened into a map from path to id and mode, or walked side by side so that equal
 * folders are never opened; a single path can also be checked alone, which is how the commit list
 * filters by file. Recursive helpers report through a shared status, and their callers must check
 * it before using the collected output. The empty tree is handled by its id and never looked up.
 */
#include "agent_core/diff.hpp"

#include <algorithm>
#include <set>

#include "agent_core/branch.hpp"
#include "agent_core/commit.hpp"
#include "agent_core/graph.hpp"
#include "agent_core/line_diff.hpp"
#include "agent_core/merge.hpp"
#include "agent_core/text_util.hpp"
#include "core/unicode.hpp"

namespace agent_core::diff {

using repo::AgentRepo;
using types::EntryKind;
using types::EntryState;
using types::TreeChange;
using types::TreeStatusKind;

namespace {

// Masks the file type bits: a folder's 0040000 stays as it is, while a symlink's 0120000 gives
// 0020000 and a submodule's 0160000 gives 0060000, so neither is entered as a folder.
bool is_tree_mode(uint32_t mode) { return (mode & 0070000) == 0040000; }
bool is_empty_tree(const git_oid& id) { return git_oid_equal(&id, &git::empty_tree_oid()) != 0; }

core::Result<git::Tree> lookup_tree(const AgentRepo& r, const git_oid& id) {
  git_object* obj = nullptr;
  if (git_object_lookup(&obj, r.raw(), &id, GIT_OBJECT_ANY) != 0) return core::fail(git::last_error());
  git::Object owned(obj);
  if (git_object_type(obj) != GIT_OBJECT_TREE) return core::fail("the requested type does not match the type in the ODB");
  // Ownership moves from the object to the tree handle, which share one pointer; without the
  // release it would be freed twice.
  owned.release();
  return git::Tree(reinterpret_cast<git_tree*>(obj));
}

// Adds the leaf entries under a tree to the map with their full paths. The first failed lookup
// stops the whole recursion through the status, leaving a partial map behind.
void flatten_into(const AgentRepo& r, const git_tree* t, const std::string& prefix, FlatTree& out,
                  core::Status& status) {
  for (size_t i = 0, n = git_tree_entrycount(t); i < n && status.ok(); ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(t, i);
    std::string path = prefix + git_tree_entry_name(e);
    auto mode = static_cast<uint32_t>(git_tree_entry_filemode_raw(e));
    if (is_tree_mode(mode)) {
      auto sub = lookup_tree(r, *git_tree_entry_id(e));
      if (!sub) {
        status = sub.error();
        return;
      }
      // The slash is added here, so prefix is either empty or ends in "/".
      flatten_into(r, sub->get(), path + "/", out, status);
    } else {
      out.emplace(std::move(path), std::make_pair(*git_tree_entry_id(e), mode));
    }
  }
}

EntryState state(const git_oid& id, uint32_t mode) { return EntryState{git::hex(id), types::entry_kind(mode)}; }

// Reports everything under one tree as added or as deleted, used when the other side has no folder
// at that path.
void push_all(const AgentRepo& r, const git_tree* t, const std::string& prefix, bool added,
              std::vector<TreeChange>& out, core::Status& status) {
  FlatTree flat;
  flatten_into(r, t, prefix, flat, status);
  for (const auto& [path, v] : flat) {
    TreeChange c;
    c.path = path;
    c.kind = added ? TreeStatusKind::Added : TreeStatusKind::Deleted;
    (added ? c.new_state : c.old_state) = state(v.first, v.second);
    out.push_back(std::move(c));
  }
}

// Compares two trees level by level; subtrees with equal ids hold no change and are skipped.
void compare(const AgentRepo& r, const git_tree* o, const git_tree* n, const std::string& prefix,
             std::vector<TreeChange>& out, core::Status& status) {
  // The maps hold pointers into the two trees, so both must stay alive until the loop ends. A null
  // tree counts as empty.
  std::map<std::string, const git_tree_entry*> olds, news;
  if (o)
    for (size_t i = 0, c = git_tree_entrycount(o); i < c; ++i) {
      auto* e = git_tree_entry_byindex(o, i);
      olds.emplace(git_tree_entry_name(e), e);
    }
  if (n)
    for (size_t i = 0, c = git_tree_entrycount(n); i < c; ++i) {
      auto* e = git_tree_entry_byindex(n, i);
      news.emplace(git_tree_entry_name(e), e);
    }
  // The union of both sides visits each name once, whether it was added, removed or kept.
  std::set<std::string> names;
  for (auto& [k, v] : olds) names.insert(k);
  for (auto& [k, v] : news) names.insert(k);
  for (const auto& name : names) {
    if (!status.ok()) return;
    auto oi = olds.find(name);
    auto ni = news.find(name);
    const git_tree_entry* oe = oi == olds.end() ? nullptr : oi->second;
    const git_tree_entry* ne = ni == news.end() ? nullptr : ni->second;
    std::string path = prefix + name;
    // Mode 0 stands for an absent entry.
    uint32_t om = oe ? static_cast<uint32_t>(git_tree_entry_filemode_raw(oe)) : 0;
    uint32_t nm = ne ? static_cast<uint32_t>(git_tree_entry_filemode_raw(ne)) : 0;
    bool ot = oe && is_tree_mode(om), nt = ne && is_tree_mode(nm);
    if (ot && nt) {
      if (git_oid_equal(git_tree_entry_id(oe), git_tree_entry_id(ne))) continue;
      auto a = lookup_tree(r, *git_tree_entry_id(oe));
      if (!a) { status = a.error(); return; }
      auto b = lookup_tree(r, *git_tree_entry_id(ne));
      if (!b) { status = b.error(); return; }
      // Both subtrees are held by this frame while the recursion uses their entries.
      compare(r, a->get(), b->get(), path + "/", out, status);
      continue;
    }
    if (ot || nt) {
      // One side is a folder: its files come and go as a whole.
      const git_tree_entry* te = ot ? oe : ne;
      auto sub = lookup_tree(r, *git_tree_entry_id(te));
      if (!sub) { status = sub.error(); return; }
      // If file "x" becomes a folder holding "a", this adds "x/a" and the block below reports "x"
      // as deleted. A folder replaced by a file goes the other way round.
      push_all(r, sub->get(), path + "/", nt, out, status);
      const git_tree_entry* fe = ot ? ne : oe;
      // Null when the name is missing on the other side, so only the folder's files are reported.
      if (fe) {
        TreeChange c;
        c.path = path;
        uint32_t fm = ot ? nm : om;
        c.kind = ot ? TreeStatusKind::Added : TreeStatusKind::Deleted;
        (ot ? c.new_state : c.old_state) = state(*git_tree_entry_id(fe), fm);
        out.push_back(std::move(c));
      }
      continue;
    }
    TreeChange c;
    c.path = path;
    if (oe && ne) {
      // Both mode and id must match to count as unchanged; a file that only became executable is
      // still reported as modified.
      if (om == nm && git_oid_equal(git_tree_entry_id(oe), git_tree_entry_id(ne))) continue;
      c.kind = TreeStatusKind::Modified;
      c.old_state = state(*git_tree_entry_id(oe), om);
      c.new_state = state(*git_tree_entry_id(ne), nm);
      c.mode = types::mode_change(c.old_state->kind, c.new_state->kind);
    } else if (ne) {
      c.kind = TreeStatusKind::Added;
      c.new_state = state(*git_tree_entry_id(ne), nm);
    } else {
      c.kind = TreeStatusKind::Deleted;
      c.old_state = state(*git_tree_entry_id(oe), om);
    }
    out.push_back(std::move(c));
  }
}

// The file entry at `path` (a folder there counts as no file), looked up level by level.
core::Result<std::optional<std::pair<git_oid, uint32_t>>> file_entry_at(const AgentRepo& r, const git_oid& tree,
                                                                         const std::string& path) {
  using Entry = std::optional<std::pair<git_oid, uint32_t>>;
  // An empty tree or an empty path has no entry, which is an answer and not an error.
  if (is_empty_tree(tree) || path.empty()) return Entry();
  auto cur = TV_TRY(lookup_tree(r, tree));
  size_t pos = 0;
  while (true) {
    size_t slash = path.find('/', pos);
    std::string name = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    const git_tree_entry* e = git_tree_entry_byname(cur.get(), name.c_str());
    if (!e) return Entry();
    auto mode = static_cast<uint32_t>(git_tree_entry_filemode_raw(e));
    if (slash == std::string::npos) {
      if (is_tree_mode(mode)) return Entry();
      return Entry(std::make_pair(*git_tree_entry_id(e), mode));
    }
    // A file in the middle of the path means nothing can lie below it: "a/b" is absent when "a" is
    // a file.
    if (!is_tree_mode(mode)) return Entry();
    // Replacing the tree ends the life of the entry pointer, so its id is used before the
    // assignment.
    cur = TV_TRY(lookup_tree(r, *git_tree_entry_id(e)));
    pos = slash + 1;
  }
}

// Whether the comparison of the two trees lists a change at exactly `path`, without
// comparing anything else.
core::Result<bool> path_changed(const AgentRepo& r, const git_oid& old_tree, const git_oid& new_tree,
                                const std::string& path) {
  auto a = TV_TRY(file_entry_at(r, old_tree, path));
  auto b = TV_TRY(file_entry_at(r, new_tree, path));
  // Present on one side only is a change; absent on both sides is not.
  if (!a || !b) return a.has_value() != b.has_value();
  return a->second != b->second || !git_oid_equal(&a->first, &b->first);
}

}  // namespace

core::Result<FlatTree> flat_tree(const AgentRepo& r, const git_oid& tree) {
  FlatTree out;
  if (is_empty_tree(tree)) return out;
  auto t = TV_TRY(lookup_tree(r, tree));
  // The status starts as success and is checked after the walk, so a partial map is never
  // returned.
  core::Status st;
  flatten_into(r, t.get(), "", out, st);
  if (!st.ok()) return st.error();
  return out;
}

core::Result<std::vector<TreeChange>> changes_between_trees(const AgentRepo& r, const git_oid& old_tree,
                                                            const git_oid& new_tree) {
  std::vector<TreeChange> out;
  // Equal ids mean equal content, so nothing needs to be read.
  if (git_oid_equal(&old_tree, &new_tree)) return out;
  // A handle left null stands for the empty tree in compare.
  git::Tree o, n;
  if (!is_empty_tree(old_tree)) o = TV_TRY(lookup_tree(r, old_tree));
  if (!is_empty_tree(new_tree)) n = TV_TRY(lookup_tree(r, new_tree));
  core::Status st;
  compare(r, o.get(), n.get(), "", out, st);
  if (!st.ok()) return st.error();
  // The walk goes by name within each folder, which isn't the order of full paths: it visits
  // folder "a" before "a.c", yet "a.c" sorts before "a/x" because "." comes before "/".
  std::sort(out.begin(), out.end(), [](const TreeChange& a, const TreeChange& b) { return a.path < b.path; });
  return out;
}

core::Result<std::string> read_blob_bytes(const AgentRepo& r, const git_oid& id) {
  git_object* obj = nullptr;
  if (git_object_lookup(&obj, r.raw(), &id, GIT_OBJECT_ANY) != 0) return core::fail(git::last_error());
  git::Object owned(obj);
  if (git_object_type(obj) != GIT_OBJECT_BLOB)
    return core::fail(std::string("object is not a blob: ") + git_object_type2string(git_object_type(obj)));
  auto* b = reinterpret_cast<git_blob*>(obj);
  // The explicit size keeps zero bytes in binary content.
  return std::string(static_cast<const char*>(git_blob_rawcontent(b)), static_cast<size_t>(git_blob_rawsize(b)));
}

core::Result<std::string> read_blob_from_tree(const AgentRepo& r, const git_oid& tree, const std::string& path) {
  auto flat = TV_TRY(flat_tree(r, tree));
  auto it = flat.find(path);
  // A folder path also ends here, since the flat map holds no entries for folders.
  if (it == flat.end()) return core::fail("path not found in tree");
  return read_blob_bytes(r, it->second.first);
}

core::Result<std::string> file_content_at_commit(const AgentRepo& r, const std::string& revision,
                                                 const std::string& path) {
  std::string rev = revision;
  // Empty text and "HEAD" both mean the default branch if its head resolves; otherwise the text is
  // passed on unchanged.
  if (rev.empty() || rev == "HEAD") {
    std::string def = r.default_branch();
    if (branch::resolve_branch_head(r, def)) rev = def;
  }
  std::string hex = TV_TRY(commit::resolve_commit_id(r, rev));
  git_oid id;
  if (!git::parse_full_hex(hex, id)) return core::fail("invalid object id: " + hex);
  git_oid tree = TV_TRY(ext::commit_tree_id(r, id));
  auto bytes = read_blob_from_tree(r, tree, path);
  // A failed read, such as a path missing from the tree, gives empty content, so callers can't
  // tell it from an empty file. An unresolved revision is still an error.
  if (!bytes) return std::string();
  return std::move(*bytes);
}

namespace unified_diff_detail {

// Writes the hunks of one diff: context lines around each change, changes closer than twice
// the context share one hunk.
struct HunkWriter {
  // Both line lists are references to vectors of views, so the vectors and the buffers behind them
  // must outlive the writer.
  const std::vector<std::string_view>& a;
  const std::vector<std::string_view>& b;
  uint32_t context;
  std::string out;

  static void line(std::string& body, char prefix, std::string_view l) {
    body += prefix;
    body.append(l);
    // A last line without a line end gets one here, so that the next output line starts on its
    // own.
    if (l.empty() || l.back() != '\n') body += '\n';
  }

  // Hunks must come in ascending order without overlap, because the gaps between them are computed
  // as unsigned differences.
  void write(const std::vector<types::HunkHeader>& hunks) {
    size_t i = 0;
    while (i < hunks.size()) {
      size_t j = i;
      // Starts count from 1 and are turned into indexes from 0, so a start of 0 would wrap around.
      auto old_at = [&](size_t k) { return static_cast<size_t>(hunks[k].old_start) - 1; };
      auto new_at = [&](size_t k) { return static_cast<size_t>(hunks[k].new_start) - 1; };
      // One past the last old line. With a context of 3, a gap of 6 unchanged lines still joins
      // two changes, while a gap of 7 starts a new hunk.
      auto old_end = [&](size_t k) { return old_at(k) + hunks[k].old_lines; };
      while (j + 1 < hunks.size() && old_at(j + 1) - old_end(j) <= 2 * static_cast<size_t>(context)) ++j;
      // Leading context is cut short at the start of either file, so the subtraction below can't
      // go under zero.
      size_t pre = std::min<size_t>(context, std::min(old_at(i), new_at(i)));
      size_t os = old_at(i) - pre, ns = new_at(i) - pre;
      size_t post_avail_old = a.size() - old_end(j);
      size_t new_end_j = new_at(j) + hunks[j].new_lines;
      size_t post_avail_new = b.size() - new_end_j;
      // Trailing context is limited in the same way by the lines left in the shorter remainder.
      size_t post = std::min<size_t>(context, std::min(post_avail_old, post_avail_new));
      size_t oe = old_end(j) + post, ne = new_end_j + post;
      std::string body;
      // Index of the next old line to write. Context is taken from the old side only, since
      // unchanged lines are the same in both.
      size_t op = os;
      for (size_t k = i; k <= j; ++k) {
        for (; op < old_at(k); ++op) line(body, ' ', a[op]);
        for (size_t x = 0; x < hunks[k].old_lines; ++x) line(body, '-', a[old_at(k) + x]);
        for (size_t x = 0; x < hunks[k].new_lines; ++x) line(body, '+', b[new_at(k) + x]);
        op = old_end(k);
      }
      for (; op < oe; ++op) line(body, ' ', a[op]);
      out += "@@ -" + std::to_string(os + 1) + "," + std::to_string(oe - os) + " +" + std::to_string(ns + 1) +
             "," + std::to_string(ne - ns) + " @@\n";
      // A body that isn't valid UTF-8 is left out, but its hunk header stays in the output.
      if (core::text::is_valid_utf8(body)) out += body;
      // Continues after the last change merged into this hunk.
      i = j + 1;
    }
  }
};

}  // namespace unified_diff_detail

core::Result<std::string> unified_diff_between_buffers(std::string_view old_bytes, std::string_view new_bytes,
                                                       const std::string& old_path, const std::string& new_path,
                                                       uint32_t context) {
  auto hunks = line_diff::diff_hunks(old_bytes, new_bytes);
  if (hunks.empty()) return std::string();
  auto a = line_diff::split_lines(old_bytes);
  auto b = line_diff::split_lines(new_bytes);
  unified_diff_detail::HunkWriter w{a, b, context, {}};
  w.write(hunks);
  if (std::all_of(w.out.begin(), w.out.end(), [](unsigned char c) { return std::isspace(c); }))
    return std::string();
  return "diff --git a/" + old_path + " b/" + new_path + "\n--- a/" + old_path + "\n+++ b/" + new_path + "\n" +
         w.out;
}

core::Result<std::vector<CommitLogEntry>> list_commits(const AgentRepo& r, const std::optional<std::string>& path,
                                                       size_t limit) {
  // A limit of 0 acts as 1.
  if (limit == 0) limit = 1;
  auto tips = TV_TRY(merge::list_agent_branches(r));
  // Compares by id and sees tips added later, so a commit under several names becomes a tip once,
  // under the first name found.
  auto has = [&](const git_oid& id) {
    return std::any_of(tips.begin(), tips.end(), [&](const auto& t) { return git_oid_equal(&t.second, &id); });
  };
  if (auto head = r.head_commit_id()) {
    git_oid id;
    // HEAD is added only when no agent branch already points at its commit.
    if (git::parse_full_hex(*head, id) && !has(id)) tips.emplace_back("HEAD", id);
  }
  git_reference_iterator* it = nullptr;
  if (git_reference_iterator_glob_new(&it, r.raw(), "refs/heads/*") == 0) {
    git::RefIterator owned(it);
    git_reference* ref = nullptr;
    std::vector<std::pair<std::string, git_oid>> heads;
    int rc;
    while ((rc = git_reference_next(&ref, it)) != GIT_ITEROVER) {
      if (rc != 0) continue;
      git::Reference hold(ref);
      // Symbolic references hold no commit id of their own and are left out.
      if (git_reference_type(ref) != GIT_REFERENCE_DIRECT) continue;
      heads.emplace_back(git_reference_name(ref), *git_reference_target(ref));
    }
    // Sorting by name fixes the order of the tips, and so which name is kept when two heads share
    // a commit.
    std::sort(heads.begin(), heads.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (auto& h : heads)
      if (!has(h.second)) tips.push_back(std::move(h));
  }
  auto g = TV_TRY(graph::Graph::from_tips(r, tips));
  // Guards against listing a commit twice if it turns up in more than one segment.
  graph::OidSet seen;
  std::vector<CommitLogEntry> out;
  for (const auto& seg : g.segments()) {
    for (const auto& c : seg.commits) {
      if (!seen.insert(c.id).second) continue;
      if (path) {
        // A commit is compared with its first parent only, also when it is a merge. One without
        // parents is compared with the empty tree, so each file it holds counts as added.
        git_oid parent_tree = git::empty_tree_oid();
        if (!c.parents.empty()) parent_tree = TV_TRY(ext::commit_tree_id(r, c.parents[0]));
        git_oid own_tree = TV_TRY(ext::commit_tree_id(r, c.id));
        if (!TV_TRY(path_changed(r, parent_tree, own_tree, *path))) continue;
      }
      // The full commit is read only after the path filter has passed.
      auto commit = TV_TRY(commit::read_commit(r, git::hex(c.id)));
      CommitLogEntry e;
      e.id = commit.id;
      e.short_id = e.id.substr(0, 7);
      std::string msg = text::lossy_utf8(commit.message);
      // The summary is the first line, without the "\r" that a "\r\n" line end leaves behind.
      if (auto nl = msg.find('\n'); nl != std::string::npos) {
        msg.resize(nl);
        if (!msg.empty() && msg.back() == '\r') msg.pop_back();
      }
      e.summary = std::move(msg);
      e.time = commit.time;
      out.push_back(std::move(e));
      // Stops as soon as enough entries are found. The order is that of the graph's segments;
      // nothing is sorted by time here.
      if (out.size() >= limit) return out;
    }
  }
  return out;
}

}  // namespace agent_core::diff
