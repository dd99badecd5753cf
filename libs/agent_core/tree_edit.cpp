/*
 * Edits a git tree in memory and writes the changed version from the bottom up. start loads only
 * the root's entries, and descend loads a subtree when an edit first goes below it, so untouched
 * folders keep their ids and are neither read nor rewritten. upsert and remove change the loaded
 * nodes; write then turns these into tree objects, children before parents, because a parent
 * stores its children's ids.
 */
#include "agent_core/tree_edit.hpp"

#include <vector>

namespace agent_core::tree_edit {

namespace {
// Empty parts are dropped: "/a//b/" gives "a" and "b", while "" and "/" give nothing.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) parts.emplace_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return parts;
}
}  // namespace

core::Status TreeEditor::load(Node& node, const git_oid& id) {
  git_tree* t = nullptr;
  if (git_tree_lookup(&t, repo_, &id) != 0) return core::fail(git::last_error());
  git::Tree tree(t);
  for (size_t i = 0, n = git_tree_entrycount(t); i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(t, i);
    node.entries[git_tree_entry_name(e)] = Entry{git_tree_entry_filemode_raw(e), *git_tree_entry_id(e), nullptr};
  }
  return {};
}

core::Result<TreeEditor> TreeEditor::start(const repo::AgentRepo& r, const git_oid& base) {
  TreeEditor ed;
  ed.repo_ = r.raw();
  ed.root_ = std::make_unique<Node>();
  TV_CHECK(ed.load(*ed.root_, base));
  return ed;
}

// Later calls return the same node with its pending edits. Once `sub` is set, write_node ignores
// the entry's own id and uses that of the rewritten subtree.
core::Result<TreeEditor::Node*> TreeEditor::descend(Entry& e) {
  if (!e.sub) {
    e.sub = std::make_unique<Node>();
    if (e.mode == GIT_FILEMODE_TREE) {
      TV_CHECK(load(*e.sub, e.id));
    } else {
      e.mode = GIT_FILEMODE_TREE;  // a file in the way becomes a folder
    }
  }
  return e.sub.get();
}

core::Status TreeEditor::upsert(std::string_view path, const git_oid& id, git_filemode_t mode) {
  auto parts = split(path);
  if (parts.empty()) return core::fail("invalid path '" + std::string(path) + "'");
  Node* node = root_.get();
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = node->entries.find(parts[i]);
    // A new folder gets its empty node at once, so descend returns that node instead of loading a
    // tree.
    if (it == node->entries.end())
      it = node->entries.emplace(parts[i], Entry{GIT_FILEMODE_TREE, git::empty_tree_oid(), std::make_unique<Node>()}).first;
    node = TV_TRY(descend(it->second));
  }
  if (git_oid_equal(&id, &git::empty_tree_oid())) {
    // The empty tree is known to the library without being stored; store it so the
    // written tree is complete for git.
    git_treebuilder* b = nullptr;
    git_oid written;
    if (git_treebuilder_new(&b, repo_, nullptr) != 0) return core::fail(git::last_error());
    git::Treebuilder owned(b);
    if (git_treebuilder_write(&written, b) != 0) return core::fail(git::last_error());
  }
  // Replaces the whole entry, so a folder of this name goes together with the edits made below it.
  node->entries[parts.back()] = Entry{mode, id, nullptr};
  return {};
}

core::Status TreeEditor::remove(std::string_view path) {
  auto parts = split(path);
  if (parts.empty()) return {};
  Node* node = root_.get();
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = node->entries.find(parts[i]);
    // Returning before descend matters: descend would turn a file in the way into a folder.
    if (it == node->entries.end() || it->second.mode != GIT_FILEMODE_TREE) return {};
    node = TV_TRY(descend(it->second));
  }
  node->entries.erase(parts.back());
  return {};
}

core::Result<std::optional<git_oid>> TreeEditor::write_node(Node& node) {
  git_treebuilder* b = nullptr;
  if (git_treebuilder_new(&b, repo_, nullptr) != 0) return core::fail(git::last_error());
  git::Treebuilder builder(b);
  // The map's plain name order need not be git's order; the builder sorts its entries when it
  // writes.
  for (auto& [name, e] : node.entries) {
    git_oid id = e.id;
    if (e.sub) {
      auto sub = TV_TRY(write_node(*e.sub));
      if (!sub) continue;  // an emptied folder disappears
      id = *sub;
    }
    if (git_treebuilder_insert(nullptr, b, name.c_str(), &id, e.mode) != 0)
      return core::fail(git::last_error());
  }
  // An empty result makes the parent leave the folder out, so removing a/b/c, the only file below
  // a, drops b and then a. The root is written even when empty, which lets write dereference the
  // result untested.
  if (git_treebuilder_entrycount(b) == 0 && &node != root_.get()) return std::optional<git_oid>();
  git_oid out;
  if (git_treebuilder_write(&out, b) != 0) return core::fail(git::last_error());
  return std::optional<git_oid>(out);
}

// The nodes stay as they are, so more edits and another write may follow.
core::Result<git_oid> TreeEditor::write() {
  auto id = TV_TRY(write_node(*root_));
  return *id;
}

}  // namespace agent_core::tree_edit
