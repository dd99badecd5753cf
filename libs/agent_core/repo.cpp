/*
 * Opens a repository and wraps the libgit2 calls that the merge and rebase code is built on.
 * AgentRepo::discover must come first, since it starts the library and yields the handle that the
 * other calls borrow through raw(). A merge runs from merge_trees, where settle_ours clears
 * conflicts out of the index, to MergeOutcome::write_tree, which stores that index as a tree, and
 * on to write_commit. Objects are written without touching any reference, so a new commit stays
 * unreachable until a caller sets one.
 */
#include "agent_core/repo.hpp"

#include <git2/sys/commit.h>
#include <sys/stat.h>

#include <mutex>

#include "agent_core/branch.hpp"
#include "agent_core/commit.hpp"
#include "agent_core/types.hpp"

namespace agent_core::repo {

namespace {
// libgit2 must be initialised before any other call to it; call_once makes this hold when several
// threads open repositories at once.
void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

// Removes the prefix repeatedly: "refs/heads/refs/heads/x" gives "x", and a short name passes
// through unchanged.
std::string strip_heads(std::string s) {
  static constexpr std::string_view kHeads = "refs/heads/";
  while (s.compare(0, kHeads.size(), kHeads) == 0) s.erase(0, kHeads.size());
  return s;
}

// Any lookup failure counts as absent, not just a missing reference.
bool reference_exists(git_repository* repo, const char* name) {
  git_reference* ref = nullptr;
  if (git_reference_lookup(&ref, repo, name) != 0) return false;
  git_reference_free(ref);
  return true;
}
}  // namespace

core::Result<AgentRepo> AgentRepo::discover(const std::filesystem::path& path) {
  init_library();
  git_repository* raw = nullptr;
  // With flags 0 the library also searches the parent directories, so path may lie anywhere inside
  // the work tree.
  if (git_repository_open_ext(&raw, path.c_str(), 0, nullptr) != 0)
    return core::fail("no repository found at " + path.string() + ": " + git::last_error());
  AgentRepo r;
  r.repo_.reset(raw, git_repository_free);
  const char* wd = git_repository_workdir(raw);
  // A bare repository has no work tree, so its git directory serves as the root.
  std::string root = wd ? wd : git_repository_path(raw);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  r.root_ = root;
  return r;
}

bool AgentRepo::is_bare() const { return git_repository_is_bare(raw()) == 1; }

std::filesystem::path AgentRepo::git_dir() const {
  std::string p = git_repository_path(raw());
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The configured target branch wins, then an existing main, then an existing master. "main" is
// also the answer when neither exists, so the returned branch need not exist.
std::string AgentRepo::default_branch() const {
  git_config* cfg_raw = nullptr;
  if (git_repository_config_snapshot(&cfg_raw, raw()) == 0) {
    git::Config cfg(cfg_raw);
    const char* value = nullptr;
    // value points into the config snapshot; strip_heads takes its argument as a std::string, so
    // the text is copied before cfg is freed.
    if (git_config_get_string(&value, cfg.get(), "stackloom.project.targetRef") == 0 && value &&
        *value)
      return strip_heads(value);
  }
  if (reference_exists(raw(), "refs/heads/main")) return "main";
  if (reference_exists(raw(), "refs/heads/master")) return "master";
  return "main";
}

// Empty when HEAD doesn't resolve to a commit, as in a repository without commits.
std::optional<std::string> AgentRepo::head_commit_id() const {
  git_object* obj = nullptr;
  if (git_revparse_single(&obj, raw(), "HEAD^{commit}") != 0) return std::nullopt;
  git::Object o(obj);
  return git::hex(*git_object_id(obj));
}

// The active agent branch takes precedence over HEAD. A detached HEAD gives no name, while a
// branch without commits does, because only the symbolic target is read.
std::optional<std::string> AgentRepo::current_branch() const {
  if (auto active = branch::active_branch(*this)) return active;
  git_reference* head = nullptr;
  if (git_reference_lookup(&head, raw(), "HEAD") != 0) return std::nullopt;
  git::Reference h(head);
  if (git_reference_type(head) != GIT_REFERENCE_SYMBOLIC) return std::nullopt;
  return strip_heads(git_reference_symbolic_target(head));
}

core::Result<types::Commit> AgentRepo::read_commit(const std::string& id) const {
  return commit::read_commit(*this, id);
}

}  // namespace agent_core::repo

namespace agent_core::ext {

// The library refuses to write an index that still holds conflicts, which is why merge_trees
// settles them first.
core::Result<git_oid> MergeOutcome::write_tree(const AgentRepo& r) const {
  if (!index) return core::fail("the merge stopped at its first conflict and has no tree");
  git_oid out;
  if (git_index_write_tree_to(&out, index.get(), r.raw()) != 0) return core::fail(git::last_error());
  return out;
}

core::Result<git_oid> write_blob(const AgentRepo& r, std::string_view bytes) {
  git_oid id;
  // Most blobs of a work tree are already stored: hash first and skip the write (the
  // library would stream each one to a temporary file before finding it present).
  git_odb* odb_raw = nullptr;
  if (git_repository_odb(&odb_raw, r.raw()) == 0) {
    git::Odb odb(odb_raw);
    // If the object database can't be opened or the hash fails, the plain write below still runs.
    if (git_odb_hash(&id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB) == 0 && git_odb_exists(odb.get(), &id)) return id;
  }
  if (git_blob_create_from_buffer(&id, r.raw(), bytes.data(), bytes.size()) != 0)
    return core::fail("failed to write blob: " + git::last_error());
  return id;
}

core::Result<git_oid> write_commit(const AgentRepo& r, const git_oid& tree,
                                   const std::vector<git_oid>& parents, const std::string& message,
                                   const git_signature* author, const git_signature* committer) {
  if (git_oid_equal(&tree, &git::empty_tree_oid())) {
    // The library knows the empty tree without storing it; git needs the object.
    git_treebuilder* b = nullptr;
    git_oid written;
    if (git_treebuilder_new(&b, r.raw(), nullptr) != 0 || git_treebuilder_write(&written, b) != 0) {
      git_treebuilder_free(b);
      return core::fail("failed to write commit: " + git::last_error());
    }
    git_treebuilder_free(b);
  }
  std::vector<const git_oid*> ps;
  // ps holds pointers into parents, which must not change until the commit is created.
  for (const auto& p : parents) ps.push_back(&p);
  git_oid id;
  // The first null is the reference to update: none is.
  if (git_commit_create_from_ids(&id, r.raw(), nullptr, author, committer, nullptr, message.c_str(),
                                 &tree, ps.size(), ps.data()) != 0)
    return core::fail("failed to write commit: " + git::last_error());
  return id;
}

namespace {
// Looks up any object type so that a wrong one gets its own message.
core::Result<git::Commit> lookup_commit(const AgentRepo& r, const git_oid& id) {
  git_object* obj = nullptr;
  if (git_object_lookup(&obj, r.raw(), &id, GIT_OBJECT_ANY) != 0) return core::fail(git::last_error());
  git::Object o(obj);
  if (git_object_type(obj) != GIT_OBJECT_COMMIT)
    return core::fail("object " + git::hex(id) + " is not a commit");
  // release() passes ownership to the returned Commit; without it the object would be freed twice.
  return git::Commit(reinterpret_cast<git_commit*>(o.release()));
}
}  // namespace

core::Result<std::string> commit_message(const AgentRepo& r, const git_oid& id) {
  auto c = TV_TRY(lookup_commit(r, id));
  const char* m = git_commit_message_raw(c.get());
  return std::string(m ? m : "");
}

// No common ancestor is an empty optional, kept apart from a failed lookup.
core::Result<std::optional<git_oid>> merge_base(const AgentRepo& r, const git_oid& a,
                                                const git_oid& b) {
  git_oid out;
  int rc = git_merge_base(&out, r.raw(), &a, &b);
  if (rc == 0) return std::optional<git_oid>(out);
  if (rc == GIT_ENOTFOUND) return std::optional<git_oid>();
  return core::fail("failed to compute merge base: " + git::last_error());
}

namespace {
core::Result<git::Tree> lookup_tree(const AgentRepo& r, const git_oid& id) {
  git_tree* t = nullptr;
  if (git_tree_lookup(&t, r.raw(), &id) != 0) return core::fail(git::last_error());
  return git::Tree(t);
}

// Settles every conflict of `index` on our side and returns the conflicted paths.
core::Result<std::vector<std::string>> settle_ours(git_repository* repo, git_index* index) {
  struct Entry {
    std::string path;
    std::optional<git_index_entry> ancestor, ours, theirs;
  };
  // Conflicts are gathered before any is settled, because settling edits the index that the
  // iterator is walking.
  std::vector<Entry> found;
  git_index_conflict_iterator* it = nullptr;
  if (git_index_conflict_iterator_new(&it, index) != 0) return core::fail(git::last_error());
  const git_index_entry *a, *o, *t;
  int rc;
  while ((rc = git_index_conflict_next(&a, &o, &t, it)) == 0) {
    Entry e;
    // A side that lacks the path is null, so the name comes from the first side present.
    e.path = a ? a->path : o ? o->path : t->path;
    if (a) e.ancestor = *a;
    if (o) e.ours = *o;
    if (t) e.theirs = *t;
    found.push_back(std::move(e));
  }
  git_index_conflict_iterator_free(it);
  if (rc != GIT_ITEROVER) return core::fail(git::last_error());

  std::vector<std::string> paths;
  for (auto& e : found) {
    paths.push_back(e.path);
    std::optional<git_index_entry> settled;
    std::optional<git_oid> merged_blob;
    if (e.ours && e.theirs) {
      git_merge_file_options fo = GIT_MERGE_FILE_OPTIONS_INIT;
      fo.favor = GIT_MERGE_FILE_FAVOR_OURS;
      fo.ancestor_label = "base";
      fo.our_label = "ours";
      fo.their_label = "theirs";
      git_merge_file_result res{};
      git_index_entry anc_copy;
      const git_index_entry* anc = nullptr;
      // There is no ancestor when both sides added the path; anc then stays null.
      if (e.ancestor) {
        anc_copy = *e.ancestor;
        anc = &anc_copy;
      }
      // Symbolic links and submodules have no text to merge. They, and files whose merge fails,
      // keep our entry as it is.
      if (S_ISREG(e.ours->mode) && S_ISREG(e.theirs->mode) &&
          git_merge_file_from_index(&res, repo, anc, &*e.ours, &*e.theirs, &fo) == 0) {
        git_oid blob;
        int w = git_blob_create_from_buffer(&blob, repo, res.ptr, res.len);
        git_merge_file_result_free(&res);
        if (w != 0) return core::fail(git::last_error());
        merged_blob = blob;
      }
    }
    // The mode comes from our side even when the content was merged. If we deleted the path,
    // nothing is settled and it stays deleted, though it is still reported as a conflict.
    if (e.ours) {
      settled = *e.ours;
      if (merged_blob) settled->id = *merged_blob;
    }
    std::string path = e.path;  // entries point into the index; keep our own copy
    if (git_index_conflict_remove(index, path.c_str()) != 0) return core::fail(git::last_error());
    if (settled) {
      // The copied entry's own path pointer belongs to the index entry just removed.
      settled->path = path.c_str();
      // Stage 0 marks a resolved entry; the copy still carries the stage of a conflict side.
      GIT_INDEX_ENTRY_STAGE_SET(&*settled, 0);
      if (git_index_add(index, &*settled) != 0) return core::fail(git::last_error());
    }
  }
  return paths;
}
}  // namespace

// With stop_at_first_conflict a conflict gives an outcome with no index, useful only for learning
// that there was one. Otherwise the index is always free of conflicts on return, and conflicts
// names the paths that were settled.
core::Result<MergeOutcome> merge_trees(const AgentRepo& r, const git_oid& base, const git_oid& ours,
                                       const git_oid& theirs, bool stop_at_first_conflict) {
  auto fail = [](std::string why) { return core::fail("failed to merge trees: " + why); };
  auto b = lookup_tree(r, base);
  if (!b) return fail(b.error().message);
  auto o = lookup_tree(r, ours);
  if (!o) return fail(o.error().message);
  auto t = lookup_tree(r, theirs);
  if (!t) return fail(t.error().message);
  git_merge_options opts = GIT_MERGE_OPTIONS_INIT;
  if (stop_at_first_conflict) opts.flags |= GIT_MERGE_FAIL_ON_CONFLICT;
  git_index* idx = nullptr;
  int rc = git_merge_trees(&idx, r.raw(), b->get(), o->get(), t->get(), &opts);
  MergeOutcome out;
  if (rc == GIT_EMERGECONFLICT && stop_at_first_conflict) {
    out.stopped_at_conflict = true;
    return out;
  }
  if (rc != 0) return fail(git::last_error());
  // Taken over before settling, so the index is freed if that fails.
  out.index.reset(idx, git_index_free);
  if (git_index_has_conflicts(idx)) {
    auto paths = settle_ours(r.raw(), idx);
    if (!paths) return fail(paths.error().message);
    out.conflicts = std::move(*paths);
  }
  return out;
}

core::Result<git_oid> commit_tree_id(const AgentRepo& r, const git_oid& id) {
  auto c = TV_TRY(lookup_commit(r, id));
  return *git_commit_tree_id(c.get());
}

// HEAD without a commit counts as an empty tree, so callers need no special case for a new
// repository.
git_oid head_tree_id_or_empty(const AgentRepo& r) {
  git_object* obj = nullptr;
  if (git_revparse_single(&obj, r.raw(), "HEAD^{tree}") != 0) return git::empty_tree_oid();
  git::Object o(obj);
  return *git_object_id(obj);
}

}  // namespace agent_core::ext
