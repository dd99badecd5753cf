// Where a path really lies. Text rules see a path as written; the file system follows the
// symbolic links on the way. These helpers follow them too, for the part of a path that
// exists, so that containment judges the place a tool would really open. They also name the
// places that count as outside every workspace, even one that contains them: the data
// folder's `config` (settings, credentials, tool-server configuration) and the guard's
// policy file. Workspaces kept in the data folder (activity/workspaces/) stay usable.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace guard {

using Path = std::filesystem::path;

// The absolute place `path` names (relative paths count from `base`, else from the current
// folder): every symbolic link of the part that exists is followed, a final one too; from the
// first component that does not exist on, the rest is joined lexically ("." dropped, ".."
// removes a component). After 40 links the rest stays lexical.
Path real_location(const Path& path, const std::optional<Path>& base = std::nullopt);

// The places outside every workspace, as real locations.
struct Reserved {
  std::vector<Path> places;
  // True when `real` (a real location) is one of the places or lies in one.
  bool holds(const Path& real) const;
  // The places that lie inside `root` (a real location).
  std::vector<Path> inside(const Path& root) const;
};

// The data folder's `config` (of `data_dir`, else of the current data folder) and the
// guard's policy file.
Reserved reserved_places(const std::optional<Path>& data_dir = std::nullopt);

// True when the real location of `path` (against `base`) lies under the real location of
// `root` and is not reserved.
bool really_within(const Path& path, const Path& root, const std::optional<Path>& base, const Reserved& reserved);

}  // namespace guard
