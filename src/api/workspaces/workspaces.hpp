// The workspaces endpoints (list, create, read, change, delete) and the settings of one
// workspace (read, patch).
#pragma once

#include <map>
#include <string>

#include "api/http/http.hpp"
#include "api/state.hpp"
#include "stores/workspaces.hpp"

namespace api::workspaces {

// The header `x-company-id`, else the query's `company_id`, else `company`, else `fallback`;
// resolved to a stored company or "default".
std::string request_company(const ApiState& st, const Request& req, const std::string& fallback);

Response list_workspaces(const ApiState& st, Request& req);
Response create_workspace(const ApiState& st, Request& req);
Response get_workspace(const ApiState& st, Request& req);
Response update_workspace(const ApiState& st, Request& req);
Response delete_workspace(const ApiState& st, Request& req);

// All four members, unset retro values as null.
Json workspace_settings_value(const stores::workspaces::WorkspaceSettings& s);
Response get_workspace_settings(const ApiState& st, Request& req);
Response patch_workspace_settings(const ApiState& st, Request& req);

}  // namespace api::workspaces
