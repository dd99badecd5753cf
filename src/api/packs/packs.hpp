// The pack endpoints under /api/packs: staging an uploaded or store-downloaded pack, its
// description, requirement status and install plan, the install from staging, the installed
// list, the store's packs and the publish to the store; with the helpers they share.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http/http.hpp"
#include "core/result.hpp"
#include "packs/records.hpp"

namespace api { struct ApiState; }

namespace api::packs {

using ::packs::Json;

// {"ok": false, "error": error} with the status.
Response failure(int status, const std::string& error);
// The file's bytes; false (and the system's reason in `error` when given) when it cannot be read.
bool read_text(const std::filesystem::path& path, std::string& out, std::string* error = nullptr);

// A folder-safe name: trimmed, ASCII letters lower-cased, digits, "-" and "_" kept, every
// other character "-", "-" trimmed from both ends; a fresh id when nothing is left.
std::string slug(std::string_view text);

// Writes the bytes to tmp/packs/<id>.zip and unpacks them into tmp/packs/<id>; the zip's
// path as text and the unpack folder.
core::Result<std::pair<std::string, std::filesystem::path>> save_uploaded_archive(const ApiState& st,
                                                                                  std::string_view bytes);

std::vector<std::string> read_dir_names(const std::filesystem::path& folder);
std::vector<std::string> read_group_ids(const std::filesystem::path& folder);
std::vector<::packs::PackWorkflowPick> read_workflow_picks(const std::filesystem::path& folder);
// {"staff": [...], "groups": [...], "workflows": [{"workspace","id"}...]} of an unpack folder.
Json pack_contents(const std::filesystem::path& folder);

// Whether this installation already meets the requirement for the company ("" = default).
bool requirement_satisfied(const ApiState& st, const std::string& company_id, const ::packs::PackRequirement& req);
// One member per requirement id, in manifest order.
Json satisfied_map(const ApiState& st, const std::string& company_id, const ::packs::PackManifest& manifest);

struct ResolvedInstall {
  std::string company_id;
  std::string company_name;
  std::vector<std::pair<::packs::PackWorkspace, std::filesystem::path>> workspaces;
  std::vector<std::string> staff;
  std::vector<std::string> groups;
  std::vector<::packs::PackWorkflowPick> workflows;
  bool create_company = false;
};

struct Resolution {
  std::vector<std::string> conflicts;
  std::vector<std::string> warnings;
  std::optional<ResolvedInstall> plan;  // only when there is no conflict
};

// The install decisions for the answers; changes nothing.
Resolution resolve_install(const ApiState& st, const std::filesystem::path& folder,
                           const ::packs::PackManifest& manifest, const ::packs::PackInstallAnswers& answers);

// Copies the source's tree into the target; single failures are passed over.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);
}  // namespace api::packs
namespace app_state { struct AppState; }
namespace api::packs {
// Creates one staff member of the company from a pack's staff folder; dropped assignments
// become warnings.
core::Status install_staff(app_state::AppState& app, const std::filesystem::path& folder, const std::string& company,
                           const std::map<std::string, std::string>& keys, std::vector<std::string>& warnings);

}  // namespace api::packs
namespace workflows { class WorkflowStore; struct Workflow; }
namespace api::packs {
// The documents of the workspace's published versions, in folder order.
std::vector<workflows::Workflow> published_workflows(const workflows::WorkflowStore& store, const std::string& workspace);

// Whether `path` names a regular file below tmp/packs without any ".." step.
bool is_staged_archive(const ApiState& st, const std::filesystem::path& path);

Response pack_export(const ApiState& st, Request& req);
Response pack_inspect(const ApiState& st, Request& req);
Response pack_status(const ApiState& st, Request& req);
Response pack_plan(const ApiState& st, Request& req);
Response pack_install(const ApiState& st, Request& req);
Response packs_installed(const ApiState& st, Request& req);
Response pack_store_list(const ApiState& st, Request& req);
Response pack_store_download(const ApiState& st, Request& req);
Response pack_publish(const ApiState& st, Request& req);

}  // namespace api::packs
