/*
 * Maps a folder to its root's id and keeps one shared index per id for as long as the registry
 * lives. Both entry points go through load_or_create, which holds the registry's mutex for lookup
 * and creation, and then take the index's own mutex for the answer. A search refreshes the index
 * from disk when it has no refresh yet or the last one has reached the interval; status reports
 * the state as it stands and starts no refresh.
 */
#include "workspace_index/registry.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "memory/scopes.hpp"

namespace workspace_index {

namespace fs = std::filesystem;

std::optional<fs::path> user_home() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r also returns 0 when the user has no entry and then leaves found null. The strings
  // of pw lie in buf, so the path is copied before buf goes away.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

namespace {

// Component by component, so "/home/u" and "/home/u/" are one folder.
bool same_folder(const fs::path& a, const fs::path& b) {
  auto strip = [](const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& c : p)
      if (!c.empty() && c != ".") parts.push_back(c.string());
    return parts;
  };
  return strip(a) == strip(b);
}

}  // namespace

IndexRegistry::IndexRegistry(fs::path data_dir, std::optional<fs::path> home, std::shared_ptr<core::Clock> clock,
                             std::chrono::milliseconds refresh_interval)
    : data_dir_(std::move(data_dir)),
      home_(std::move(home)),
      clock_(std::move(clock)),
      refresh_interval_(refresh_interval) {}

fs::path IndexRegistry::index_dir(const std::string& id) const { return data_dir_ / "index" / id; }

std::shared_ptr<WorkspaceIndex> IndexRegistry::load_or_create(const fs::path& folder) {
  const fs::path root = memory::resolve_root(folder);
  const std::string id = memory::derive_id(root);
  // Creation and loading happen under the lock, so two first callers for one root share a single
  // index.
  std::lock_guard g(mu_);
  if (auto it = indexes_.find(id); it != indexes_.end()) return it->second;
  auto ix = std::make_shared<WorkspaceIndex>(id, root, index_dir(id));
  if (root.lexically_normal().relative_path().empty())
    ix->disable("workspace is a filesystem root");
  else if (home_ && same_folder(*home_, root))
    ix->disable("workspace is the home directory");
  else
    ix->load_files();
  indexes_.emplace(id, ix);
  return ix;
}

std::string IndexRegistry::search(const fs::path& folder, const std::string& query, size_t limit,
                                  const std::optional<std::string>& glob) {
  auto ix = load_or_create(folder);
  std::lock_guard g(ix->mutex());
  // At the default interval an index refreshed 4.9 s ago answers as it is, and one refreshed 5.0 s
  // ago is refreshed first.
  if (!ix->disabled() && (!ix->last_refresh() || clock_->now() - *ix->last_refresh() >= refresh_interval_))
    ix->refresh_from_disk(*clock_);
  return ix->search(query, limit, glob, *clock_);
}

std::string IndexRegistry::status(const fs::path& folder) {
  auto ix = load_or_create(folder);
  std::lock_guard g(ix->mutex());
  if (ix->disabled())
    return "Workspace index disabled — " + *ix->disabled() + " (use fs(operation='search'/'glob') instead)";
  return "Workspace index: " + std::to_string(ix->manifest().size()) + " files · " +
         std::to_string(ix->data().chunks.size()) + " chunks · refreshed " + age_str(ix->last_refresh(), *clock_) +
         " ago";
}

}  // namespace workspace_index
