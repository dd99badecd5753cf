#include "agent_core/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent_core/merge.hpp"
#include "agent_core/text_util.hpp"

namespace agent_core::snapshot {

using repo::AgentRepo;
namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

bool is_dir_mode(git_filemode_t m) { return (static_cast<uint32_t>(m) & 0170000) == 0040000; }

core::Result<git::Tree> lookup_tree(const AgentRepo& r, const git_oid& id) {
  git_object* obj = nullptr;
  if (git_object_lookup(&obj, r.raw(), &id, GIT_OBJECT_ANY) != 0) return core::fail(git::last_error());
  git::Object owned(obj);
  git_object* peeled = nullptr;
  if (git_object_type(obj) != GIT_OBJECT_TREE) return core::fail("the requested type does not match the type in the ODB");
  (void)peeled;
  owned.release();
  return git::Tree(reinterpret_cast<git_tree*>(obj));
}

core::Status collect(const AgentRepo& r, const git_tree* t, const std::string& prefix, PathSet& out) {
  for (size_t i = 0, n = git_tree_entrycount(t); i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(t, i);
    std::string_view name = git_tree_entry_name(e);
    if (!is_safe_entry_name(name)) continue;
    std::string path = prefix + std::string(name);
    if (is_dir_mode(git_tree_entry_filemode_raw(e))) {
      auto sub = TV_TRY(lookup_tree(r, *git_tree_entry_id(e)));
      TV_CHECK(collect(r, sub.get(), path + "/", out));
    } else {
      out.insert(std::move(path));
    }
  }
  return {};
}

// Fails on the first unsafe name anywhere in the tree, so a checkout refuses before it
// removes anything.
core::Status check_names(const AgentRepo& r, const git_tree* t, const std::string& prefix) {
  for (size_t i = 0, n = git_tree_entrycount(t); i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(t, i);
    std::string_view name = git_tree_entry_name(e);
    if (!is_safe_entry_name(name))
      return core::fail("invalid path '" + text::lossy_utf8(prefix + std::string(name)) + "' in tree");
    if (is_dir_mode(git_tree_entry_filemode_raw(e))) {
      auto sub = TV_TRY(lookup_tree(r, *git_tree_entry_id(e)));
      TV_CHECK(check_names(r, sub.get(), prefix + std::string(name) + "/"));
    }
  }
  return {};
}

void add_commit_paths(const AgentRepo& r, const git_oid& commit, PathSet& out) {
  auto tree = ext::commit_tree_id(r, commit);
  if (!tree) return;
  auto paths = flat_tree_paths(r, *tree);
  if (paths) out.merge(*paths);
}

// Whether any folder between the work tree and `rel`'s last component is a symbolic link
// or not a folder; removing through it would reach outside the work tree.
bool parent_chain_is_plain(const fs::path& root, const std::string& rel) {
  fs::path cur = root;
  size_t pos = 0;
  while (true) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string::npos) return true;
    cur /= rel.substr(pos, slash - pos);
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return false;
    pos = slash + 1;
  }
}

}  // namespace

bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  if (name.size() == 4 && text::starts_with_nocase(name, ".git")) return false;
  return true;
}

core::Result<PathSet> flat_tree_paths(const AgentRepo& r, const git_oid& tree) {
  PathSet out;
  if (git_oid_equal(&tree, &git::empty_tree_oid())) return out;
  auto t = TV_TRY(lookup_tree(r, tree));
  TV_CHECK(collect(r, t.get(), "", out));
  return out;
}

PathSet all_tracked_paths(const AgentRepo& r) {
  PathSet out;
  if (auto branches = merge::list_agent_branches(r))
    for (const auto& b : *branches) add_commit_paths(r, b.second, out);
  git_reference_iterator* it = nullptr;
  if (git_reference_iterator_glob_new(&it, r.raw(), "refs/heads*") == 0) {
    git::RefIterator owned(it);
    git_reference* ref = nullptr;
    int rc;
    while ((rc = git_reference_next(&ref, it)) != GIT_ITEROVER) {
      if (rc != 0) continue;
      git::Reference hold(ref);
      if (git_reference_type(ref) != GIT_REFERENCE_DIRECT) continue;
      add_commit_paths(r, *git_reference_target(ref), out);
    }
  }
  if (auto head = r.head_commit_id()) {
    git_oid id;
    if (git::parse_full_hex(*head, id)) add_commit_paths(r, id, out);
  }
  return out;
}

core::Status write_tree_to_disk(const AgentRepo& r, const fs::path& dir, const git_tree* tree) {
  for (size_t i = 0, n = git_tree_entrycount(tree); i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(tree, i);
    std::string_view name = git_tree_entry_name(e);
    if (!is_safe_entry_name(name)) return core::fail("invalid path '" + text::lossy_utf8(name) + "' in tree");
    fs::path path = dir / text::lossy_utf8(name);
    struct stat st;
    bool exists = ::lstat(path.c_str(), &st) == 0;
    // A symbolic link met on disk is replaced, never followed.
    if (exists && S_ISLNK(st.st_mode)) {
      if (::unlink(path.c_str()) != 0) return core::fail(os_error(errno));
      exists = false;
    }
    if (is_dir_mode(git_tree_entry_filemode_raw(e))) {
      if (!exists && ::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return core::fail(os_error(errno));
      if (exists && !S_ISDIR(st.st_mode)) return core::fail(os_error(EEXIST));
      auto sub = lookup_tree(r, *git_tree_entry_id(e));
      if (!sub) return sub.error();
      TV_CHECK(write_tree_to_disk(r, path, sub->get()));
      continue;
    }
    git_object* obj = nullptr;
    if (git_object_lookup(&obj, r.raw(), git_tree_entry_id(e), GIT_OBJECT_ANY) != 0)
      return core::fail(git::last_error());
    git::Object owned(obj);
    if (git_object_type(obj) != GIT_OBJECT_BLOB)
      return core::fail("the requested type does not match the type in the ODB");
    auto* blob = reinterpret_cast<git_blob*>(obj);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return core::fail(os_error(errno));
    const char* p = static_cast<const char*>(git_blob_rawcontent(blob));
    size_t left = static_cast<size_t>(git_blob_rawsize(blob));
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return core::fail(os_error(err));
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    if (::close(fd) != 0) return core::fail(os_error(errno));
  }
  return {};
}

core::Status checkout_tree(const AgentRepo& r, const git_oid& tree) {
  if (r.is_bare()) return core::fail("bare repository has no worktree");
  git_object* obj = nullptr;
  if (git_object_lookup(&obj, r.raw(), &tree, GIT_OBJECT_ANY) != 0) return core::fail(git::last_error());
  git::Object owned(obj);
  if (git_object_type(obj) != GIT_OBJECT_TREE)
    return core::fail("not a tree: the requested type does not match the type in the ODB");
  auto* root_tree = reinterpret_cast<git_tree*>(obj);
  TV_CHECK(check_names(r, root_tree, ""));

  // The target set; a subtree that cannot be listed fails the checkout before anything is
  // removed, so files below it are not removed on that account.
  PathSet target;
  TV_CHECK(collect(r, root_tree, "", target));
  PathSet tracked = all_tracked_paths(r);
  const fs::path& root = r.root();
  for (const auto& path : tracked) {
    if (target.count(path)) continue;
    if (!parent_chain_is_plain(root, path)) continue;
    fs::path full = root / path;
    std::error_code ec;
    auto st = fs::symlink_status(full, ec);
    if (ec) continue;
    if (st.type() == fs::file_type::directory)
      fs::remove_all(full, ec);
    else if (st.type() != fs::file_type::not_found)
      fs::remove(full, ec);
  }
  return write_tree_to_disk(r, root, root_tree);
}

}  // namespace agent_core::snapshot
