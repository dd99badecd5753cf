/*
 * Derives the manager's lock and log paths from the application's data directory and finds the
 * running program through the /proc/self/exe link, so that lookup relies on Linux.
 */
#include "manager_process/paths.hpp"

#include <system_error>

#include "app_state/data_dir.hpp"

namespace manager_process {
namespace fs = std::filesystem;

fs::path data_dir() { return app_state::resolve_data_dir(); }

fs::path lock_path() { return data_dir() / "manager.lock"; }

fs::path log_path() { return data_dir() / "manager.log"; }

std::optional<fs::path> current_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace manager_process
