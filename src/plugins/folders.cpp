/*
 * Finds, compares, copies and unpacks plugin folders. The largest part guards unpacking:
 * extract_archive has the archive listed as ArchiveMember records by list_zip or list_tar, passes
 * them to first_unsafe_member, and runs unzip or tar only when that names no entry. The check
 * replays the members in archive order and keeps a map of the links met so far, through which
 * resolve works out where each later path would land. Nothing is written to the destination until
 * the whole listing has passed.
 */
#include "plugins/folders.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>

#include "core/process.hpp"
#include "core/unicode.hpp"
#include "plugins/helpers.hpp"

namespace plugins {

namespace fs = std::filesystem;

namespace {

// The pieces of `v` that read as unsigned 64-bit decimals (an optional leading "+").
std::vector<uint64_t> version_numbers(std::string_view v) {
  // A piece that is not a number is dropped, not counted as zero: "1.x.3" gives {1, 3}, and
  // "1.2-rc" gives {1}.
  std::vector<uint64_t> out;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    std::string_view piece = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    bool ok = !piece.empty();
    uint64_t n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      const uint64_t d = static_cast<uint64_t>(c - '0');
      // Tests before multiplying, since unsigned overflow would wrap silently. With n =
      // 1844674407370955161, a next digit of 5 still fits and gives UINT64_MAX, while 6 drops the
      // piece.
      if (n > (UINT64_MAX - d) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + d;
    }
    if (ok) out.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool is_skipped_name(const std::string& name) {
  return name == "env" || name == "setup.log" || name == "service.log" || name == "__pycache__" ||
         name == "node_modules";
}

// Path pieces of an archive name; "\" counts as a separator too, as unzip may read it so.
std::vector<std::string> split_path(std::string_view p) {
  // There is always at least one piece, and empty ones are kept: "a//b" gives "a", "" and "b".
  // resolve skips the empty ones.
  std::vector<std::string> out;
  std::string cur;
  for (char c : p) {
    if (c == '/' || c == '\\') {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(std::move(cur));
  return out;
}

// Builds the keys of LinkMap. Both the storing and the looking up go through it, so "a/b" and
// "a\b" meet under the same key.
std::string join_path(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) {
    if (!s.empty()) s += '/';
    s += p;
  }
  return s;
}

using LinkMap = std::map<std::string, std::string>;  // where a link lies -> its target

// Where `rel`, taken from `base`, lands inside the destination once the archive's links
// written so far are followed; none when it leaves the destination on the way.
std::optional<std::vector<std::string>> resolve(std::vector<std::string> cur, std::string_view rel,
                                                const LinkMap& links, bool follow_last, int depth) {
  // Ends link cycles: with a link "a" that points to "a", each step would otherwise call resolve
  // again without end.
  if (depth > 40) return std::nullopt;
  if (!rel.empty() && (rel.front() == '/' || rel.front() == '\\')) return std::nullopt;
  const auto parts = split_path(rel);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part == ".") continue;
    // Taken after links are followed, as the file system does it. With "a" linked to "b/c", the
    // path "a/../x" goes to b/c, back to b, and ends at b/x rather than at x.
    if (part == "..") {
      if (cur.empty()) return std::nullopt;
      cur.pop_back();
      continue;
    }
    cur.push_back(part);
    const bool last = i + 1 == parts.size();
    // Without follow_last the result is the place of the entry itself, even when a link already
    // lies there.
    if (last && !follow_last) continue;
    auto link = links.find(join_path(cur));
    if (link == links.end()) continue;
    // A link's target is relative to the folder that holds the link, so the link's own name comes
    // off before its target is resolved.
    cur.pop_back();
    auto next = resolve(cur, link->second, links, true, depth + 1);
    if (!next) return std::nullopt;
    cur = std::move(*next);
  }
  return cur;
}

core::Result<std::vector<ArchiveMember>> list_zip(const fs::path& archive) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    // Copied into a string first, because the text belongs to ze and is gone after zip_error_fini.
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return core::fail(why);
  }
  std::vector<ArchiveMember> out;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    // Raw asks libzip for the name's bytes as stored, without converting their character set.
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) continue;
    ArchiveMember m;
    m.name = name;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // unzip reads the Unix mode from these bits for archives of several systems besides Unix,
    // so a link mode there counts whatever system the entry names.
    if (zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &opsys, &attr) == 0 &&
        ((attr >> 16) & S_IFMT) == S_IFLNK) {
      m.kind = ArchiveMember::Kind::Symlink;
      if (zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0)) {
        // A target longer than any path cannot be made a link; it is not taken on trust either.
        char buf[4097];
        zip_int64_t got = zip_fread(f, buf, sizeof buf);
        if (got > 0) m.target.assign(buf, static_cast<size_t>(got));
        if (got >= static_cast<zip_int64_t>(sizeof buf)) m.target = "/";
        zip_fclose(f);
      } else {
        m.target = "/";  // a link whose target cannot be read counts as leaving
      }
    }
    out.push_back(std::move(m));
  }
  zip_close(z);
  return out;
}

// One line of GNU tar's verbose listing: "<mode> <uid/gid> <size> <date> <time> <name>",
// the name followed by " -> <target>" for a symbolic link and " link to <target>" for a
// hard one.
ArchiveMember tar_member(std::string_view line) {
  size_t pos = 0;
  // Skips mode, owner, size, date and time. Runs of spaces between them count as one gap, since
  // tar pads the columns.
  for (int field = 0; field < 5; ++field) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
  }
  // Just one space is passed over, so a name that itself begins with a space keeps it.
  if (pos < line.size()) ++pos;  // the one space before the name
  ArchiveMember m;
  std::string_view rest = line.substr(pos);
  const char type = line.empty() ? '-' : line.front();
  if (type == 'l') {
    m.kind = ArchiveMember::Kind::Symlink;
    size_t at = rest.find(" -> ");
    m.name = std::string(rest.substr(0, at));
    // A link line without a readable target gets "/", which resolve refuses, so the archive is
    // turned down rather than the link ignored.
    m.target = at == std::string_view::npos ? "/" : std::string(rest.substr(at + 4));
  } else if (type == 'h') {
    m.kind = ArchiveMember::Kind::Hardlink;
    size_t at = rest.find(" link to ");
    m.name = std::string(rest.substr(0, at));
    m.target = at == std::string_view::npos ? "/" : std::string(rest.substr(at + 9));
  } else {
    m.name = std::string(rest);
  }
  return m;
}

core::Result<std::vector<ArchiveMember>> list_tar(const fs::path& archive) {
  core::process::Options o;
  // Numeric owners contain no spaces that would shift the five fields tar_member skips. Absolute
  // names keep their leading "/" in the listing, where the check can see it.
  o.argv = {"tar", "--numeric-owner", "--absolute-names", "-tzvf", archive.string()};
  // The C locale keeps the words " link to " that tar_member searches for untranslated.
  o.env_set = {{"LC_ALL", "C"}};
  auto out = core::process::run(o);
  if (!out.ok()) return core::fail("failed to run archive tool: " + out.error().message);
  if (!out->status.success())
    return core::fail("extract failed: " + tail(core::text::repair_utf8(out->err), 300));
  std::vector<ArchiveMember> members;
  core::text::for_each_line(out->out, [&](std::string_view line) {
    if (!line.empty()) members.push_back(tar_member(line));
  });
  return members;
}

}  // namespace

std::vector<fs::path> bundled_plugin_dirs() {
  std::vector<fs::path> out;
  std::error_code ec;
  if (const char* env = std::getenv("TOLVANE_PLUGINS_DIR")) {
    std::string_view v = env;
    if (!v.empty() && core::text::is_valid_utf8(v) && fs::is_directory(v, ec)) out.emplace_back(v);
  }
  // These depend on the process's working folder; the ones added below depend on where the
  // executable lies.
  std::vector<fs::path> candidates = {"addons", "../addons", "../../addons"};
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    const fs::path x = exe.parent_path();
    for (const char* rel : {"../../../addons", "../../addons", "../addons"}) candidates.push_back(x / rel);
  }
  for (const auto& c : candidates) {
    std::error_code ec2;
    if (!fs::is_directory(c, ec2)) continue;
    // The canonical form lets one folder reached by two relative routes be recognised as the same;
    // if it cannot be had, the path is used as spelled.
    fs::path p = fs::canonical(c, ec2);
    if (ec2) p = c;
    bool seen = false;
    for (const auto& have : out) seen = seen || have == p;
    if (!seen) out.push_back(std::move(p));
  }
  return out;
}

// Compares the number lists lexicographically: "1.10" is newer than "1.9" because 10 > 9, and
// "1.2.0" is newer than "1.2" because it is longer.
bool version_gt(std::string_view a, std::string_view b) { return version_numbers(a) > version_numbers(b); }

bool is_safe_name(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

core::Status copy_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return core::fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::fail(ec.message());
    const std::string name = core::text::repair_utf8(it->path().filename().string());
    if (is_skipped_name(name)) continue;
    const fs::path target = to / name;
    std::error_code ec2;
    // is_directory follows links, so a linked folder is copied as a real folder with its contents.
    if (it->is_directory(ec2)) {
      fs::create_directories(target, ec2);
      if (ec2) return core::fail(ec2.message());
      TV_CHECK(copy_recursive(it->path(), target));
      continue;
    }
    fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec2);
    if (ec2) return core::fail(ec2.message());
  }
  return {};
}

core::Status copy_plugin_dir(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  return copy_recursive(from, to);
}

std::string first_unsafe_member(const std::vector<ArchiveMember>& members) {
  LinkMap links;
  for (const auto& m : members) {
    const auto parts = split_path(m.name);
    // Refused even when the path would stay inside, as in "a/../b".
    if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return m.name;
    // First the entry's own place, with links followed only in the folders above it.
    auto where = resolve({}, m.name, links, false, 0);
    if (!where) return m.name;
    // Must come before the switch, where the symlink case takes end() - 1 and needs at least one
    // piece.
    if (where->empty()) continue;  // the destination itself ("./")
    switch (m.kind) {
      case ArchiveMember::Kind::File:
        // A file written over a link already unpacked would be written where it leads.
        if (!resolve({}, m.name, links, true, 0)) return m.name;
        break;
      case ArchiveMember::Kind::Symlink: {
        // A symbolic link's target counts from the folder the link lies in: "d/l" to "../x" lands
        // at x, while "l" to "../x" leaves the destination.
        std::vector<std::string> parent(where->begin(), where->end() - 1);
        if (m.target.empty() || !resolve(parent, m.target, links, true, 0)) return m.name;
        // Recorded only after its target has passed, so that later members are resolved through
        // it. A later link at the same place replaces the earlier one.
        links[join_path(*where)] = m.target;
        break;
      }
      case ArchiveMember::Kind::Hardlink:
        // A hard link's target names another member, so it counts from the top of the destination
        // and not from the link's folder.
        if (m.target.empty() || !resolve({}, m.target, links, true, 0)) return m.name;
        break;
    }
  }
  return {};
}

core::Status extract_archive(const fs::path& archive, const fs::path& dest) {
  // Lower case lets "X.TGZ" match. A name that is not valid UTF-8 becomes empty, matches no suffix
  // and is refused as an unknown type.
  const std::string file = core::text::is_valid_utf8(archive.filename().string())
                               ? core::text::ascii_lower(archive.filename().string())
                               : std::string();
  auto ends_with = [&](std::string_view suffix) {
    return file.size() >= suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  const bool is_tar = ends_with(".tar.gz") || ends_with(".tgz");
  const bool is_zip = ends_with(".zip");
  if (!is_tar && !is_zip) return core::fail("archive must be a .zip or .tar.gz");

  const std::string path = core::text::repair_utf8(archive.string());
  const std::string into = core::text::repair_utf8(dest.string());
  auto members = is_zip ? list_zip(archive) : list_tar(archive);
  if (!members.ok()) {
    const std::string& why = members.error().message;
    // list_tar's messages already carry their prefix and pass through as they are; the bare texts
    // from list_zip get theirs below.
    if (why.rfind("failed to run archive tool: ", 0) == 0 || why.rfind("extract failed: ", 0) == 0) return members.error();
    return core::fail("extract failed: " + tail(why, 300));
  }
  // Has to stay ahead of the unpacking, as one bad entry refuses the whole archive with nothing
  // written.
  if (auto bad = first_unsafe_member(*members); !bad.empty()) return core::fail("extract failed: unsafe entry " + bad);

  core::process::Options o;
  if (is_tar) o.argv = {"tar", "-xzf", path, "-C", into};
  else o.argv = {"unzip", "-o", "-q", path, "-d", into};
  auto out = core::process::run(o);
  if (!out.ok()) return core::fail("failed to run archive tool: " + out.error().message);
  if (!out->status.success()) return core::fail("extract failed: " + tail(core::text::repair_utf8(out->err), 300));
  return {};
}

}  // namespace plugins
