/*
 * Answers two history questions as JSON: the latest commits of a repository or of one path, and
 * the files a commit changed. Both look for the repository around the path and then for one nested
 * below it, and both report ok with repo false when there is none. git_log builds its entries from
 * the commit list, with short_date turning seconds into a calendar day; git_commit_files compares
 * the commit's tree with that of its first parent.
 */
#include <cstdio>

#include "agent_core/diff.hpp"
#include "agent_core/merge.hpp"
#include "agent_core/text_util.hpp"
#include "git_internal/git_internal.hpp"

namespace git_internal {

using agent_core::repo::AgentRepo;
using core::json::Json;
namespace fs = std::filesystem;

namespace {

constexpr size_t kLogLength = 30;

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::string root_text(const AgentRepo& r) { return agent_core::text::lossy_utf8(r.root().native()); }

}  // namespace

std::string short_date(int64_t t) {
  int64_t d = t / 86400;
  // Division truncates toward zero, so a negative time with a remainder is moved down a day. For t
  // = -1, d goes from 0 to -1, the year loop turns it into day 364 of 1969, and the result is
  // 1969-12-31.
  if (t % 86400 != 0 && t < 0) --d;
  int64_t year = 1970;
  while (d < 0) {
    --year;
    d += leap(year) ? 366 : 365;
  }
  while (d >= (leap(year) ? 366 : 365)) {
    d -= leap(year) ? 366 : 365;
    ++year;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  // The year loops leave d below the length of the year, so this stops before month passes 11.
  // Index 1 is February.
  while (true) {
    int len = kDays[month] + (month == 1 && leap(year) ? 1 : 0);
    if (d < len) break;
    d -= len;
    ++month;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(year), month + 1, static_cast<int>(d + 1));
  return buf;
}

Json git_log(const std::optional<std::string>& path) {
  Json out = core::json::obj();
  out["ok"] = true;
  std::optional<AgentRepo> found;
  if (path) found = open_repo_or_nested(*path);
  if (!found) {
    out["repo"] = false;
    out["root"] = "";
    out["commits"] = core::json::arr();
    return out;
  }
  const AgentRepo& r = *found;
  out["repo"] = true;
  out["root"] = root_text(r);
  std::optional<std::string> filter;
  // found is set only when path has a value, so the dereference holds. The root itself, or a path
  // outside the work tree as with a nested repository, gives no filter and the log covers the
  // whole repository.
  if (auto rel = relative_to_root(r, *path); rel && !rel->empty()) filter = *rel;
  Json commits = core::json::arr();
  if (auto list = agent_core::diff::list_commits(r, filter, kLogLength)) {
    for (const auto& e : *list) {
      Json c = core::json::obj();
      c["hash"] = e.id;
      c["short"] = e.short_id;
      c["date"] = short_date(e.time);
      c["subject"] = e.summary;
      commits.push_back(std::move(c));
    }
  }
  out["commits"] = std::move(commits);
  return out;
}

Json git_commit_files(const std::string& path, const std::string& commit) {
  Json out = core::json::obj();
  auto found = open_repo_or_nested(path);
  if (!found) {
    out["ok"] = true;
    out["repo"] = false;
    out["root"] = "";
    out["files"] = core::json::arr();
    return out;
  }
  const AgentRepo& r = *found;
  std::string text(agent_core::text::trim(commit));
  auto error = [&](const std::string& message) {
    out["ok"] = false;
    out["repo"] = true;
    out["root"] = root_text(r);
    out["error"] = message;
    out["files"] = core::json::arr();
    return out;
  };
  git_oid id;
  if (!agent_core::git::parse_full_hex(text, id)) {
    std::string lower = text;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    git_object* obj = nullptr;
    if (git_revparse_single(&obj, r.raw(), lower.c_str()) == 0) {
      // Resolving here just picks the message: a branch name does resolve but is still refused,
      // since a full id is required.
      git_object_free(obj);
      return error("'" + text + "' is not a commit hash — pass the full hash");
    }
    return error("cannot resolve commit '" + text + "'");
  }
  auto tree = agent_core::ext::commit_tree_id(r, id);
  if (!tree) return error("'" + text + "' is not a commit");
  // A root commit has no parent, so comparing with the empty tree lists its files as added.
  git_oid parent_tree = agent_core::git::empty_tree_oid();
  if (auto parents = agent_core::merge::commit_parents_public(r, id); parents && !parents->empty())
    if (auto t = agent_core::ext::commit_tree_id(r, parents->front())) parent_tree = *t;
  Json files = core::json::arr();
  if (auto changes = agent_core::diff::changes_between_trees(r, parent_tree, *tree)) {
    for (const auto& c : *changes) {
      Json f = core::json::obj();
      std::string rel = agent_core::text::lossy_utf8(c.path);
      f["rel"] = rel;
      // A bare repository has no work tree to join with, so the path stays relative.
      f["path"] = r.is_bare() ? rel : agent_core::text::lossy_utf8((r.root() / rel).native());
      f["code"] = c.letter();
      files.push_back(std::move(f));
    }
  }
  out["ok"] = true;
  out["repo"] = true;
  out["root"] = root_text(r);
  out["commit"] = agent_core::git::hex(id);
  out["files"] = std::move(files);
  return out;
}

}  // namespace git_internal
