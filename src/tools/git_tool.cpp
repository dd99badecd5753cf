// The agent's git tool: local operations through the agent branch workspace and the git
// operations of the file view, remote ones through the shell runner.
#include <algorithm>

#include "agent_core/branch.hpp"
#include "agent_core/commit.hpp"
#include "agent_core/diff.hpp"
#include "agent_core/workspace.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "git_internal/git_internal.hpp"
#include "tools/exec.hpp"
#include "tools/tools.hpp"

namespace tools {

namespace fs = std::filesystem;
using agent_core::repo::AgentRepo;

namespace {

// Turns git requests into text answers, with errors returned as text too. Local operations settle
// on a folder, ask guard_gate about a read or a write, and only then let git_internal or
// agent_core do the work; a refusal from the gate is returned as the answer. Remote operations
// instead build an argument string from escaped words and hand it to git_remote_bash, which runs
// it as a shell command under this time limit. Blank optional arguments count as not given
// throughout.
constexpr uint64_t kRemoteTimeoutSecs = 120;
// Caps the names in the answer of git_commit; the files beyond it are only counted.
constexpr size_t kListedFiles = 20;

std::string trimmed(const std::string& s) { return std::string(core::text::trim(s)); }

// Text of nothing but whitespace becomes nullopt, so callers need a single test for "not given".
std::optional<std::string> opt(const std::string& s) {
  std::string t = trimmed(s);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string lossy(const fs::path& p) { return core::text::repair_utf8(p.native()); }

}  // namespace

// The folder of branch, checkout, log, diff and stash: a non-blank path resolved as it
// stands, else the target folder of a blank path.
core::Result<fs::path> Tools::git_folder(const std::string& path) const {
  // Only the blank case can fail here, when there is no working directory. A given path is not
  // checked for existence.
  if (trimmed(path).empty()) return git_target_dir("");
  return resolve_path(path);
}

// Finds an existing folder to work in. A path to a file stands for the folder that holds it, so
// /r/src/a.cpp gives /r/src. The working directory is returned without a check on disk.
core::Result<fs::path> Tools::git_target_dir(const std::string& path) const {
  if (trimmed(path).empty()) {
    if (!ctx.workdir) return core::fail("no working directory — pass a `path`");
    return *ctx.workdir;
  }
  fs::path p = resolve_path(path);
  std::error_code ec;
  auto st = fs::status(p, ec);
  // Any failure to read the status is answered as a missing path.
  if (ec || st.type() == fs::file_type::not_found) return core::fail("path does not exist: " + lossy(p));
  if (st.type() == fs::file_type::directory) return p;
  // A bare file name has no parent part and is returned as it is.
  return p.has_parent_path() ? p.parent_path() : p;
}

std::string Tools::git_status(const std::string& path) const {
  // The path goes to resolve_path even when blank, so this operation has no "no working directory"
  // answer of its own, unlike git_log.
  fs::path folder = resolve_path(path);
  if (auto refused = guard_gate(guard::Act::read(lossy(folder)))) return *refused;
  return core::json::dump_compact(git_internal::git_status(folder.string()));
}

std::string Tools::git_log(const std::string& path) const {
  auto dir = git_folder(path);
  if (!dir) return "Error: " + dir.error().message;
  fs::path folder = *dir;
  if (auto refused = guard_gate(guard::Act::read(lossy(folder)))) return *refused;
  return core::json::dump_compact(git_internal::git_log(folder.string()));
}

std::string Tools::git_diff(const std::string& path, const std::string& base) const {
  auto dir = git_folder(path);
  if (!dir) return "Error: " + dir.error().message;
  fs::path folder = *dir;
  if (auto refused = guard_gate(guard::Act::read(lossy(folder)))) return *refused;
  // A blank base means a comparison with HEAD.
  std::string b = trimmed(base);
  auto answer = git_internal::git_diff(folder.string(), b.empty() ? "HEAD" : b);
  // Diff text is file content: secrets in it reach the model as placeholders, as file reads do.
  for (const char* key : {"diff", "original"})
    if (guard && answer.contains(key) && answer[key].is_string()) answer[key] = guard->hide(answer[key].get<std::string>());
  return core::json::dump_compact(answer);
}
std::string Tools::git_branch(const std::string& path, const std::string& name, const std::string& base) const {
  auto folder = git_folder(path);
  if (!folder) return "Error: " + folder.error().message;
  // One call serves requests with and without a name, and both are judged as a write.
  if (auto refused = guard_gate(guard::Act::write(lossy(*folder)))) return *refused;
  return core::json::dump_compact(git_internal::git_branch(folder->string(), opt(name), opt(base)));
}

std::string Tools::git_checkout(const std::string& path, const std::string& branch, bool create,
                                const std::string& base) const {
  auto folder = git_folder(path);
  if (!folder) return "Error: " + folder.error().message;
  if (auto refused = guard_gate(guard::Act::write(lossy(*folder)))) return *refused;
  // The branch is passed on exactly as given, while a blank base becomes nullopt.
  return core::json::dump_compact(git_internal::git_checkout(folder->string(), branch, create, opt(base)));
}
std::string Tools::git_stash(const std::string& path, const std::string& op, const std::string& message) const {
  auto dir = git_folder(path);
  if (!dir) return "Error: " + dir.error().message;
  fs::path folder = *dir;
  if (auto refused = guard_gate(guard::Act::write(lossy(folder)))) return *refused;
  // A blank operation means "push", so calling the tool with no arguments stashes the changes.
  return core::json::dump_compact(git_internal::git_stash(folder.string(), opt(op).value_or("push"), opt(message)));
}

// Checks the message, folder, guard and repository in that order, then commits to the branch named
// by default_branch() and builds its answer by comparing the new commit with its parent.
std::string Tools::git_commit(const std::string& message, const std::vector<std::string>& paths,
                              const std::string& path) const {
  std::string msg = trimmed(message);
  if (msg.empty()) return "Error: commit message is empty — describe what changed.";
  auto dir = git_target_dir(path);
  if (!dir) return "Error: " + dir.error().message;
  if (auto refused = guard_gate(guard::Act::write(lossy(*dir)))) return *refused;
  auto found = AgentRepo::discover(*dir);
  if (!found) return "Error: not a git repository — call git_init(path) first.";
  const AgentRepo& r = *found;

  // Blank entries are dropped, so a list of only blank paths ends up as an empty selection and is
  // handled like a call without paths.
  std::vector<agent_core::types::DiffSpec> selection;
  for (const auto& entry : paths) {
    std::string e = trimmed(entry);
    if (e.empty()) continue;
    // The text as typed is the fallback when the path does not resolve to something inside the
    // repository, or resolves to the root itself, whose relative path is empty.
    std::string rel = e;
    // Links of the path's folders are resolved first, so a path that reaches the
    // repository through a linked folder still names its file.
    if (auto inside = git_internal::relative_to_root(r, resolve_path(e)); inside && !inside->empty()) rel = *inside;
    // Git separates tree paths with '/', so src\a.cpp becomes src/a.cpp.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    agent_core::types::DiffSpec spec;
    spec.path = rel;
    selection.push_back(std::move(spec));
  }

  std::string branch = r.default_branch();
  // Without a selection, the tree of the work folder is compared with the tree of the branch head,
  // and equal ids mean equal content. If any lookup fails, as on a branch with no commit yet, the
  // check is skipped and the commit goes ahead.
  if (selection.empty()) {
    auto tree = agent_core::workspace::build_worktree_tree(r);
    auto head = agent_core::branch::resolve_branch_head(r, branch);
    git_oid head_id;
    if (tree && head && agent_core::git::parse_full_hex(*head, head_id)) {
      auto head_tree = agent_core::ext::commit_tree_id(r, head_id);
      if (head_tree && git_oid_equal(&*head_tree, &*tree)) return "nothing to commit — no changes since the last commit";
    }
  }
  auto out = agent_core::workspace::commit_worktree_to_branch(r, branch, msg, selection);
  if (!out) return "git commit failed: " + out.error().message;

  // The files the commit changed: its tree against its first parent's.
  std::vector<std::string> files;
  // The commit already exists from here on. A failed lookup below only leaves the file list empty
  // and does not turn the answer into an error.
  git_oid id;
  if (agent_core::git::parse_full_hex(out->commit, id)) {
    // A first commit has no parent; compared with the empty tree, all its files count as changed.
    git_oid parent_tree = agent_core::git::empty_tree_oid();
    if (auto c = agent_core::commit::read_commit(r, out->commit); c && !c->parents.empty()) {
      git_oid p;
      if (agent_core::git::parse_full_hex(c->parents[0], p))
        if (auto t = agent_core::ext::commit_tree_id(r, p)) parent_tree = *t;
    }
    if (auto own = agent_core::ext::commit_tree_id(r, id))
      if (auto changes = agent_core::diff::changes_between_trees(r, parent_tree, *own))
        for (const auto& ch : *changes) files.push_back(core::text::repair_utf8(ch.path));
  }
  // The branch reported by the commit is preferred over the one asked for.
  std::string text = "committed " + std::to_string(files.size()) + " file(s) on '" + out->branch.value_or(branch) +
                     "' as " + out->commit + "\n";
  // With 23 files, 20 names are listed and the next line adds "… and 3 more".
  for (size_t i = 0; i < files.size() && i < kListedFiles; ++i) text += (i ? "\n" : "") + files[i];
  if (files.size() > kListedFiles) text += "\n… and " + std::to_string(files.size() - kListedFiles) + " more";
  return text;
}

std::string Tools::git_restore(const std::string& commit, const std::string& path) const {
  std::string text = trimmed(commit);
  if (text.empty()) return "Error: pass a commit id (see git_log).";
  auto dir = git_target_dir(path);
  if (!dir) return "Error: " + dir.error().message;
  auto found = AgentRepo::discover(*dir);
  if (!found) return "Error: not a git repository — call git_init(path) first.";
  const AgentRepo& r = *found;
  // A restore rewrites the whole work tree of the repository, so that is what the guard judges.
  if (auto refused = guard_gate(guard::Act::write(lossy(r.root())))) return *refused;
  git_oid id;
  // A full hash is taken without a lookup; other text goes through revparse, lowercased, while
  // messages keep it as the caller wrote it.
  if (!agent_core::git::parse_full_hex(text, id)) {
    std::string lower = text;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    git_object* obj = nullptr;
    if (git_revparse_single(&obj, r.raw(), lower.c_str()) != 0)
      return "cannot resolve commit '" + text + "' — use a full or short hash from git_log";
    // git_object_id points into the object, so the id is copied before the object is freed.
    id = *git_object_id(obj);
    git_object_free(obj);
  }
  // Neither route above proves that the id names a commit: a full hash is unchecked and revparse
  // can find other objects. This lookup settles it before the work tree is touched.
  auto tree = agent_core::ext::commit_tree_id(r, id);
  if (!tree) return "'" + text + "' is not a commit";
  auto st = agent_core::workspace::checkout_tree(r, *tree);
  if (!st.ok()) return "git restore failed: " + st.error().message;
  return "restored tracked files to commit " + agent_core::git::hex(id) +
         " — files added after it remain as untracked extras";
}

std::string Tools::git_init(const std::string& path) const {
  auto dir = git_target_dir(path);
  if (!dir) return "Error: " + dir.error().message;
  if (auto refused = guard_gate(guard::Act::write(lossy(*dir)))) return *refused;
  // An existing repository is reported and left as it is, so repeating the call is harmless.
  if (auto found = AgentRepo::discover(*dir)) return "already a git repository at " + lossy(found->root());
  std::error_code ec;
  // A folder that already exists is not an error for create_directories.
  fs::create_directories(*dir, ec);
  if (ec) return "git init failed: failed to create directory " + lossy(*dir) + ": " + ec.message();
  git_repository* raw = nullptr;
  // The last argument, 0, asks for a repository with a work tree, not a bare one.
  if (git_repository_init(&raw, dir->c_str(), 0) != 0)
    return "git init failed: failed to initialize repository at " + lossy(*dir) + ": " + agent_core::git::last_error();
  // Only the files on disk are wanted, so the handle is released at once.
  git_repository_free(raw);
  return "initialized git repository at " + lossy(*dir);
}

// Remote operations put "--" before their positional words, so a remote, branch, url or
// destination that starts with "-" is never read as an option of git.
std::string Tools::git_pull(const std::string& path, const std::string& remote, const std::string& branch) const {
  auto dir = git_target_dir(path);
  if (!dir) return "Error: " + dir.error().message;
  std::string args = "pull";
  auto rm = opt(remote), br = opt(branch);
  // The separator is added only when a word follows. Remote origin and branch main give "pull --
  // origin main", with both words escaped; neither gives plain "pull".
  if (rm || br) args += " --";
  if (rm) args += " " + exec::shell_escape(*rm);
  if (br) args += " " + exec::shell_escape(*br);
  return git_remote_bash(args, *dir);
}

std::string Tools::git_push(const std::string& path, const std::string& remote, const std::string& branch,
                            bool set_upstream) const {
  auto dir = git_target_dir(path);
  if (!dir) return "Error: " + dir.error().message;
  std::string args = "push";
  // The option must come before the "--", after which git would read it as a positional word.
  if (set_upstream) args += " -u";
  auto rm = opt(remote), br = opt(branch);
  if (rm || br) args += " --";
  if (rm) args += " " + exec::shell_escape(*rm);
  if (br) args += " " + exec::shell_escape(*br);
  return git_remote_bash(args, *dir);
}

std::string Tools::git_fetch(const std::string& path, const std::string& remote) const {
  auto dir = git_target_dir(path);
  if (!dir) return "Error: " + dir.error().message;
  std::string args = "fetch";
  if (auto rm = opt(remote)) args += " -- " + exec::shell_escape(*rm);
  return git_remote_bash(args, *dir);
}

std::string Tools::git_clone(const std::string& url, const std::string& destination) const {
  std::string u = trimmed(url);
  if (u.empty()) return "Error: git clone requires a url";
  std::string args = "clone -- " + exec::shell_escape(u);
  if (auto dest = opt(destination)) args += " " + exec::shell_escape(*dest);
  // The working directory is optional here and is not passed through git_target_dir. When set, git
  // resolves a relative destination against it because of -C.
  return git_remote_bash(args, ctx.workdir);
}

// Expects args to be escaped already, word by word; only the folder is escaped here. Without a
// folder, git runs wherever the shell starts.
std::string Tools::git_remote_bash(const std::string& args, const std::optional<fs::path>& folder) const {
  if (trimmed(args).empty()) return "Error: git args empty";
  std::string command = folder ? "git -C " + exec::shell_escape(lossy(*folder)) + " " + args : "git " + args;
  // The command runs on a copy, so changes to the copy's own members do not reach this const
  // handle.
  Tools copy = *this;
  return copy.run_bash_sync(command, kRemoteTimeoutSecs);
}

}  // namespace tools
