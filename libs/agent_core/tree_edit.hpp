// An editor over a git tree: upsert or remove paths (intermediate trees made as needed;
// removing an absent path is no error), then write the new tree.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "agent_core/repo.hpp"

namespace agent_core::tree_edit {

class TreeEditor {
 public:
  // Starts from the tree `base`; fails with the library's message when it is no tree.
  static core::Result<TreeEditor> start(const repo::AgentRepo& r, const git_oid& base);
  core::Status upsert(std::string_view path, const git_oid& id, git_filemode_t mode);
  core::Status remove(std::string_view path);
  core::Result<git_oid> write();

 private:
  struct Node;
  struct Entry {
    git_filemode_t mode;
    git_oid id;
    std::unique_ptr<Node> sub;  // loaded subtree, only once edited below
  };
  struct Node {
    std::map<std::string, Entry> entries;
  };
  core::Status load(Node& node, const git_oid& tree);
  core::Result<Node*> descend(Entry& e);
  core::Result<std::optional<git_oid>> write_node(Node& node);

  git_repository* repo_ = nullptr;
  std::unique_ptr<Node> root_;
};

}  // namespace agent_core::tree_edit
