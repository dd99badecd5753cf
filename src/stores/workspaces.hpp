// Workspaces (activity/workspaces.json, with a one-time takeover of an older
// projects.json) and per-workspace settings (config/workspace-settings.json). The
// application state holds each store behind its own mutex; results are copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "models/workspace.hpp"

namespace stores::workspaces {

using models::Workspace;
using Json = core::json::Json;

class WorkspaceStore {
 public:
  explicit WorkspaceStore(std::filesystem::path folder);

  std::filesystem::path file_path() const { return folder_ / "workspaces.json"; }

  std::optional<Workspace> get_workspace(std::string_view id) const;
  // Non-built-in workspaces (of the company, plus those with an empty company), newest
  // `updated_at` first.
  std::vector<Workspace> list_workspaces_for(std::optional<std::string_view> company_id) const;
  Workspace create_workspace_for(std::string_view name, std::string_view path, std::string_view company_id);
  std::optional<Workspace> update_workspace_full(std::string_view id, std::optional<std::string_view> name,
                                                 std::optional<std::string_view> path,
                                                 std::optional<std::string_view> company_id);
  void delete_workspace(std::string_view id);
  // The non-built-in workspace whose folder is `folder` (canonical comparison when both
  // exist, else the exact text).
  std::optional<Workspace> find_workspace_by_path(std::string_view folder) const;
  // The company's built-in Zaderurud workspace, created or moved to `folder` when needed.
  Workspace builtin_secretary_workspace_for(const std::filesystem::path& folder, std::string_view company_id);
  // Forgets every workspace held in memory; the file is not written.
  void forget_all() { workspaces_.clear(); }

 private:
  void save() const;

  std::filesystem::path folder_;
  std::map<std::string, Workspace> workspaces_;
};

struct WorkspaceSettings {
  std::vector<std::string> disabled_skills;
  // Overrides of the wisdom settings of the same names; none keeps the application's value.
  std::optional<bool> retro_enabled;
  std::optional<uint32_t> retro_min_turns;
  std::optional<uint64_t> retro_cooldown_secs;

  static core::Result<WorkspaceSettings> from_json(const Json& v);
  Json to_json() const;  // all four keys; none as null
  bool operator==(const WorkspaceSettings&) const = default;
};

class WorkspaceSettingsStore {
 public:
  explicit WorkspaceSettingsStore(std::filesystem::path folder);

  std::filesystem::path file_path() const { return folder_ / "workspace-settings.json"; }

  // The stored settings, or the defaults (no entry is added).
  WorkspaceSettings get(std::string_view workspace_id) const;
  // Replaces the entry whole and writes the file.
  WorkspaceSettings set(std::string_view workspace_id, const WorkspaceSettings& settings);
  void remove(std::string_view workspace_id);
  // Forgets every entry held in memory; the file is not written.
  void forget_all() { settings_.clear(); }

 private:
  std::filesystem::path folder_;
  std::map<std::string, WorkspaceSettings> settings_;
};

}  // namespace stores::workspaces
