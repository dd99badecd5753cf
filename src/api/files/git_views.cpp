// The git views of the file browser: history, status, branches, one commit's files, what a
// restore would do, one file's diff, and the restore itself. The git layer builds the answers.
#include <sys/stat.h>

#include <filesystem>

#include "agent_core/repo.hpp"
#include "api/files/files.hpp"
#include "git_internal/git_internal.hpp"

namespace api::files {

namespace fs = std::filesystem;

namespace {

Response path_view(Request& req, core::json::Json (*view)(const std::string&)) {
  std::string path;
  if (auto refused = read_query(req, {{"path", &path}})) return *refused;
  return Response::json(200, view(path));
}

Response commit_view(Request& req, core::json::Json (*view)(const std::string&, const std::string&)) {
  std::string path, commit;
  if (auto refused = read_query(req, {{"path", &path}, {"commit", &commit}})) return *refused;
  return Response::json(200, view(path, commit));
}

Json log_of(const std::string& path) { return git_internal::git_log(path); }

}  // namespace

Response fs_git_log(const ApiState&, Request& req) { return path_view(req, &log_of); }
Response fs_git_status(const ApiState&, Request& req) { return path_view(req, &git_internal::git_status); }
Response fs_git_branches(const ApiState&, Request& req) { return path_view(req, &git_internal::git_branches); }

Response fs_git_commit_files(const ApiState&, Request& req) {
  return commit_view(req, &git_internal::git_commit_files);
}

Response fs_git_restore_preview(const ApiState&, Request& req) {
  return commit_view(req, &git_internal::git_restore_preview);
}

Response fs_diff(const ApiState&, Request& req) {
  std::string path, commit;
  if (auto refused = read_query(req, {{"path", &path}, {"commit", &commit}})) return *refused;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fs_bad("File no longer exists");
  const std::string rev = commit.empty() ? "HEAD" : commit;
  git_internal::FileDiffResult d = git_internal::file_diff(path, rev);
  Json out = fs_ok();
  out["repo"] = d.repo;
  out["root"] = d.root;
  if (d.repo) {
    out["commit"] = d.commit;
    out["diff"] = d.diff;
    out["original"] = d.original;
  } else {
    out["diff"] = "";
  }
  out["changed"] = d.repo && d.changed;
  return Response::json(200, out);
}

Response fs_git_restore(const ApiState&, Request& req) {
  std::string path, commit;
  if (auto refused = read_text_body(req, "FsGitRestoreRequest", {{"path", &path, false}, {"commit", &commit, false}}))
    return *refused;
  std::error_code ec;
  std::string folder = path;
  if (!fs::is_directory(path, ec)) folder = parent_of(path).value_or(path);
  auto refusal = [](const std::string& message) {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = message;
    return Response::json(200, out);
  };
  // An empty path names no folder (not the server's working folder).
  auto repo = folder.empty() ? core::Result<agent_core::repo::AgentRepo>(core::fail("no folder"))
                             : agent_core::repo::AgentRepo::discover(folder);
  if (!repo) return refusal("not a git repository");
  // The restore writes the whole work folder; asked for a folder inside it, it would change
  // files outside that folder, so only the repository's own folder is restored.
  if (!fs::equivalent(folder, repo->root(), ec) || ec)
    return refusal("restore needs the repository folder " + path_text(repo->root().string()));
  if (auto st = git_internal::restore_commit(folder, commit); !st.ok())
    return refusal(st.error().message);
  Json out = fs_ok();
  return Response::json(200, out);
}

}  // namespace api::files
