#include "daemon/paths.hpp"

#include <cstdlib>
#include <system_error>

#include "core/unicode.hpp"

namespace tvdaemon {
namespace fs = std::filesystem;

fs::path data_dir() {
  // Stand-in for the application's data-directory rule until the state area provides it:
  // TOLVANE_DATA_DIR when set and not blank, else `.tolvane` in the home folder.
  if (const char* v = std::getenv("TOLVANE_DATA_DIR"); v && !core::text::trim(v).empty()) return fs::path(v);
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".tolvane";
  return fs::path(".tolvane");
}

fs::path lock_path() { return data_dir() / "manager.lock"; }

fs::path log_path() { return data_dir() / "manager.log"; }

std::optional<fs::path> current_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace tvdaemon
