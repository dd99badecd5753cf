// The process's registry of workspace search indexes: one index per resolved root (the
// nearest folder holding ".git"), found or created and loaded on first use, refreshed by a
// search when its last refresh is 5 seconds old. The application state registers one under
// app_state::service_name::workspace_index; the agent tools reach it through IndexManager.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "workspace_index/index.hpp"
#include "workspace_index/index_manager.hpp"

namespace workspace_index {

class IndexRegistry final : public IndexManager {
 public:
  // Index folders go under <data_dir>/index/<id>. `home` is the user's home folder when known
  // (an index rooted there is disabled); the clock stamps refreshes and reads their age.
  IndexRegistry(std::filesystem::path data_dir, std::optional<std::filesystem::path> home,
                std::shared_ptr<core::Clock> clock,
                std::chrono::milliseconds refresh_interval = std::chrono::seconds(5));

  std::string search(const std::filesystem::path& folder, const std::string& query, size_t limit,
                     const std::optional<std::string>& glob) override;
  std::string status(const std::filesystem::path& folder) override;

  // <data_dir>/index/<id>; creates nothing.
  std::filesystem::path index_dir(const std::string& id) const;
  // The index of the folder's resolved root, loaded from its files on first use.
  std::shared_ptr<WorkspaceIndex> load_or_create(const std::filesystem::path& folder);

 private:
  std::filesystem::path data_dir_;
  std::optional<std::filesystem::path> home_;
  std::shared_ptr<core::Clock> clock_;
  std::chrono::milliseconds refresh_interval_;
  std::mutex mu_;  // never held together with an index's own mutex
  std::map<std::string, std::shared_ptr<WorkspaceIndex>> indexes_;
};

// The user's home folder: $HOME when set, else the password database's entry.
std::optional<std::filesystem::path> user_home();

}  // namespace workspace_index
