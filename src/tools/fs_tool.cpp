// The fs tool's operations on the tool handle: stat, measure, copy, move, mkdir, append,
// delete, glob and search, each behind the guard gate.
#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "core/tempfile.hpp"
#include "core/unicode.hpp"
#include "guard/places.hpp"
#include "tools/file_io.hpp"
#include "tools/fs.hpp"
#include "tools/tools.hpp"

namespace tools {
namespace {

namespace stdfs = std::filesystem;

std::string sys_error(int err) { return "Error: " + file_io::describe_errno(err); }
std::string sys_error(const std::error_code& ec) { return "Error: " + ec.message(); }

void make_parent(const stdfs::path& p) {
  std::error_code ec;
  if (p.has_parent_path()) stdfs::create_directories(p.parent_path(), ec);
}

stdfs::path fs_root(const Tools& t, const std::optional<std::string>& folder) {
  if (!folder || core::text::is_blank(*folder)) return t.resolve_path(".");
  return t.resolve_path(*folder);
}

}  // namespace

std::string Tools::fs_stat(const std::string& path) const {
  auto gated = gate_path(guard::ActKind::Read, resolve_path(path));
  file_io::NoLinksScope no_links(gated.no_links);
  if (gated.refusal) return *gated.refusal;
  const stdfs::path& p = gated.path;
  struct stat st {};
  int fd = file_io::open_path(p, O_PATH);
  if (fd < 0) return sys_error(errno);
  int failed = ::fstat(fd, &st) != 0 ? errno : 0;
  ::close(fd);
  if (failed) return sys_error(failed);
  bool dir = S_ISDIR(st.st_mode);
  int64_t modified = st.st_mtim.tv_sec > 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : 0;
  return "path: " + p.string() + "\nkind: " + (dir ? "dir" : "file") +
         "\nsize: " + std::to_string(dir ? 0 : static_cast<uint64_t>(st.st_size)) +
         "\nmodified: " + std::to_string(modified) + "\next: " + (dir ? std::string() : fs::path_ext(p));
}

std::string Tools::fs_measure(const std::string& path) const {
  auto gated = gate_path(guard::ActKind::Read, resolve_path(path));
  if (gated.refusal) return *gated.refusal;
  const stdfs::path& p = gated.path;
  fs::measure_walk::Counts c;
  fs::measure_walk::walk(p, fs::kMeasureEntryLimit, c);
  return "path: " + p.string() + "\nbytes: " + std::to_string(c.bytes) + "\nfiles: " + std::to_string(c.files) +
         "\ndirs: " + std::to_string(c.dirs) + "\npartial: " + (c.entries >= fs::kMeasureEntryLimit ? "true" : "false");
}

std::string Tools::fs_copy(const std::string& source, const std::string& target) const {
  auto src = gate_path(guard::ActKind::Read, resolve_path(source));
  file_io::NoLinksScope no_links(src.no_links);
  if (src.refusal) return *src.refusal;
  auto dst = gate_path(guard::ActKind::Write, resolve_path(target));
  if (dst.refusal) return *dst.refusal;
  const stdfs::path &from = src.path, &to = dst.path;
  make_parent(to);
  auto copied = file_io::copy_file_atomic(from, to);
  if (!copied) return "Error: " + copied.error().message;
  return "Copied " + std::to_string(*copied) + " bytes " + from.string() + " -> " + to.string();
}

std::string Tools::fs_move(const std::string& source, const std::string& target) const {
  // A move takes the entry itself (a link moves as a link), so the source is judged as the
  // entry in the folder where that folder really lies.
  auto src = gate_path(guard::ActKind::Write, resolve_path(source), false);
  file_io::NoLinksScope no_links(src.no_links);
  if (src.refusal) return *src.refusal;
  auto dst = gate_path(guard::ActKind::Write, resolve_path(target), false);
  if (dst.refusal) return *dst.refusal;
  const stdfs::path &from = src.path, &to = dst.path;
  make_parent(to);
  if (auto moved = file_io::rename_entry(from, to); !moved) return "Error: " + moved.error().message;
  return "Moved " + from.string() + " -> " + to.string();
}

std::string Tools::fs_mkdir(const std::string& path) const {
  auto gated = gate_path(guard::ActKind::Write, resolve_path(path));
  if (gated.refusal) return *gated.refusal;
  const stdfs::path& p = gated.path;
  std::error_code ec;
  stdfs::create_directories(p, ec);
  if (ec) return sys_error(ec);
  return "Created directory " + p.string();
}

std::string Tools::fs_append(const std::string& path, const std::string& text) const {
  auto gated = gate_path(guard::ActKind::Write, resolve_path(path));
  file_io::NoLinksScope no_links(gated.no_links);
  if (gated.refusal) return *gated.refusal;
  const stdfs::path& p = gated.path;
  std::string data = text;
  if (guard) {
    auto restored = guard->restore(text);
    if (!restored) return "Error appending: " + restored.error().message;
    data = std::move(*restored);
  }
  make_parent(p);
  emit_tool_running("fs", path);
  // Appending leaves what the file held untouched, so it writes in place.
  int fd = file_io::open_path(p, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0666);
  if (fd < 0) return sys_error(errno);
  auto written = core::write_fd_all(fd, data);
  ::close(fd);
  if (!written) return "Error: " + written.error().message;
  return "Appended " + std::to_string(data.size()) + " bytes to " + p.string();
}

std::string Tools::fs_delete(const std::string& path) const {
  // Deleting removes the entry itself (a link, not what it points to).
  auto gated = gate_path(guard::ActKind::Write, resolve_path(path), false);
  file_io::NoLinksScope no_links(gated.no_links);
  if (gated.refusal) return *gated.refusal;
  const stdfs::path& p = gated.path;
  if (auto removed = file_io::unlink_entry(p); !removed) return "Error: " + removed.error().message;
  return "Deleted " + p.string();
}

std::string Tools::fs_glob(const std::string& pattern, const std::optional<std::string>& folder) const {
  auto gated = gate_path(guard::ActKind::Read, fs_root(*this, folder));
  if (gated.refusal) return *gated.refusal;
  const stdfs::path& root = gated.path;
  std::vector<std::string> found;
  fs::glob_walk(root, pattern, found);
  if (found.empty()) return "No files match `" + pattern + "` under " + root.string();
  std::sort(found.begin(), found.end());
  std::string out;
  for (size_t i = 0; i < found.size(); ++i) {
    if (i) out += '\n';
    out += found[i];
  }
  return out;
}

std::string Tools::fs_search(const std::string& query, bool regex, const std::optional<std::string>& folder) const {
  if (core::text::is_blank(query)) return "fs search: empty query";
  auto gated = gate_path(guard::ActKind::Read, fs_root(*this, folder));
  if (gated.refusal) return *gated.refusal;
  const stdfs::path& root = gated.path;
  // A contained run's search does not follow links out of its working folder.
  std::optional<stdfs::path> confine;
  if (guard && policy != guard::Policy::Allow && !guard->has_scope() && ctx.workdir && !ctx.workdir->empty())
    confine = guard::real_location(*ctx.workdir);

  std::vector<fs::SearchMatch> matches;
  if (regex) {
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 re(query, opts);
    if (!re.ok()) return "fs search: bad regex: " + re.error();
    // Quick test of a whole file: the pattern in multi-line mode finds a match in the file
    // whenever it finds one in a line of it. That holds unless the pattern sets its own flags
    // or uses the text anchors \A and \z, or the file has carriage returns (which lines drop
    // before "$" is tested); then every line is tried.
    bool quick_ok = query.find("(?") == std::string::npos && query.find("\\A") == std::string::npos &&
                    query.find("\\z") == std::string::npos;
    RE2 whole("(?m)" + query, opts);
    fs::FileTest quick;
    if (quick_ok && whole.ok())
      quick = [&](std::string_view content) {
        return content.find('\r') != std::string_view::npos || RE2::PartialMatch(content, whole);
      };
    matches = fs::search_walk(root, [&](std::string_view line) { return RE2::PartialMatch(line, re); }, quick, confine);
  } else {
    // A file that does not hold the text anywhere has no line that holds it.
    auto has = [&](std::string_view s) { return s.find(query) != std::string_view::npos; };
    matches = fs::search_walk(root, has, has, confine);
  }
  if (matches.empty()) return "No matches for `" + query + "` under " + root.string();

  size_t n = matches.size();
  std::string out = std::to_string(n) + " match" + (n == 1 ? "" : "es") + " for `" + query + "`" +
                    (n >= fs::kSearchMatchCap ? " (truncated)" : "") + "\n";
  for (const auto& m : matches) {
    out += "- `" + m.path + ":" + std::to_string(m.line) + "`  ";
    out += core::text::take_chars(core::text::trim(m.text), fs::kSearchLineChars);
    out += '\n';
  }
  return std::string(core::text::trim_end(out));
}

}  // namespace tools
