// The names the Zaderurud derives from a company and an application: scope keys, channel ids
// and the company of its built-in workspaces.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace secretary {

// The app id for the default company, else "<normalised company>/<app id>".
std::string app_scope_key(std::string_view company_id, std::string_view app_id);
// A scope key back to (normalised company id, app id); a key without "/" is the default company's.
std::pair<std::string, std::string> split_owner_key(std::string_view key);
// "secretary-<app>" for the default company, else "secretary-<sanitised company>-<app>".
std::string channel_id_for(std::string_view company_id, std::string_view app_id);
// "default" for "builtin-secretary", the rest after "builtin-secretary-", else nothing.
std::optional<std::string> company_of_workspace(std::string_view workspace_id);
// The application id as one safe folder name: characters other than ASCII letters, digits,
// ".", "_" and "-" become "_", and "", "." and ".." become "_".
std::string safe_app_folder(std::string_view app_id);

}  // namespace secretary
