/*
 * Builds a git tree that equals a base tree with selected working-tree files, or single hunks of
 * them, laid over it. create_tree wraps the selections in states and hands them to
 * apply_worktree_changes, which checks the paths, removes the previous paths of renames, then puts
 * each file's blob into a TreeEditor and writes the result. For a selection with hunk headers, the
 * base text and the disk text are diffed and the requested headers matched against the computed
 * ones before splicing. If the written tree has the base's id, the selections come back as
 * rejected and no tree is returned.
 */
#include "agent_core/tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent_core/fsutil.hpp"
#include "agent_core/hunks.hpp"
#include "agent_core/line_diff.hpp"
#include "agent_core/tree_edit.hpp"

namespace agent_core::tree {

using repo::AgentRepo;
namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// A selection path stays inside the work tree: no absolute path, no "." or ".." step, and
// no symbolic link on the way to it (the last component may itself be a link).
core::Status check_inside(const fs::path& root, const std::string& path) {
  auto refuse = [&] { return core::fail("path " + path + " is outside the working tree"); };
  if (path.empty() || path[0] == '/') return refuse();
  fs::path cur = root;
  size_t pos = 0;
  while (true) {
    size_t slash = path.find('/', pos);
    std::string comp = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    // A doubled or trailing slash gives an empty component, so "a//b" and "a/" are refused just
    // like "a/../b".
    if (comp.empty() || comp == "." || comp == "..") return refuse();
    if (slash == std::string::npos) break;
    cur /= comp;
    struct stat st;
    // A folder that does not exist fails lstat and passes, because a selection may name a deleted
    // file whose folder is gone too.
    if (::lstat(cur.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refuse();
    pos = slash + 1;
  }
  return {};
}

struct WorktreeFile {
  std::string content;
  git_filemode_t mode;
};

// Expects `st` from lstat; with stat data a link would look like its target and be stored as a
// file.
core::Result<WorktreeFile> read_worktree(const fs::path& full, const struct stat& st, const std::string& path) {
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
    if (n < 0) return core::fail(os_error(errno));
    target.resize(static_cast<size_t>(n));
    return WorktreeFile{std::move(target), GIT_FILEMODE_LINK};
  }
  if (S_ISDIR(st.st_mode)) return core::fail("Is a directory (os error 21)");
  // Reading a FIFO would block and a device has no file content: refuse them.
  if (!S_ISREG(st.st_mode)) return core::fail("path " + path + " is not a regular file");
  auto content = fsutil::read_file(full);
  // If the failed read left errno at 0, EIO keeps the message from reporting success.
  if (!content) return core::fail(os_error(errno ? errno : EIO));
  return WorktreeFile{std::move(*content), (st.st_mode & 0111) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB};
}

// Walks down from the base tree, one folder per path component. The file must exist there, so a
// hunk selection of a path that is new to the base fails with "not found in base tree".
core::Result<std::string> read_path_from_tree(const AgentRepo& r, const git_oid& base, const std::string& path) {
  git_tree* t = nullptr;
  if (git_tree_lookup(&t, r.raw(), &base) != 0) return core::fail(git::last_error());
  git::Tree cur(t);
  size_t pos = 0;
  while (true) {
    size_t slash = path.find('/', pos);
    std::string comp = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    const git_tree_entry* e = git_tree_entry_byname(cur.get(), comp.c_str());
    if (!e) return core::fail("path " + path + " not found in base tree");
    if (slash == std::string::npos) {
      // A symbolic link is a blob too and yields its target text; a folder or submodule entry
      // fails here.
      if (git_tree_entry_type(e) != GIT_OBJECT_BLOB) return core::fail("not a blob");
      git_blob* b = nullptr;
      if (git_blob_lookup(&b, r.raw(), git_tree_entry_id(e)) != 0) return core::fail(git::last_error());
      git::Blob blob(b);
      return std::string(static_cast<const char*>(git_blob_rawcontent(b)), static_cast<size_t>(git_blob_rawsize(b)));
    }
    if (git_tree_entry_type(e) != GIT_OBJECT_TREE) return core::fail("path " + path + " not found in base tree");
    git_tree* next = nullptr;
    if (git_tree_lookup(&next, r.raw(), git_tree_entry_id(e)) != 0) return core::fail(git::last_error());
    // `e` points into the tree that this reset frees, so the next tree has to be looked up first.
    cur.reset(next);
    pos = slash + 1;
  }
}

}  // namespace

// Appends, so a collector used for a second pair of texts keeps the hunks of the first.
void compute_hunks::HunkCollector::collect(std::string_view old_text, std::string_view new_text) {
  auto found = line_diff::diff_hunks(old_text, new_text);
  hunks.insert(hunks.end(), found.begin(), found.end());
}

// Maps each requested header to what the diff really holds. A zero new side asks for removals only
// and a zero old side for additions only, and both may cover just part of a computed hunk; other
// headers must equal a computed hunk exactly. Requests that match nothing are dropped without an
// error, so the result may be empty.
std::vector<types::HunkHeader> select_hunks(const std::vector<types::HunkHeader>& requested,
                                            const std::vector<types::HunkHeader>& computed) {
  std::vector<types::HunkHeader> out;
  for (const auto& q : requested) {
    if (q.new_start == 0 && q.new_lines == 0) {
      // The end sums are taken in 64 bits, so a start near the top of uint32_t cannot wrap round
      // and pass the range test.
      for (const auto& h : computed)
        if (q.old_start >= h.old_start && uint64_t{q.old_start} + q.old_lines <= uint64_t{h.old_start} + h.old_lines) {
          out.push_back({q.old_start, q.old_lines, h.new_start, 0});
          break;
        }
    } else if (q.old_start == 0 && q.old_lines == 0) {
      for (const auto& h : computed)
        if (q.new_start >= h.new_start && uint64_t{q.new_start} + q.new_lines <= uint64_t{h.new_start} + h.new_lines) {
          out.push_back({h.old_start, 0, q.new_start, q.new_lines});
          break;
        }
    } else if (std::find(computed.begin(), computed.end(), q) != computed.end()) {
      out.push_back(q);
    }
  }
  // Puts the hunks in text order whatever order the caller used: -4,2 +3,0 and -3,0 +4,1 come out
  // with the second one first.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.old_start, a.new_start) < std::tie(b.old_start, b.new_start);
  });
  return out;
}

// An earlier reason wins: a state that is already rejected comes back unchanged.
SelectionState into_err_spec(SelectionState state, RejectionReason reason) {
  if (!state.rejected) state.rejected = reason;
  return state;
}

core::Result<git_oid> apply_worktree_changes(const AgentRepo& r, const git_oid& base,
                                             const std::vector<SelectionState>& states) {
  git_tree* probe = nullptr;
  // Looked up only so that an id that is no tree fails with the library's plain message, without
  // the prefix added below.
  if (git_tree_lookup(&probe, r.raw(), &base) != 0) return core::fail(git::last_error());
  git_tree_free(probe);
  auto started = tree_edit::TreeEditor::start(r, base);
  if (!started) return core::fail("failed to edit tree: " + started.error().message);
  auto& ed = *started;
  if (r.is_bare()) return core::fail("bare repository has no worktree");
  const fs::path& root = r.root();
  // Every path is checked before any file is read.
  for (const auto& s : states) {
    if (s.rejected) continue;
    TV_CHECK(check_inside(root, s.spec.path));
    if (s.spec.previous_path) TV_CHECK(check_inside(root, *s.spec.previous_path));
  }
  // Previous paths go in a pass of their own. If one selection renames a to b and another adds a
  // new a, a later removal would delete the new entry.
  for (const auto& s : states)
    if (!s.rejected && s.spec.previous_path) (void)ed.remove(*s.spec.previous_path);
  for (const auto& s : states) {
    if (s.rejected) continue;
    const auto& path = s.spec.path;
    fs::path full = root / path;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) {
      // Only a missing path counts as a deletion; other errors stop the build, so an unreadable
      // file is not dropped from the tree.
      if (errno != ENOENT) return core::fail(os_error(errno));
      TV_CHECK(ed.remove(path));
      continue;
    }
    if (s.spec.hunk_headers.empty()) {
      auto file = TV_TRY(read_worktree(full, st, path));
      git_oid blob = TV_TRY(ext::write_blob(r, file.content));
      TV_CHECK(ed.upsert(path, blob, file.mode));
      continue;
    }
    // Read from `base`, not from the editor, so old line numbers always refer to the base text.
    // Hunks of one file belong in one spec, since a second upsert of the path replaces the first
    // blob.
    std::string old_text = TV_TRY(read_path_from_tree(r, base, path));
    auto file = TV_TRY(read_worktree(full, st, path));
    compute_hunks::HunkCollector collector;
    collector.collect(old_text, file.content);
    auto selected = select_hunks(s.spec.hunk_headers, collector.hunks);
    auto spliced = hunks::apply_hunks(old_text, file.content, selected);
    if (!spliced) return core::fail("failed to apply hunks: " + spliced.error().message);
    git_oid blob = TV_TRY(ext::write_blob(r, *spliced));
    // The mode comes from disk even when only some of the hunks were selected.
    TV_CHECK(ed.upsert(path, blob, file.mode));
  }
  return ed.write();
}

core::Result<CreateTreeOutcome> create_tree(const AgentRepo& r, const git_oid& base,
                                            const std::vector<types::DiffSpec>& specs) {
  CreateTreeOutcome out;
  if (specs.empty()) {
    out.new_tree = base;
    return out;
  }
  std::vector<SelectionState> states;
  for (const auto& s : specs) states.push_back({s, std::nullopt});
  git_oid tree = TV_TRY(apply_worktree_changes(r, base, states));
  // The tree is built for all selections together, so they are rejected together; one without
  // effect goes unreported when another changed the tree.
  if (git_oid_equal(&tree, &base)) {
    for (auto& s : states) {
      auto rejected = into_err_spec(std::move(s), RejectionReason::NothingChanged);
      out.rejected_specs.emplace_back(*rejected.rejected, std::move(rejected.spec));
    }
    return out;
  }
  out.new_tree = tree;
  return out;
}

}  // namespace agent_core::tree
