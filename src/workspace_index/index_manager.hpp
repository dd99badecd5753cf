// The workspace text search index as the agent tools use it. The index subsystem provides
// the manager and registers it with the application's services under "workspace_index"
// (app_state::service_name::workspace_index); until it does, the tools answer that the index
// is not running and point to the file-system tool's search.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace workspace_index {

class IndexManager {
 public:
  virtual ~IndexManager() = default;
  // The answer text for the model: the best-ranked files for the query in the folder, with
  // line numbers and scores, or a notice that the folder is not indexed or holds nothing to
  // index. At most `limit` files; `glob` filters relative paths.
  virtual std::string search(const std::filesystem::path& folder, const std::string& query, size_t limit,
                             const std::optional<std::string>& glob) = 0;
  // One line: "Workspace index: {files} files · {chunks} chunks · refreshed {age} ago", or
  // "Workspace index disabled — {reason} (use fs(operation='search'/'glob') instead)".
  virtual std::string status(const std::filesystem::path& folder) = 0;
};

}  // namespace workspace_index
