// A workspace addressed as the channel "workspace:<id>": the catalogue that describes it
// (three triggers, six file interfaces, no outputs) and the calls of those interfaces on the
// workspace's folder. The channel tool reaches the calls through tools::WorkspaceInterfaces
// (registered by the application state); workflow operation nodes call call_interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace app_state { struct AppState; struct Service; }

namespace workspace_caps {

using core::json::Json;

// The catalogue of the workspace `id` (named as the caller gave it); an unknown id still
// gets the full catalogue, titled with the id and with an empty path.
Json capabilities(app_state::AppState& app, const std::string& workspace_id);

// One interface call on the workspace's folder: the success text, or the failure message
// ("workspace has no path", "unknown workspace interface '…'", "read_file …: …", …).
// read_file and update_file refuse files over 64 MiB, as the file tools do.
core::Result<std::string> call_interface(app_state::AppState& app, const std::string& workspace_id,
                                         const std::string& interface, const Json& args);

// The file-name search of "search_folder": appends full paths of non-folder entries whose
// lower-cased names contain `query`, depth first, stopping at 50.
void walk(const std::string& folder, const std::string& query, std::vector<std::string>& out);

// The registration of the channel tools' seam over `app` (held weakly).
app_state::Service registration(std::weak_ptr<app_state::AppState> app);

}  // namespace workspace_caps
