/*
 * Finds where paths lie on disk and tests containment by that place instead of by the text.
 * real_location does the walking; reserved_places sends the config folder and the policy file
 * through it, and really_within does so for both sides of its comparison, so that like is compared
 * with like. Nothing is cached: each call asks the file system again.
 */
#include "guard/places.hpp"

#include <cstdlib>
#include <deque>
#include <string>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_state/data_dir.hpp"
#include "guard/guard.hpp"

namespace guard {
namespace fs = std::filesystem;

Path real_location(const Path& path, const std::optional<Path>& base) {
  Path start = path;
  if (start.is_relative()) {
    std::error_code ec;
    Path b = base ? *base : fs::current_path(ec);
    start = b / path;
    if (start.is_relative()) start = fs::current_path(ec) / start;
  }
  // Components still to be walked. A link's target goes to the front: for /w/l/f with l pointing
  // to ../d, cur is /w when the queue becomes "..", "d", "f", and the result is /d/f.
  std::deque<std::string> todo;
  for (const auto& c : start.relative_path()) todo.push_back(c.string());
  Path cur = "/";
  bool exists = true;
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // The parent of "/" is "/" itself, so surplus ".." components cannot climb above the root.
      cur = cur.parent_path();
      continue;
    }
    Path next = cur / c;
    if (!exists) {
      cur = std::move(next);
      continue;
    }
    struct stat st {};
    // Any lstat failure counts as absence, a refused permission too. exists never turns true
    // again, so later components are joined without a look at the disk.
    if (::lstat(next.c_str(), &st) != 0) {
      exists = false;
      cur = std::move(next);
      continue;
    }
    if (S_ISLNK(st.st_mode) && ++links <= 40) {
      char buf[PATH_MAX];
      ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
      if (n > 0) {
        Path target(std::string(buf, static_cast<size_t>(n)));
        if (target.is_absolute()) cur = "/";
        std::vector<std::string> parts;
        for (const auto& t : target.relative_path()) parts.push_back(t.string());
        todo.insert(todo.begin(), parts.begin(), parts.end());
        continue;
      }
    }
    if (S_ISLNK(st.st_mode)) exists = false;  // a link that cannot be followed: the rest is lexical
    cur = std::move(next);
  }
  return cur;
}

bool Reserved::holds(const Path& real) const {
  for (const auto& p : places)
    if (starts_with_components(real, p)) return true;
  return false;
}

std::vector<Path> Reserved::inside(const Path& root) const {
  std::vector<Path> out;
  for (const auto& p : places)
    if (starts_with_components(p, root)) out.push_back(p);
  return out;
}

Reserved reserved_places(const std::optional<Path>& data_dir) {
  Reserved r;
  Path data = data_dir ? *data_dir : app_state::resolve_data_dir();
  r.places.push_back(real_location(data / "config"));
  // The policy file's place as Guard::policy_path finds it, without looking the data folder
  // up again.
  const char* g = std::getenv("TOLVANE_GUARD");
  r.places.push_back(real_location(g ? Path(g) : data / "guard.json"));
  return r;
}

bool really_within(const Path& path, const Path& root, const std::optional<Path>& base, const Reserved& reserved) {
  Path real = real_location(path, base);
  return starts_with_components(real, real_location(root)) && !reserved.holds(real);
}

}  // namespace guard
