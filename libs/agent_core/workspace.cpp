/*
 * Scans the working tree into git objects and moves content between it, the branches and the
 * workspace reference. walk feeds both scan_worktree, which takes blob ids from the stat cache or
 * writes new blobs and then builds the trees, and list_worktree_files, which only gathers names.
 * commit_worktree_to_branch commits either a full scan or a selection laid over the branch's tip.
 * checkout_workspace and switch_branch check out a tree first and move HEAD or the active branch
 * only once that has succeeded.
 */
#include "agent_core/workspace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "agent_core/branch.hpp"
#include "agent_core/commit.hpp"
#include "agent_core/fsutil.hpp"
#include "agent_core/ignore.hpp"
#include "agent_core/rebase.hpp"
#include "agent_core/snapshot.hpp"
#include "agent_core/text_util.hpp"
#include "agent_core/tree.hpp"
#include "agent_core/tree_edit.hpp"

namespace agent_core::workspace {

using repo::AgentRepo;
namespace fs = std::filesystem;

namespace {

// A folder still to be read, with the ignore patterns in force for it. The list is shared and
// constant, so a folder without rules of its own passes its parent's list on without a copy.
struct Frame {
  std::string rel;  // "" for the root
  std::shared_ptr<const std::vector<ignore::Pattern>> patterns;
};

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Visits every non-ignored regular file and symbolic link of the work tree with its lstat
// data, in one pass. Each folder's ".gitignore" is read when the walk enters it: its rules
// only concern paths below it, so they join the rules of the folders above. Folders named
// ".git" are skipped at every depth; FIFOs, sockets and devices are passed over.
core::Status walk(const AgentRepo& r, bool exact_messages,
                  const std::function<core::Status(const std::string& rel, const struct stat&)>& visit) {
  const std::string root = r.root().native();
  ignore::IgnoreFilter base;
  // These patterns seed the list that the root starts from and that the folders below inherit; a
  // file that cannot be read is no error.
  if (auto ex = fsutil::read_file(r.git_dir() / "info" / "exclude")) base.extend_from_bytes_with_prefix(*ex, "");
  std::vector<Frame> stack{{"", std::make_shared<const std::vector<ignore::Pattern>>(std::move(base.patterns))}};
  std::vector<std::pair<std::string, struct stat>> entries;
  // Folders wait on an explicit stack, so deep nesting costs no call depth. The last folder found
  // is read first and listings come unsorted, so whoever needs an order has to sort.
  while (!stack.empty()) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    const std::string dir_path = frame.rel.empty() ? root : root + "/" + frame.rel;
    DIR* d = ::opendir(dir_path.c_str());
    if (!d) {
      // Saved at once, because building the message may change errno.
      int err = errno;
      return core::fail(exact_messages ? os_error(err) : "failed to read dir " + dir_path + ": " + os_error(err));
    }
    entries.clear();
    bool has_rules = false;
    int fd = ::dirfd(d);
    while (true) {
      // readdir returns null both at the end and on an error. Only errno tells the two apart, so
      // it is cleared before each call.
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) {
          int err = errno;
          ::closedir(d);
          return core::fail(exact_messages ? os_error(err) : "readdir error: " + os_error(err));
        }
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || name == ".git") continue;
      struct stat st;
      // Links are not followed, so a link to a folder is reported as a link and the walk does not
      // enter it.
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the listing
        int err = errno;
        ::closedir(d);
        return core::fail(os_error(err));
      }
      // Only noted here: ".gitignore" can turn up anywhere in the listing, and its rules must be
      // loaded before the first entry of the folder is tested.
      if (name == ".gitignore" && !S_ISDIR(st.st_mode)) has_rules = true;
      entries.emplace_back(std::string(name), st);
    }
    ::closedir(d);
    auto patterns = frame.patterns;
    if (has_rules) {
      if (auto content = fsutil::read_file(dir_path + "/.gitignore")) {
        ignore::IgnoreFilter more;
        // Extends a copy, because sibling folders still waiting on the stack share the old list.
        more.patterns = *patterns;
        more.extend_from_bytes_with_prefix(*content, text::lossy_utf8(frame.rel));
        patterns = std::make_shared<const std::vector<ignore::Pattern>>(std::move(more.patterns));
      }
    }
    for (auto& [name, st] : entries) {
      std::string rel = frame.rel.empty() ? name : frame.rel + "/" + name;
      // The text form is for pattern matching only. `rel` keeps the raw bytes, since a name with
      // replaced bytes would not open on disk.
      std::string rel_text = text::lossy_utf8(rel);
      bool is_dir = S_ISDIR(st.st_mode);
      // An ignored folder is not pushed, so a rule inside it cannot bring one of its files back.
      // Whether git already tracks a path plays no part.
      if (ignore::IgnoreFilter::is_ignored_by_patterns(*patterns, rel_text, is_dir)) continue;
      if (is_dir) {
        stack.push_back(Frame{std::move(rel), patterns});
      } else if (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode)) {
        // An error from the visitor ends the whole walk.
        TV_CHECK(visit(rel, st));
      }
    }
  }
  return {};
}

// Meant for regular files and links, which is what the callers pass. Only the owner's execute bit
// decides: 0755 is executable, 0654 is not.
uint32_t file_mode(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return GIT_FILEMODE_LINK;
  return (st.st_mode & S_IXUSR) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target without an error, so a full buffer may hold only part of it. A
    // target of exactly 256 bytes fills the first buffer and is read again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Reads to the end of the file whatever the hint says, so a file that grew since its lstat is
// still read whole. On failure errno holds the reason.
std::optional<std::string> read_whole(const std::string& path, size_t size_hint) {
  // With O_NOFOLLOW the open fails if a link has taken the file's place since the lstat, instead
  // of reading the link's target.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  // The extra byte spares a regrowth: for an unchanged file of 10 bytes the first read fills 10 of
  // 11, and the second has room to return 0.
  out.resize(size_hint + 1);
  size_t have = 0;
  while (true) {
    if (have == out.size()) out.resize(out.size() * 2 + 4096);
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, which scan_worktree needs to tell a vanished file from a real
      // failure.
      int err = errno;
      ::close(fd);
      errno = err;
      return std::nullopt;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

// The bytes a file or link enters a tree with: the content, or the link's target.
std::optional<std::string> entry_bytes(const std::string& path, const struct stat& st) {
  return S_ISLNK(st.st_mode) ? read_link(path) : read_whole(path, static_cast<size_t>(st.st_size));
}

// A tree of scanned files written straight into the object database; names in git's order
// (a folder sorts as if its name ended in "/").
struct TreeNode {
  // One node per folder, made on the way to a file below it, so folders without files do not
  // appear.
  std::map<std::string, TreeNode> dirs;
  std::vector<std::pair<std::string, std::pair<git_oid, uint32_t>>> files;
};

// Writes the subfolders first, since a tree object holds their ids. An empty result means that the
// node held nothing to write.
core::Result<std::optional<git_oid>> write_node(git_odb* odb, const TreeNode& node) {
  struct Item {
    std::string key;  // name, with "/" after a folder's
    // Points into `node`, which stays unchanged while the items are in use.
    std::string_view name;
    git_oid id;
    uint32_t mode;
  };
  std::vector<Item> items;
  items.reserve(node.dirs.size() + node.files.size());
  for (const auto& [name, sub] : node.dirs) {
    auto id = TV_TRY(write_node(odb, sub));
    if (!id) continue;
    items.push_back(Item{name + "/", name, *id, GIT_FILEMODE_TREE});
  }
  for (const auto& [name, entry] : node.files) items.push_back(Item{name, name, entry.first, entry.second});
  if (items.empty()) return std::optional<git_oid>();
  // Keys put a file "a.b" before a folder "a", since "." (0x2E) is below "/" (0x2F). Plain names
  // would put "a" first, which is not the order git requires.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
  std::string raw;
  raw.reserve(items.size() * 48);
  char mode[16];
  for (const auto& it : items) {
    // Git stores the mode in octal without a leading zero, so a folder gives "40000 ". The name, a
    // zero byte and the raw id bytes follow.
    int n = std::snprintf(mode, sizeof mode, "%o ", it.mode);
    raw.append(mode, static_cast<size_t>(n));
    raw.append(it.name);
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(it.id.id), GIT_OID_RAWSZ);
  }
  git_oid out;
  if (git_odb_write(&out, odb, raw.data(), raw.size(), GIT_OBJECT_TREE) != 0) return core::fail(git::last_error());
  return std::optional<git_oid>(out);
}

}  // namespace

core::Result<WorktreeScan> scan_worktree(const AgentRepo& r) {
  if (r.is_bare()) return core::fail("bare repository has no worktree");
  git_odb* odb_raw = nullptr;
  if (git_repository_odb(&odb_raw, r.raw()) != 0) return core::fail("failed to edit tree: " + git::last_error());
  git::Odb odb(odb_raw);
  stat_cache::StatCache cache(r);
  WorktreeScan out;
  TreeNode root;
  const std::string base = r.root().native() + "/";
  TV_CHECK(walk(r, false, [&](const std::string& rel, const struct stat& st) -> core::Status {
    // Tree paths are text: invalid UTF-8 in a name is replaced, as everywhere else.
    std::string rel_text = text::lossy_utf8(rel);
    git_oid id;
    std::optional<git_oid> known;
    // Only regular files use the cache; a link's target is read on each scan.
    if (S_ISREG(st.st_mode)) known = cache.lookup(rel_text, st);
    if (known) {
      id = *known;
    } else {
      // Cleared so that a failure that sets no errno is reported as EIO and not under a stale
      // code.
      errno = 0;
      auto bytes = entry_bytes(base + rel, st);
      if (!bytes) {
        if (errno == ENOENT) return {};  // gone since the listing
        int err = errno ? errno : EIO;
        return core::fail("failed to read " + base + rel + ": " + os_error(err));
      }
      id = TV_TRY(ext::write_blob(r, *bytes));
      if (S_ISREG(st.st_mode)) cache.record(rel_text, st, id);
    }
    uint32_t mode = file_mode(st);
    // Goes down to the file's folder, making nodes as needed: "a/b/c.txt" ends in the node for "b"
    // with "c.txt" left as the name.
    TreeNode* node = &root;
    size_t pos = 0;
    while (true) {
      size_t slash = rel_text.find('/', pos);
      if (slash == std::string::npos) break;
      node = &node->dirs[rel_text.substr(pos, slash - pos)];
      pos = slash + 1;
    }
    node->files.emplace_back(rel_text.substr(pos), std::make_pair(id, mode));
    out.files.push_back(ScannedFile{std::move(rel_text), id, mode});
    return {};
  }));
  cache.save(true);
  auto tree = write_node(odb.get(), root);
  if (!tree) return core::fail("tree write failed: " + tree.error().message);
  // The outer result carries an error, while the inner optional is empty when the walk found no
  // file; the empty tree's id is used then.
  out.tree = tree->value_or(git::empty_tree_oid());
  if (!*tree) {
    // The empty tree is known to the library without being stored; git needs the object.
    git_oid written;
    if (git_odb_write(&written, odb.get(), "", 0, GIT_OBJECT_TREE) != 0)
      return core::fail("tree write failed: " + git::last_error());
  }
  return out;
}

core::Result<git_oid> build_worktree_tree(const AgentRepo& r) {
  auto scan = TV_TRY(scan_worktree(r));
  return scan.tree;
}

// Describes one path as it is on disk. The content is hashed but not written, so the id serves for
// comparison and does not show that the blob is stored.
DiskEntry disk_entry(const AgentRepo& r, stat_cache::StatCache& cache, const std::string& rel) {
  DiskEntry out;
  const std::string path = r.root().native() + "/" + rel;
  struct stat st;
  // A path that lstat cannot reach gives the entry as constructed, without an error.
  if (::lstat(path.c_str(), &st) != 0) return out;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    out.kind = DiskEntry::Kind::Other;
    return out;
  }
  out.kind = DiskEntry::Kind::File;
  out.mode = file_mode(st);
  if (S_ISREG(st.st_mode))
    if (auto known = cache.lookup(rel, st)) {
      out.id = *known;
      return out;
    }
  auto bytes = entry_bytes(path, st);
  if (!bytes || git_odb_hash(&out.id, bytes->data(), bytes->size(), GIT_OBJECT_BLOB) != 0) {
    out.kind = DiskEntry::Kind::Other;  // unreadable: treated as something we must not overwrite
    return out;
  }
  if (S_ISREG(st.st_mode)) cache.record(rel, st, out.id);
  return out;
}

// Passes true to walk, so folder errors carry the bare system message. The sort is by bytes and
// makes the result independent of the walk's order.
core::Result<std::vector<std::string>> list_worktree_files(const AgentRepo& r) {
  if (r.is_bare()) return core::fail("bare repository has no worktree");
  std::vector<std::string> out;
  TV_CHECK(walk(r, true, [&](const std::string& rel, const struct stat&) -> core::Status {
    out.push_back(text::lossy_utf8(rel));
    return {};
  }));
  std::sort(out.begin(), out.end());
  return out;
}

core::Result<types::CreateCommitOutcome> commit_worktree_to_branch(const AgentRepo& r, const std::string& branch,
                                                                   const std::string& message,
                                                                   const std::vector<types::DiffSpec>& selection) {
  git_oid tree;
  if (!selection.empty()) {
    // The selected files land on the tree of the commit the new one will sit on (the
    // branch's tip), not on HEAD's: agent commits do not move HEAD, and a base of HEAD
    // would silently revert every earlier commit of the branch.
    git_oid base = ext::head_tree_id_or_empty(r);
    // The agent reference is preferred to the ordinary branch. If neither exists the branch is
    // new, and HEAD's tree, or the empty tree, stays the base.
    std::optional<git_oid> parent = commit::direct_target(r, "refs/agent/branches/" + branch);
    if (!parent) parent = commit::direct_target(r, "refs/heads/" + branch);
    if (parent) base = TV_TRY(ext::commit_tree_id(r, *parent));
    auto outcome = TV_TRY(tree::create_tree(r, base, selection));
    // create_tree returns no tree when the selection leaves the base as it was.
    if (!outcome.new_tree) return core::fail("no changes to commit");
    tree = *outcome.new_tree;
  } else {
    tree = TV_TRY(build_worktree_tree(r));
  }
  std::string id = TV_TRY(commit::create_commit_on_branch(r, branch, tree, message));
  // Branches stacked on this one move onto the new head; the commit stands whatever
  // happens to them.
  (void)rebase::rebase_dependents(r, branch);
  types::CreateCommitOutcome out;
  out.commit = id;
  out.branch = branch;
  if (!selection.empty()) {
    // The set sorts the paths and drops duplicates, so two specs for one path are listed once.
    std::set<std::string> paths;
    for (const auto& s : selection) paths.insert(s.path);
    out.files.assign(paths.begin(), paths.end());
  } else {
    // A full commit lists each non-ignored file found by a second walk, changed or not.
    out.files = TV_TRY(list_worktree_files(r));
  }
  return out;
}

core::Status checkout_tree(const AgentRepo& r, const git_oid& tree) { return snapshot::checkout_tree(r, tree); }

core::Status checkout_workspace(const AgentRepo& r) {
  git_reference* ref = nullptr;
  if (git_reference_lookup(&ref, r.raw(), "refs/agent/workspace") != 0)
    return core::fail("no workspace commit exists; create one first");
  git::Reference owned(ref);
  // git_reference_target returns null for a symbolic reference, so the type must be tested before
  // the dereference below.
  if (git_reference_type(ref) != GIT_REFERENCE_DIRECT) return core::fail("workspace reference is symbolic");
  git_oid commit_id = *git_reference_target(ref);
  git_oid tree = TV_TRY(ext::commit_tree_id(r, commit_id));
  // The checkout comes before HEAD is set: if it fails, HEAD stays on its old commit.
  TV_CHECK(checkout_tree(r, tree));
  return commit::set_reference(r, "HEAD", commit_id);
}

// Moves the reference only; HEAD and the files follow when checkout_workspace runs.
core::Status advance_workspace(const AgentRepo& r, const git_oid& commit_id) {
  return commit::set_reference(r, "refs/agent/workspace", commit_id);
}

core::Result<SwitchOutcome> switch_branch(const AgentRepo& r, const std::string& name) {
  // Read before the switch, since afterwards it would name the new branch.
  auto previous = r.current_branch();
  auto head = branch::resolve_branch_head(r, name);
  if (!head) return core::fail("branch '" + name + "' not found");
  git_oid id;
  git_oid_fromstr(&id, head->c_str());
  git_oid tree = TV_TRY(ext::commit_tree_id(r, id));
  TV_CHECK(checkout_tree(r, tree));
  // Set last, so a failed checkout leaves the former branch active.
  TV_CHECK(branch::set_active_branch(r, name));
  return SwitchOutcome{name, previous};
}

}  // namespace agent_core::workspace
