// Routines: standing tasks an agent carries out on a cron schedule. The record, the list
// file data/routines.json (always read and written whole, never cached) and the folder each
// routine owns under data/routines/<id>.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace routines {

using core::json::Json;

struct Routine {
  std::string id;
  std::string title;
  std::string company_id = "default";
  std::string prompt;
  std::string cron;
  bool enabled = true;
  std::string workspace_id;
  std::string directory;
  std::string session_id;
  std::string script;
  std::string notes;
  std::vector<Json> files;  // kept exactly as read; objects with a string `path` are used
  std::string provider_id;
  std::string model_id;
  std::optional<std::string> last_run;
  std::string next_run;
  std::string created_at;
  std::string updated_at;
  std::string last_status;
  std::string status_note;
  bool panicked = false;
  uint32_t error_streak = 0;

  static core::Result<Routine> from_json(const Json& v);
  Json to_json() const;

  // data/routines/<id> under the data directory (not created).
  std::filesystem::path dir(const std::filesystem::path& data_dir) const;
  // The working directory of a run: `directory` when not blank (as stored), else the
  // workspace path (trimmed) when the routine names a workspace and the path is not blank,
  // else the routine's folder, created on the way.
  std::string working_dir(const std::filesystem::path& data_dir, const std::string& workspace_path) const;
};

std::filesystem::path list_path(const std::filesystem::path& data_dir);

// The routine list in file order; empty when the file is missing or unreadable (one bad
// routine makes the whole file unreadable; it is then set aside before the next save
// replaces it).
std::vector<Routine> load(const std::filesystem::path& data_dir);
// Writes the whole list; failures are dropped.
void save(const std::filesystem::path& data_dir, const std::vector<Routine>& list);

// One load, change and save cycle of the list under the process-wide lock that every
// writer of the list shares, so concurrent cycles never lose each other's changes. `change`
// answers whether the list should be saved.
void update_list(const std::filesystem::path& data_dir, const std::function<bool(std::vector<Routine>&)>& change);

// The first routine with exactly this id.
Routine* find(std::vector<Routine>& list, const std::string& id);

}  // namespace routines
