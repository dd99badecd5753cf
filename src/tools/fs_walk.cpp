// Glob matching and the bounded walks of the fs tool.
#include <algorithm>
#include <set>

#include <sys/stat.h>

#include "core/unicode.hpp"
#include "guard/places.hpp"
#include "guard/text.hpp"
#include "tools/file_io.hpp"
#include "tools/files.hpp"
#include "tools/fs.hpp"

namespace tools::fs {
namespace {

// Matches paths against glob patterns and walks folder trees to list glob matches, search file
// lines or measure size. Each public walk starts a recursive helper that passes one result object
// down through all its levels. The glob and measuring walks do not enter links they meet, while
// the search does, and so it tracks the folders it is inside and can be confined to one location.
// This name test serves the search alone and rejects files as well as folders.
bool skipped_by_search(std::string_view name) {
  static constexpr std::string_view kSkip[] = {"dist", "Pods", "build", "target", "vendor", "node_modules"};
  if (name.starts_with('.')) return true;
  return std::find(std::begin(kSkip), std::end(kSkip), name) != std::end(kSkip);
}

void glob_dir(const stdfs::path& root, const std::string& rel_dir, int depth, std::string_view pattern,
              std::vector<std::string>& out) {
  // The match limit is tested per folder, not per file: a folder entered below it adds all of its
  // own matches.
  if (depth > kGlobMaxDepth || out.size() >= kGlobMatchLimit) return;
  std::error_code ec;
  stdfs::directory_iterator it(rel_dir.empty() ? root : root / rel_dir, ec);
  if (ec) return;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.starts_with('.')) continue;
    std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
    std::error_code sec;
    // symlink_status does not follow links, so a linked folder is not entered but matched by name
    // like a file, and link cycles cannot arise.
    if (stdfs::is_directory(it->symlink_status(sec))) {
      glob_dir(root, rel, depth + 1, pattern, out);
      continue;
    }
    std::string shown = core::text::repair_utf8(rel);
    if (glob_match(pattern, shown)) out.push_back(core::text::repair_utf8((root / rel).string()));
  }
}

struct SearchState {
  // Both tests are held by reference, so they must outlive the walk.
  const LineTest& test;
  const FileTest& quick;
  size_t budget = kSearchFileBudget;
  std::vector<SearchMatch> matches;
  // Folders being walked (device, inode): a link back to one of them is not entered again.
  std::set<std::pair<dev_t, ino_t>> open_dirs;
  // When set, a link leading out of this folder (a real location) is not followed.
  std::optional<stdfs::path> confine;
  bool done() const { return matches.size() >= kSearchMatchCap || budget == 0; }
};

void search_file(SearchState& s, const stdfs::path& path, const std::string& rel) {
  // Every file costs one unit, even one that is then rejected. The caller has checked done() just
  // before, so the unsigned budget is above zero here and cannot wrap.
  --s.budget;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (static_cast<uint64_t>(st.st_size) > kSearchMaxFileBytes) return;
  // The read itself is bounded too: a link can lead to a larger file than its own size says.
  auto content = file_io::read_bounded(path, kSearchMaxFileBytes);
  if (!content) return;
  if (s.quick && !s.quick(*content)) return;
  if (!core::text::is_valid_utf8(*content)) return;
  uint64_t number = 0;
  std::string shown_path = core::text::repair_utf8(rel);
  files::for_each_line(*content, [&](std::string_view line) {
    ++number;
    // Once the cap is reached the remaining lines are passed over, so one file cannot push the
    // matches beyond it.
    if (s.matches.size() >= kSearchMatchCap) return;
    if (s.test(line)) s.matches.push_back(SearchMatch{shown_path, number, std::string(line)});
  });
}

void search_dir(SearchState& s, const stdfs::path& dir, const std::string& rel_dir) {
  if (s.done()) return;
  struct stat dst {};
  // stat follows links, so a link and its target give the same key.
  if (::stat(dir.c_str(), &dst) != 0) return;
  auto key = std::make_pair(dst.st_dev, dst.st_ino);
  if (!s.open_dirs.insert(key).second) return;
  std::error_code ec;
  std::vector<std::string> names;
  stdfs::directory_iterator it(dir, ec);
  if (!ec) {
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      names.push_back(it->path().filename().string());
    }
  }
  // Directory order is unspecified; sorting makes the results, and which files the budget reaches,
  // repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (s.done()) break;
    if (skipped_by_search(name)) continue;
    stdfs::path p = dir / name;
    std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
    std::error_code sec;
    if (s.confine && stdfs::is_symlink(p, sec) &&
        !guard::starts_with_components(guard::real_location(p), *s.confine))
      continue;
    // is_directory follows links here, so a linked folder that passed the confine check is walked.
    if (stdfs::is_directory(p, sec))
      search_dir(s, p, rel);
    else
      search_file(s, p, rel);
  }
  // Only the chain of folders above the current one stays in the set, so a folder reached by two
  // separate routes is searched both times.
  s.open_dirs.erase(key);
}

void measure_dir(const stdfs::path& path, uint64_t limit, measure_walk::Counts& c) {
  if (c.entries >= limit) return;
  std::error_code ec;
  stdfs::directory_iterator it(path, ec);
  if (ec) return;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (c.entries >= limit) return;
    // Counted before lstat, so unreadable entries and links also use up the limit, though links
    // add neither files nor bytes.
    ++c.entries;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ++c.dirs;
      measure_dir(it->path(), limit, c);
    } else if (!S_ISLNK(st.st_mode)) {
      c.bytes += static_cast<uint64_t>(st.st_size);
      ++c.files;
    }
  }
}

}  // namespace

bool glob_match(std::string_view p, std::string_view t) {
  while (!p.empty()) {
    if (p.starts_with("**")) {
      std::string_view rest = p.substr(2);
      if (rest.starts_with('/')) rest.remove_prefix(1);
      for (size_t i = 0; i <= t.size(); ++i)
        if (glob_match(rest, t.substr(i))) return true;
      return false;
    }
    if (p[0] == '*') {
      std::string_view rest = p.substr(1);
      for (size_t k = 0; k <= t.size(); ++k) {
        // The star may not swallow a slash: "*.c" against "d/a.c" fails at k = 0 and 1, then stops
        // at k = 2 because t[1] is '/'.
        if (k > 0 && t[k - 1] == '/') break;
        if (glob_match(rest, t.substr(k))) return true;
      }
      return false;
    }
    if (t.empty()) return false;
    // The condition is true on a mismatch. '?' takes one byte other than '/', not one whole UTF-8
    // character.
    if (p[0] == '?' ? t[0] == '/' : p[0] != t[0]) return false;
    p.remove_prefix(1);
    t.remove_prefix(1);
  }
  return t.empty();
}

void glob_walk(const stdfs::path& root, std::string_view pattern, std::vector<std::string>& out) {
  glob_dir(root, "", 0, pattern, out);
}

std::vector<SearchMatch> search_walk(const stdfs::path& root, const LineTest& test, const FileTest& quick,
                                     const std::optional<stdfs::path>& confine) {
  SearchState s{test, quick};
  s.confine = confine;
  search_dir(s, root, "");
  // A member is not moved implicitly on return, so without std::move the matches would be copied.
  return std::move(s.matches);
}

namespace measure_walk {
void walk(const stdfs::path& path, uint64_t limit, Counts& counts) { measure_dir(path, limit, counts); }
}  // namespace measure_walk

std::string path_ext(const stdfs::path& path) {
  std::string name = path.filename().string();
  size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".profile" gives "", while "a.tar.GZ"
  // gives "gz".
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  if (!core::text::is_valid_utf8(ext)) return "";
  return core::text::ascii_lower(ext);
}

}  // namespace tools::fs
