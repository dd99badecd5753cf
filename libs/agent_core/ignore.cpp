/*
 * Collects ignore rules into one ordered pattern list and tests paths against it. load takes
 * info/exclude first, then the .gitignore files found by scanning the work tree, and
 * extend_from_bytes_with_prefix appends a Pattern for each usable line. is_ignored_by_patterns
 * runs a path through the whole list with the help of glob_match, and the last pattern that
 * matches decides, so the load order is part of the result.
 */
#include "agent_core/ignore.hpp"

#include <algorithm>
#include <system_error>

#include "agent_core/fsutil.hpp"
#include "agent_core/text_util.hpp"

namespace agent_core::ignore {

namespace fs = std::filesystem;

// Root "/w" and path "/w/a/b" give "a/b". The root itself gives an empty string, which load then
// passes on as the empty prefix.
std::string relative_path(const fs::path& root, const fs::path& p) {
  std::string r = root.native(), s = p.native();
  std::string rel;
  if (s.compare(0, r.size(), r) == 0) {
    rel = s.substr(r.size());
  } else {
    rel = p.lexically_relative(root).native();
  }
  while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  rel = text::lossy_utf8(rel);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

IgnoreFilter IgnoreFilter::load(const fs::path& root, const fs::path& git_dir) {
  IgnoreFilter f;
  if (auto ex = fsutil::read_file(git_dir / "info" / "exclude")) f.extend_from_bytes_with_prefix(*ex, "");
  std::vector<fs::path> rule_files;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path dir = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      std::error_code tec;
      // The entry's own type is read, not that of a link's target, so a link to a directory is not
      // followed and cannot send the scan round in circles.
      bool is_dir = entry.symlink_status(tec).type() == fs::file_type::directory && !tec;
      auto name = entry.path().filename().native();
      if (is_dir) {
        if (name == ".git") continue;
        // At this point the list holds only the info/exclude patterns, so a directory that a
        // .gitignore rules out is still scanned.
        if (is_ignored_by_patterns(f.patterns, relative_path(root, entry.path()), true)) continue;
        stack.push_back(entry.path());
      } else if (name == ".gitignore") {
        rule_files.push_back(entry.path());
      }
    }
  }
  // Directory listings come in no fixed order, but the order of rules matters. Comparing by
  // component puts a/.gitignore before a-b/.gitignore, where a plain string comparison would do
  // the reverse, since '-' sorts before '/'.
  std::sort(rule_files.begin(), rule_files.end(), [](const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
  });
  for (const auto& file : rule_files) {
    auto content = fsutil::read_file(file);
    if (!content) continue;
    f.extend_from_bytes_with_prefix(*content, relative_path(root, file.parent_path()));
  }
  return f;
}

void IgnoreFilter::extend_from_bytes_with_prefix(std::string_view content, std::string_view prefix) {
  std::string text_form = text::lossy_utf8(content);
  std::string_view all = text_form;
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t nl = all.find('\n', pos);
    std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? all.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty() || line[0] == '#') continue;
    Pattern p;
    if (line[0] == '!') {
      p.negated = true;
      line.remove_prefix(1);
      if (line.empty()) continue;
    }
    // This runs after the tests for '#' and '!', so a backslash makes either one an ordinary first
    // character.
    if (line.size() >= 2 && line[0] == '\\' && (line[1] == '#' || line[1] == '!')) line.remove_prefix(1);
    if (line.back() == '/') {
      p.dir_only = true;
      while (!line.empty() && line.back() == '/') line.remove_suffix(1);
      if (line.empty()) continue;
    }
    if (line[0] == '/') {
      while (!line.empty() && line[0] == '/') line.remove_prefix(1);
      if (line.empty()) continue;
    }
    // A line build/ in a/.gitignore becomes the glob a/build with dir_only set. The prefix gives
    // it a slash, so it is tested against whole paths.
    p.glob = prefix.empty() ? std::string(line) : std::string(prefix) + "/" + std::string(line);
    p.has_slash = p.glob.find('/') != std::string::npos;
    patterns.push_back(std::move(p));
  }
}

bool IgnoreFilter::is_ignored_by_patterns(const std::vector<Pattern>& patterns, std::string_view path,
                                          bool is_dir) {
  bool ignored = false;
  std::string_view last = path;
  if (auto s = path.rfind('/'); s != std::string_view::npos) last = path.substr(s + 1);
  for (const auto& p : patterns) {
    bool match = false;
    const std::string& g = p.glob;
    if (!is_dir && p.dir_only) {
      // A file can match through a directory above it: a/build covers a/build/x.o, while the test
      // for '/' keeps a/builder out.
      match = path == g || (path.size() > g.size() && path.substr(0, g.size()) == g && path[g.size()] == '/');
      if (!match && !p.has_slash) {
        size_t pos = 0;
        while (!match && pos <= path.size()) {
          size_t slash = path.find('/', pos);
          if (slash == std::string_view::npos) slash = path.size();
          match = path.substr(pos, slash - pos) == g;
          pos = slash + 1;
        }
      }
    } else if (p.has_slash) {
      match = glob_match(g, path) ||
              (g.find_first_of("*?[") == std::string::npos && path.size() > g.size() &&
               path.substr(0, g.size()) == g && path[g.size()] == '/');
    } else {
      match = glob_match(g, last);
    }
    // With *.log followed by !keep.log, the path keep.log is first ignored and then taken back.
    if (match) ignored = !p.negated;
  }
  return ignored;
}

bool IgnoreFilter::glob_match(std::string_view g, std::string_view t) {
  size_t gi = 0, ti = 0;
  bool have_back = false;
  size_t back_g = 0, back_t = 0;
  while (ti < t.size()) {
    bool advanced = false;
    if (gi < g.size()) {
      unsigned char gc = g[gi], tc = t[ti];
      if (gc == '[') {
        size_t close = g.find(']', gi + 1);
        if (close != std::string_view::npos && close != gi + 1) {
          std::string_view cls = g.substr(gi + 1, close - gi - 1);
          bool neg = cls[0] == '!' || cls[0] == '^';
          bool in;
          if (neg && cls.size() == 1) {
            in = true, neg = false;
          } else {
            std::string_view members = neg ? cls.substr(1) : cls;
            in = false;
            for (size_t k = 0; k < members.size(); ++k) {
              unsigned char m = members[k];
              // A range needs a character on both sides of the dash, so in [a-] the dash stands
              // for itself.
              if (k + 2 < members.size() && members[k + 1] == '-') {
                unsigned char hi = members[k + 2];
                if (tc >= m && tc <= hi) in = true;
                k += 2;
              } else if (m == tc) {
                in = true;
              }
            }
          }
          if (in != neg) {
            gi = close + 1;
            ++ti;
            continue;
          }
        }
        if (gc == tc) {
          ++gi, ++ti;
          advanced = true;
        }
      } else if (gc == '?') {
        ++gi, ++ti;
        advanced = true;
      } else if (gc == tc) {
        ++gi, ++ti;
        advanced = true;
      } else if (gc == '*') {
        while (gi < g.size() && g[gi] == '*') ++gi;
        if (gi == g.size()) return true;
        // The star at first stands for no characters. A later mismatch lets the latest star take
        // one more and tries again from back_g: *.log against a.b.log succeeds once the star has
        // taken a.b.
        have_back = true;
        back_g = gi;
        back_t = ti;
        continue;
      }
    }
    if (advanced) continue;
    if (have_back && back_t < t.size()) {
      ++back_t;
      gi = back_g;
      ti = back_t;
      continue;
    }
    return false;
  }
  while (gi < g.size() && g[gi] == '*') ++gi;
  return gi == g.size();
}

}  // namespace agent_core::ignore
