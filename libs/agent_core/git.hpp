// Small owning wrappers over libgit2 handles and its last-error text.
#pragma once

#include <git2.h>

#include <memory>
#include <string>

namespace agent_core::git {

// The library's message for the last failure on this thread.
std::string last_error();

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { if (p) F(p); }
};
template <class T, void (*F)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, F>>;

using Object = Owned<git_object, git_object_free>;
using Commit = Owned<git_commit, git_commit_free>;
using Tree = Owned<git_tree, git_tree_free>;
using Blob = Owned<git_blob, git_blob_free>;
using Reference = Owned<git_reference, git_reference_free>;
using Signature = Owned<git_signature, git_signature_free>;
using Index = Owned<git_index, git_index_free>;
using Config = Owned<git_config, git_config_free>;
using Odb = Owned<git_odb, git_odb_free>;
using Treebuilder = Owned<git_treebuilder, git_treebuilder_free>;
using RefIterator = Owned<git_reference_iterator, git_reference_iterator_free>;

std::string hex(const git_oid& id);
// Parses a full-length lowercase or uppercase hexadecimal id; false when it is not one.
bool parse_full_hex(std::string_view text, git_oid& out);

// git's id of the tree without entries (SHA-1; the library opens no other hash kind).
const git_oid& empty_tree_oid();

}  // namespace agent_core::git
