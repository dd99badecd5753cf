/*
 * Turns git trees into files on disk and works out beforehand which user edits that would destroy.
 * checkout_tree validates all the tree's names, gathers the target paths, removes tracked files
 * the target lacks, and only then hands over to write_tree_at, which recurses through the tree and
 * passes files and links that differ to a Stager for placing. checkout_overwrites is the dry run:
 * it changes no work-tree file and walks the same two path sets, target and tracked, so its
 * conditions must stay in step with the removal and write steps. The placed hook is process-wide
 * state shared by all writes.
 */
#include "agent_core/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <cstring>
#include <set>

#include "agent_core/branch.hpp"
#include "agent_core/diff.hpp"
#include "agent_core/merge.hpp"
#include "agent_core/stat_cache.hpp"
#include "agent_core/workspace.hpp"
#include "agent_core/text_util.hpp"

namespace agent_core::snapshot {

using repo::AgentRepo;
namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Only the file-type bits count, so permission bits in a raw mode do not matter: 0100644 & 0170000
// is 0100000, a regular file, while 040755 still gives 0040000.
bool is_dir_mode(git_filemode_t m) { return (static_cast<uint32_t>(m) & 0170000) == 0040000; }

// Looks the object up as any type and checks the type itself, so a missing object and one of the
// wrong type give different errors. The caller owns the returned handle.
core::Result<git::Tree> lookup_tree(const AgentRepo& r, const git_oid& id) {
  git_object* obj = nullptr;
  if (git_object_lookup(&obj, r.raw(), &id, GIT_OBJECT_ANY) != 0) return core::fail(git::last_error());
  git::Object owned(obj);
  git_object* peeled = nullptr;
  if (git_object_type(obj) != GIT_OBJECT_TREE) return core::fail("the requested type does not match the type in the ODB");
  (void)peeled;
  // Ownership passes from the generic handle to the typed one; without the release both would free
  // the same object.
  owned.release();
  return git::Tree(reinterpret_cast<git_tree*>(obj));
}

// Walks depth first, with `prefix` holding the parent folders and their trailing slash: entry
// "b.txt" below "a/" becomes "a/b.txt". Whatever is not a folder counts as a file path, links
// included. Unsafe names are skipped here, while check_names fails on them; a subtree that cannot
// be read fails the whole walk.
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
    // The message shows the full path from the top of the tree, with bytes that are not valid
    // UTF-8 replaced so it can be printed.
    if (!is_safe_entry_name(name))
      return core::fail("invalid path '" + text::lossy_utf8(prefix + std::string(name)) + "' in tree");
    if (is_dir_mode(git_tree_entry_filemode_raw(e))) {
      auto sub = TV_TRY(lookup_tree(r, *git_tree_entry_id(e)));
      TV_CHECK(check_names(r, sub.get(), prefix + std::string(name) + "/"));
    }
  }
  return {};
}

// A commit whose tree cannot be read is passed over silently. Paths only it holds then count as
// untracked, so a checkout leaves them on disk.
void add_commit_paths(const AgentRepo& r, const git_oid& commit, PathSet& out) {
  auto tree = ext::commit_tree_id(r, commit);
  if (!tree) return;
  auto paths = flat_tree_paths(r, *tree);
  // Moves the set's nodes without copying strings; paths `out` already has stay behind and go with
  // the temporary set.
  if (paths) out.merge(*paths);
}

// Whether any folder between the work tree and `rel`'s last component is a symbolic link
// or not a folder; removing through it would reach outside the work tree.
bool parent_chain_is_plain(const fs::path& root, const std::string& rel) {
  fs::path cur = root;
  size_t pos = 0;
  while (true) {
    size_t slash = rel.find('/', pos);
    // The last component is not tested: for "a/b/c.txt" only "a" and "a/b" are looked at, and a
    // path without a slash passes at once.
    if (slash == std::string::npos) return true;
    cur /= rel.substr(pos, slash - pos);
    struct stat st;
    // A missing folder also answers false, since then there is nothing below it to remove.
    if (::lstat(cur.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return false;
    pos = slash + 1;
  }
}

}  // namespace

bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  // With the length fixed at four, the prefix test is a comparison of the whole name: ".GIT" is
  // refused, ".gitignore" passes.
  if (name.size() == 4 && text::starts_with_nocase(name, ".git")) return false;
  return true;
}

core::Result<PathSet> flat_tree_paths(const AgentRepo& r, const git_oid& tree) {
  PathSet out;
  // The empty tree is answered without a lookup, so it works even when the repository holds no
  // such object.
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
      // Symbolic references carry no commit id of their own; a branch they point to is met by this
      // same iteration.
      if (git_reference_type(ref) != GIT_REFERENCE_DIRECT) continue;
      add_commit_paths(r, *git_reference_target(ref), out);
    }
  }
  // HEAD is added separately because a detached HEAD may be on a commit that no branch tip shows.
  if (auto head = r.head_commit_id()) {
    git_oid id;
    if (git::parse_full_hex(*head, id)) add_commit_paths(r, id, out);
  }
  return out;
}

namespace {

std::atomic<PlacedHook> placed_hook{nullptr};

// New files are written beside their final place under a temporary name (in the git
// folder's staging folder when it shares the file system, else in the target folder) and
// renamed over it, so a file is always either its old or its new self.
class Stager {
 public:
  // Touches nothing on disk; the staging folder is made by the first place() call, so a write that
  // finds all files up to date creates none.
  explicit Stager(const AgentRepo& r) : staging_(r.git_dir() / "agent" / "staging") {}

  // Runs `make(tmp)` to create the new entry at a temporary path, then renames it to `path`.
  core::Status place(const fs::path& path, const std::function<int(const char* tmp)>& make) {
    // The folder is created at most once per Stager. If that fails, this and later files are
    // staged in their target folders.
    if (use_staging_) {
      std::error_code ec;
      if (!staging_ready_) {
        fs::create_directories(staging_, ec);
        staging_ready_ = true;
        if (ec) use_staging_ = false;
      }
    }
    // A second attempt happens only after the first has given up the staging folder, and then uses
    // the target folder.
    for (int attempt = 0; attempt < 2; ++attempt) {
      fs::path tmp = use_staging_ ? staging_ / temp_name() : path.parent_path() / ("." + temp_name());
      if (make(tmp.c_str()) != 0) {
        // Saved first, because the unlink may overwrite errno.
        int err = errno;
        ::unlink(tmp.c_str());
        // These errors can mean that the staging folder is missing or not writable, so the target
        // folder is tried. The switch lasts for the Stager's lifetime, which saves repeating the
        // failure for each file.
        if (use_staging_ && (err == ENOENT || err == EACCES || err == EROFS)) {
          use_staging_ = false;
          continue;
        }
        return core::fail(os_error(err));
      }
      // Rename replaces the entry in one step, and replaces a symbolic link at `path` itself, not
      // the file it points to. The hook runs only once the new entry is visible.
      if (::rename(tmp.c_str(), path.c_str()) == 0) {
        if (auto hook = placed_hook.load()) hook(path);
        return {};
      }
      int err = errno;
      ::unlink(tmp.c_str());
      // Rename cannot cross file systems; a temporary file in the target folder avoids that.
      if (use_staging_ && err == EXDEV) {
        use_staging_ = false;
        continue;
      }
      return core::fail(os_error(err));
    }
    return core::fail(os_error(EXDEV));
  }

 private:
  // The process id separates concurrent processes, and the static counter separates all Stagers
  // and threads within one.
  std::string temp_name() {
    static std::atomic<uint64_t> counter{0};
    return "tolvane-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  }
  fs::path staging_;
  bool staging_ready_ = false;
  bool use_staging_ = true;
};

// Goes on after short writes and interrupted calls until all bytes are out. On failure errno is
// left for the caller to read.
int write_all(int fd, const char* p, size_t left) {
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return 0;
}

// Whether the regular file at `path` already holds `bytes` with the wanted executable bit.
bool same_file(const fs::path& path, const struct stat& st, std::string_view bytes, bool exec) {
  // Type, size and executable bit come from the lstat result, so most changed files are told apart
  // without being opened.
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != bytes.size()) return false;
  if (((st.st_mode & S_IXUSR) != 0) != exec) return false;
  // O_NOFOLLOW makes the open fail if a link has taken the file's place since the lstat.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::string buf(64 * 1024, '\0');
  size_t off = 0;
  bool same = true;
  while (same) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // At end of file the total must match too, in case the file shrank after its size was taken.
      same = n == 0 && off == bytes.size();
      break;
    }
    // The length test comes first: it keeps memcmp from reading past `bytes` when the file has
    // grown.
    if (off + static_cast<size_t>(n) > bytes.size() || std::memcmp(buf.data(), bytes.data() + off, static_cast<size_t>(n)) != 0)
      same = false;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return same;
}

// Handles one folder level and recurses for subtrees, with one Stager shared by all levels. It
// stops at the first error, and entries already placed stay in place.
core::Status write_tree_at(const AgentRepo& r, Stager& stager, const fs::path& dir, const git_tree* tree) {
  for (size_t i = 0, n = git_tree_entrycount(tree); i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(tree, i);
    std::string_view name = git_tree_entry_name(e);
    if (!is_safe_entry_name(name)) return core::fail("invalid path '" + text::lossy_utf8(name) + "' in tree");
    fs::path path = dir / text::lossy_utf8(name);
    struct stat st;
    bool exists = ::lstat(path.c_str(), &st) == 0;
    auto mode = static_cast<uint32_t>(git_tree_entry_filemode_raw(e));
    if (is_dir_mode(static_cast<git_filemode_t>(mode))) {
      // A symbolic link met on disk where a folder belongs is replaced, never followed.
      if (exists && S_ISLNK(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return core::fail(os_error(errno));
        exists = false;
      }
      if (!exists && ::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return core::fail(os_error(errno));
      // Any other non-folder here stops the write. In a checkout, tracked files the target lacks
      // are already gone by now, so a tracked file "a" does not block a new "a/b".
      if (exists && !S_ISDIR(st.st_mode)) return core::fail(os_error(EEXIST));
      auto sub = lookup_tree(r, *git_tree_entry_id(e));
      if (!sub) return sub.error();
      TV_CHECK(write_tree_at(r, stager, path, sub->get()));
      continue;
    }
    git_object* obj = nullptr;
    if (git_object_lookup(&obj, r.raw(), git_tree_entry_id(e), GIT_OBJECT_ANY) != 0)
      return core::fail(git::last_error());
    git::Object owned(obj);
    if (git_object_type(obj) != GIT_OBJECT_BLOB)
      return core::fail("the requested type does not match the type in the ODB");
    auto* blob = reinterpret_cast<git_blob*>(obj);
    // A view into the blob's own memory, valid only while `owned` lives; the callbacks below run
    // within this iteration.
    std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<size_t>(git_blob_rawsize(blob)));
    if (exists && S_ISDIR(st.st_mode)) return core::fail(os_error(EISDIR));
    if (mode == GIT_FILEMODE_LINK) {
      // A link is made as a link with the blob as its target; nothing is followed.
      std::string target(bytes);
      if (target.empty() || target.find('\0') != std::string::npos)
        return core::fail("invalid symbolic link target for '" + text::lossy_utf8(name) + "'");
      if (exists && S_ISLNK(st.st_mode)) {
        // One byte more than the length lstat reported: readlink cuts silently, so a link that has
        // grown shows up as a different length. For "a.txt" the buffer is 6 bytes and a match must
        // return 5.
        std::string now(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t got = ::readlink(path.c_str(), now.data(), now.size());
        if (got >= 0 && static_cast<size_t>(got) == target.size() && now.compare(0, target.size(), target) == 0) continue;
      }
      TV_CHECK(stager.place(path, [&](const char* tmp) { return ::symlink(target.c_str(), tmp); }));
      continue;
    }
    const bool exec = mode == GIT_FILEMODE_BLOB_EXECUTABLE;
    // Besides saving the write, leaving the file alone keeps its inode and times, so its
    // remembered stat data still match.
    if (exists && same_file(path, st, bytes, exec)) continue;
    TV_CHECK(stager.place(path, [&](const char* tmp) {
      // O_EXCL refuses a name that already exists, and the umask narrows the permissions as for
      // any new file.
      int fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exec ? 0777 : 0666);
      if (fd < 0) return -1;
      if (write_all(fd, bytes.data(), bytes.size()) != 0) {
        // place() reads errno to choose between fallback and failure, so close must not change it.
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
      }
      // Some file systems report a failed write only on close, so its result decides whether the
      // file is renamed into place.
      return ::close(fd);
    }));
  }
  return {};
}

}  // namespace

void set_placed_hook(PlacedHook hook) { placed_hook.store(hook); }

// One Stager serves the whole tree, so a fallback to the target folders is found out once.
core::Status write_tree_to_disk(const AgentRepo& r, const fs::path& dir, const git_tree* tree) {
  Stager stager(r);
  return write_tree_at(r, stager, dir, tree);
}

core::Status checkout_tree(const AgentRepo& r, const git_oid& tree) {
  if (r.is_bare()) return core::fail("bare repository has no worktree");
  git_object* obj = nullptr;
  if (git_object_lookup(&obj, r.raw(), &tree, GIT_OBJECT_ANY) != 0) return core::fail(git::last_error());
  git::Object owned(obj);
  if (git_object_type(obj) != GIT_OBJECT_TREE)
    return core::fail("not a tree: the requested type does not match the type in the ODB");
  auto* root_tree = reinterpret_cast<git_tree*>(obj);
  // Must come before collect, which would drop unsafe names silently, and before the removals.
  TV_CHECK(check_names(r, root_tree, ""));

  // The target set; a subtree that cannot be listed fails the checkout before anything is
  // removed, so files below it are not removed on that account.
  PathSet target;
  TV_CHECK(collect(r, root_tree, "", target));
  // Covers all branch tips, not just the current one, so files left from another agent branch are
  // removed as well.
  PathSet tracked = all_tracked_paths(r);
  const fs::path& root = r.root();
  for (const auto& path : tracked) {
    if (target.count(path)) continue;
    if (!parent_chain_is_plain(root, path)) continue;
    fs::path full = root / path;
    std::error_code ec;
    // Does not follow links, so a tracked path that is now a link loses the link and not what it
    // points to.
    auto st = fs::symlink_status(full, ec);
    if (ec) continue;
    if (st.type() == fs::file_type::directory)
      fs::remove_all(full, ec);
    else if (st.type() != fs::file_type::not_found)
      fs::remove(full, ec);
  }
  // Runs after the removals, so that a folder can take the place of a removed file.
  return write_tree_to_disk(r, root, root_tree);
}

// Gives an empty string when both lists are empty. Twelve paths show as the first ten followed by
// ", ... (12 in all)".
std::string describe(const Overwrites& o) {
  auto names = [](const std::vector<std::string>& paths) {
    std::string out;
    for (size_t i = 0; i < paths.size() && i < 10; ++i) out += (i ? ", " : "") + text::lossy_utf8(paths[i]);
    if (paths.size() > 10) out += ", ... (" + std::to_string(paths.size()) + " in all)";
    return out;
  };
  std::string out;
  if (!o.changed.empty()) out = "uncommitted changes would be overwritten: " + names(o.changed);
  if (!o.untracked.empty()) out += (out.empty() ? "" : "; ") + std::string("untracked files would be overwritten: ") + names(o.untracked);
  return out;
}

// Sources that cannot be resolved are left out, so the result may be empty. When the branch is
// also HEAD's, the same tree appears twice, which only costs a second comparison.
std::vector<git_oid> committed_trees(const AgentRepo& r, const std::optional<std::string>& branch) {
  std::vector<git_oid> out;
  std::string name = branch ? *branch : r.current_branch().value_or(r.default_branch());
  if (auto head = branch::resolve_branch_head(r, name)) {
    git_oid id;
    if (git::parse_full_hex(*head, id))
      if (auto t = ext::commit_tree_id(r, id)) out.push_back(*t);
  }
  // Without a commit on HEAD nothing is added, not even the empty tree.
  if (r.head_commit_id()) out.push_back(ext::head_tree_id_or_empty(r));
  return out;
}

// Takes two passes: the target's paths, which would be written, then the tracked paths it lacks,
// which would be removed. A kept tree that cannot be read fails the call, since its content could
// otherwise be reported as lost.
core::Result<Overwrites> checkout_overwrites(const AgentRepo& r, const git_oid& target, const std::vector<git_oid>& kept) {
  Overwrites out;
  if (r.is_bare()) return out;
  auto wanted = TV_TRY(diff::flat_tree(r, target));
  std::vector<diff::FlatTree> kept_flat;
  for (const auto& k : kept) kept_flat.push_back(TV_TRY(diff::flat_tree(r, k)));
  stat_cache::StatCache cache(r);
  // Whether the disk's entry at `path` is held by a kept tree; which list it belongs to otherwise.
  auto judge = [&](const std::string& path, const workspace::DiskEntry& d) {
    bool known = false;
    for (const auto& f : kept_flat) {
      auto it = f.find(path);
      if (it == f.end()) continue;
      // Having the path is enough to be known; a later kept tree may still hold the very content
      // and end the search.
      known = true;
      // A difference in the executable bit alone does not count as lost work. A link and a file
      // with the same bytes do differ, so a link matches only a link.
      if (d.kind == workspace::DiskEntry::Kind::File && git_oid_equal(&it->second.first, &d.id) &&
          (it->second.second == d.mode || (d.mode != GIT_FILEMODE_LINK && it->second.second != GIT_FILEMODE_LINK)))
        return;
    }
    (known ? out.changed : out.untracked).push_back(path);
  };
  std::set<std::string> checked_parents;
  PathSet tracked = all_tracked_paths(r);
  for (const auto& [path, entry] : wanted) {
    auto d = workspace::disk_entry(r, cache, path);
    if (d.kind == workspace::DiskEntry::Kind::Absent) {
      // A file standing where one of this path's folders belongs would stop the write.
      for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string parent = path.substr(0, slash);
        // Many paths share parents, so each is judged once: "a/b/c" checks "a" and then "a/b", and
        // "a/b/d" adds nothing new.
        if (!checked_parents.insert(parent).second) continue;
        struct stat st;
        std::string full = r.root().native() + "/" + parent;
        // lstat does not follow, so a link to a folder is judged here too: the write would replace
        // it.
        if (::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (tracked.count(parent) && !wanted.count(parent)) continue;  // removed first, and judged below
        judge(parent, workspace::disk_entry(r, cache, parent));
      }
      continue;
    }
    // The disk already shows what the target wants, so the write would leave it alone.
    if (d.kind == workspace::DiskEntry::Kind::File && git_oid_equal(&d.id, &entry.first) && d.mode == entry.second) continue;
    judge(path, d);
  }
  // Applies the same two conditions as the removal loop in checkout_tree; if one changes, the
  // other must follow.
  for (const auto& path : tracked) {
    if (wanted.count(path) || !parent_chain_is_plain(r.root(), path)) continue;
    auto d = workspace::disk_entry(r, cache, path);
    if (d.kind == workspace::DiskEntry::Kind::Absent) continue;
    judge(path, d);
  }
  // No pruning: only target and tracked paths were visited, so entries not looked up may still be
  // good.
  cache.save(false);
  return out;
}

}  // namespace agent_core::snapshot
