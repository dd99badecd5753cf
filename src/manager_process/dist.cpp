/*
 * Looks for the built web files by testing a fixed list of folders and returning the first that
 * has an index page. Nothing is remembered between calls.
 */
#include "manager_process/dist.hpp"

#include <cstdlib>

#include "core/unicode.hpp"
#include "manager_process/paths.hpp"

namespace manager_process {
namespace fs = std::filesystem;

namespace {

bool has_index(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "index.html", ec);
}

}  // namespace

std::optional<fs::path> resolve_dist() {
  if (const char* v = std::getenv("TOLVANE_DIST"); v && *v && core::text::is_valid_utf8(v)) {
    // A set variable pointing at a folder without an index page is no error: the search goes on
    // with the next candidates.
    if (has_index(v)) return fs::path(v);
  }
  for (const char* rel : {"frontend/dist", "../frontend/dist", "./dist"}) {
    if (has_index(rel)) return fs::path(rel);
  }
  auto exe = current_exe();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  fs::path dir = exe->parent_path();
  for (const char* rel : {"../frontend/dist", "frontend/dist"}) {
    if (has_index(dir / rel)) return dir / rel;
  }
  return std::nullopt;
}

}  // namespace manager_process
