// The add-on store endpoints of the local API under /api/addons: the listing with the
// installed state beside it, and the relays of one add-on's detail, rating, comments and
// reports to the store. The local views they read are declared here too.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/http/http.hpp"

namespace api { struct ApiState; }

namespace addonstore {

// (kind, name) -> installed version; kinds "skill", "plugin" and "mcp".
using InstalledVersions = std::map<std::pair<std::string, std::string>, std::string>;

InstalledVersions installed_versions(const api::ApiState& st, const std::string& company_id);
std::vector<std::string> local_skill_names(const api::ApiState& st, const std::string& company_id);
std::vector<std::string> local_plugin_names(const api::ApiState& st);
std::vector<std::string> local_mcp_names();

// The value of the first `version = ...` line of a tool-server configuration, quotes removed;
// "" when there is none.
std::string mcp_version_line(std::string_view text);

api::Response store_list(const api::ApiState& st, api::Request& req);
api::Response store_detail(const api::ApiState& st, api::Request& req);
api::Response store_rate(const api::ApiState& st, api::Request& req);
api::Response store_comment(const api::ApiState& st, api::Request& req);
api::Response store_comment_delete(const api::ApiState& st, api::Request& req);
api::Response store_report(const api::ApiState& st, api::Request& req);

}  // namespace addonstore
