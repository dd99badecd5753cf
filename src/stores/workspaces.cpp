/*
 * Keeps two maps keyed by workspace id, the workspaces and their settings, and mirrors each to one
 * JSON file in its store's folder. A constructor loads the whole map; reads then answer from
 * memory with copies, and a change made through a create, update, delete, set or remove call
 * rewrites the whole file before it returns. Nothing here locks, so callers must serialise access
 * to a store. Built-in workspaces share the workspace map under ids derived from their company,
 * and the listing and the path search skip them.
 */
#include "stores/workspaces.hpp"

#include <algorithm>

#include "core/record.hpp"
#include "core/unicode.hpp"
#include "stores/companies.hpp"
#include "stores/default_folder.hpp"
#include "stores/json_files.hpp"

namespace stores::workspaces {

namespace fs = std::filesystem;
using namespace core::record;

WorkspaceStore::WorkspaceStore(fs::path folder) : folder_(std::move(folder)) {
  ensure_folder(folder_);
  const fs::path main = file_path();
  const fs::path legacy = folder_ / "projects.json";
  std::error_code ec;
  // Decided before loading, because the save below creates the main file and would make this test
  // false.
  const bool from_legacy = !fs::exists(main, ec) && fs::exists(legacy, ec);
  workspaces_ = load_json_map<Workspace>(from_legacy ? legacy : main);
  if (from_legacy) save();  // the legacy file stays; once the main file exists it is no longer read
}

void WorkspaceStore::save() const { save_json_map(file_path(), workspaces_); }

std::optional<Workspace> WorkspaceStore::get_workspace(std::string_view id) const {
  auto it = workspaces_.find(std::string(id));
  if (it == workspaces_.end()) return std::nullopt;
  return it->second;
}

std::vector<Workspace> WorkspaceStore::list_workspaces_for(std::optional<std::string_view> company_id) const {
  std::vector<Workspace> out;
  for (const auto& [id, w] : workspaces_) {
    if (w.builtin) continue;
    // Without a company_id this filter does not apply, so workspaces of all companies are listed.
    if (company_id && !(w.company_id == *company_id || w.company_id.empty())) continue;
    out.push_back(w);
  }
  // Stamps compare as text, which gives time order while they share one format; equal stamps keep
  // the map's id order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Workspace& a, const Workspace& b) { return a.updated_at > b.updated_at; });
  return out;
}

Workspace WorkspaceStore::create_workspace_for(std::string_view name, std::string_view path,
                                               std::string_view company_id) {
  Workspace w;
  w.id = new_id();
  const std::string now = now_iso();
  w.name = std::string(name);
  w.path = std::string(path);
  w.created_at = w.updated_at = now;
  w.builtin = false;
  w.company_id = companies::normalize_company_id(company_id);
  workspaces_[w.id] = w;
  save();
  return w;
}

std::optional<Workspace> WorkspaceStore::update_workspace_full(std::string_view id,
                                                               std::optional<std::string_view> name,
                                                               std::optional<std::string_view> path,
                                                               std::optional<std::string_view> company_id) {
  auto it = workspaces_.find(std::string(id));
  if (it == workspaces_.end()) return std::nullopt;
  Workspace& w = it->second;
  // An absent argument keeps the stored value, while an empty name or path is a value and
  // overwrites it.
  if (name) w.name = std::string(*name);
  if (path) w.path = std::string(*path);
  if (company_id) w.company_id = companies::normalize_company_id(*company_id);
  // An entry with no company, which is listed for every company, moves to the default one at its
  // first update, even if only the name changes.
  if (w.company_id.empty()) w.company_id = companies::default_company_id();
  w.updated_at = now_iso();
  save();
  return w;
}

void WorkspaceStore::delete_workspace(std::string_view id) {
  // Only the entry goes; the folder on disk stays. An unknown id erases nothing, yet the file is
  // still written.
  workspaces_.erase(std::string(id));
  save();
}

std::optional<Workspace> WorkspaceStore::find_workspace_by_path(std::string_view folder) const {
  std::error_code ec;
  // Resolves links and dot parts so that two spellings of one folder compare equal; a path that
  // does not exist sets ec.
  const fs::path wanted = fs::canonical(fs::path(std::string(folder)), ec);
  const bool wanted_ok = !ec;
  for (const auto& [id, w] : workspaces_) {
    if (w.builtin) continue;
    std::error_code wec;
    const fs::path have = fs::canonical(fs::path(w.path), wec);
    if (wanted_ok && !wec) {
      if (have == wanted) return w;
    } else if (w.path == folder) {
      return w;
    }
  }
  return std::nullopt;
}

Workspace WorkspaceStore::builtin_secretary_workspace_for(const fs::path& folder, std::string_view company_id) {
  const std::string company = companies::normalize_company_id(company_id);
  const std::string id = companies::builtin_secretary_id(company);
  const std::string folder_text = core::text::repair_utf8(folder.string());
  auto it = workspaces_.find(id);
  // Compared in repaired form because that is what gets stored; a raw path with invalid bytes
  // would differ on each call and rewrite the file each time.
  if (it != workspaces_.end() && it->second.path == folder_text) return it->second;
  ensure_folder(folder);
  if (it != workspaces_.end()) {
    // A move keeps the name and both time stamps.
    it->second.path = folder_text;
    it->second.company_id = company;
    save();
    return it->second;
  }
  Workspace w;
  w.id = id;
  w.name = "Zaderurud";
  w.path = folder_text;
  w.created_at = w.updated_at = now_iso();
  w.builtin = true;
  w.company_id = company;
  workspaces_[id] = w;
  save();
  return w;
}

namespace {

// Reading and writing both go through this table, so a field left out of it would be neither
// loaded nor saved.
constexpr auto kWorkspaceSettings = table<WorkspaceSettings>("WorkspaceSettings",
    field<&WorkspaceSettings::disabled_skills>("disabled_skills"),
    field<&WorkspaceSettings::retro_enabled>("retro_enabled"),
    field<&WorkspaceSettings::retro_min_turns>("retro_min_turns"),
    field<&WorkspaceSettings::retro_cooldown_secs>("retro_cooldown_secs"));

}  // namespace

core::Result<WorkspaceSettings> WorkspaceSettings::from_json(const Json& v) { return kWorkspaceSettings.read(v); }
Json WorkspaceSettings::to_json() const { return kWorkspaceSettings.write(*this); }

WorkspaceSettingsStore::WorkspaceSettingsStore(fs::path folder) : folder_(std::move(folder)) {
  ensure_folder(folder_);
  settings_ = load_json_map<WorkspaceSettings>(file_path());
}

WorkspaceSettings WorkspaceSettingsStore::get(std::string_view workspace_id) const {
  auto it = settings_.find(std::string(workspace_id));
  return it == settings_.end() ? WorkspaceSettings{} : it->second;
}

WorkspaceSettings WorkspaceSettingsStore::set(std::string_view workspace_id, const WorkspaceSettings& settings) {
  settings_[std::string(workspace_id)] = settings;
  save_json_map(file_path(), settings_);
  return settings;
}

void WorkspaceSettingsStore::remove(std::string_view workspace_id) {
  settings_.erase(std::string(workspace_id));
  save_json_map(file_path(), settings_);
}

}  // namespace stores::workspaces
