// The pieces of publishing to the store that the pack publish shares: the item lookup, the
// archive builders and the signed multipart upload.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "api/http/http.hpp"
#include "core/result.hpp"

namespace addonstore {

// Where an item of a kind lives ("mcp": config/ai/mcp/<name>.toml; "plugin": the folder in
// config/plugins holding a manifest; else the skill folder with SKILL.md), or none.
std::optional<std::filesystem::path> resolve_local_dir(const std::filesystem::path& data_dir, const std::string& name,
                                                       const std::string& kind);
// The folder tree as a zip (no top folder; env, saved configuration values, endpoint state
// and links leading out of the folder left out).
core::Status zip_skill_dir(const std::filesystem::path& folder, const std::filesystem::path& archive);
// A zip holding the one file at its root.
core::Status zip_single_file(const std::filesystem::path& file, const std::filesystem::path& archive);
// A plugin manifest's top-level description and version (strings only).
std::pair<std::string, std::string> plugin_meta(const std::filesystem::path& folder);
// The multipart upload (name, type, description, version, archive) with the bearer token;
// 200 with the store's body as `result` (a body that is not JSON as a string, or as
// {"raw": text} when `raw_object`), or a store failure.
api::Response upload_to_store(const std::string& token, const std::string& name, const std::string& kind,
                              const std::string& description, const std::string& version, std::string archive,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60), bool raw_object = false);
// 401 not_logged_in with login_required.
api::Response not_signed_in();

}  // namespace addonstore
