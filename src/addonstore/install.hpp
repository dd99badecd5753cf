// Installing an add-on from the store (skill, tool server, plugin or pack), the plugin
// branch with its content step, publishing a local item to the store, and the zip unpacker
// the store archives go through.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/http.hpp"
#include "core/result.hpp"

namespace api { struct ApiState; }

namespace addonstore {

// What a store download may bring; a larger one is given up.
inline constexpr size_t kMaxArchiveBytes = 128u << 20;

// The four optional model settings a skill's environment setup is started with.
struct StoreInstallRequest {
  std::optional<std::string> model_id, provider, api_key, api_base;
};

// Unpacks a zip held in memory below `dest` with the pack unpacker's limits and safety rules;
// an entry named server/state.json (at any depth) is never written.
core::Status extract_zip_bytes(std::string_view archive, const std::filesystem::path& dest);

api::Response store_install(const api::ApiState& st, api::Request& req);
api::Response store_publish(const api::ApiState& st, api::Request& req);

// The plugin branch of the install: unpack, install through the plugin manager, bring its
// content into the stores.
api::Response install_plugin_archive(const api::ApiState& st, const std::string& store_name, std::string_view archive,
                                     const std::string& company, const StoreInstallRequest& settings);

// Content plugins: copies a plugin's skills, agents, commands and tool servers into the
// program's stores; the skill folder names created, in order.
std::vector<std::string> materialize_content_plugin(const api::ApiState& st, const std::string& company,
                                                    const std::string& plugin);
// Records or sets up those skills and announces each with skill.installed; whether any
// setup was started.
bool finish_materialized_skills(const api::ApiState& st, const std::string& company,
                                const std::vector<std::string>& skills, const StoreInstallRequest& settings);
// Copies `from` into the existing `to`, leaving out env, .git, __pycache__, node_modules and
// the plugin manifest folders at every level; failures are passed over.
void copy_dir_filtered(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace addonstore
