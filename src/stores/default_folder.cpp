/*
 * Picks a store's fallback folder by trying the HOME variable, then the user's entry in the
 * password database, then the current folder.
 */
#include "stores/default_folder.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <vector>

namespace stores {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r puts the strings of pw into buf, so the path is copied out while buf still lives.
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

}  // namespace

fs::path default_store_folder() {
  fs::path base = home_folder().value_or(fs::path("."));
  return base / ".tolvane" / "data";
}

void ensure_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
}

}  // namespace stores
