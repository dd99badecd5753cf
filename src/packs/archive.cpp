/*
 * Builds pack archives in memory with libzip and unpacks them under limits. For an export, `walk`
 * feeds text files to a `PackBuilder`, which enforces the size limits and hands its entries to
 * `build_zip`. For an import, `extract_zip_filtered` tests each name, then the target path, then
 * the resolved parent folder, before `write_entry` inflates the data while counting bytes. Both
 * directions rely on `lies_below`, which only compares path parts, so callers normalise or resolve
 * paths first. The remaining functions read the manifest, fill in workspace placeholders and look
 * up connectors.
 */
#include "packs/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <iterator>
#include <array>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <system_error>

#include "core/unicode.hpp"
#include "stores/json_files.hpp"

namespace packs {

namespace fs = std::filesystem;
using core::json::Json;

namespace {

// Copies the message out, because libzip keeps it inside `err`; call this before `zip_error_fini`.
std::string zip_error_text(zip_error_t* err) {
  const char* s = zip_error_strerror(err);
  return s ? s : "unknown zip error";
}

std::string os_error_text(int err) { return std::generic_category().message(err); }

// Compared with the whole folder name, case included, at each depth of the walk. The count in the
// type must match the list, here and below: a surplus leaves empty names at the end, and an empty
// extension would let "notes." pass as a text file.
constexpr std::array<std::string_view, 19> kSkippedFolders = {
    ".git",  ".hg",   ".svn",        ".next", ".nuxt", ".cache", "__pycache__", ".venv",   "venv",        "env",
    ".idea", ".vscode", "vendor", ".tolvane", ".fresh-test", "node_modules", "target", "dist", "build"};

constexpr std::array<std::string_view, 34> kTextExtensions = {
    "md",  "txt", "json", "toml", "yaml", "yml", "csv",  "tsv",  "html", "htm", "css", "js",
    "mjs", "cjs", "ts",   "tsx",  "jsx",  "vue", "py",   "rb",   "go",   "rs",  "java", "sh",
    "bash", "zsh", "sql", "svg",  "xml",  "ini", "cfg",  "conf", "env",  "gitignore"};

bool is_skipped_folder(std::string_view name) {
  return std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end();
}

// The text-file test of the walk: a listed extension, or a name like .env without one.
bool is_text_file_name(std::string_view name) {
  // The last dot decides: "README.MD" gives "md" and is taken, ".env.local" gives "local" and is
  // not. A dot at position 0 starts a hidden name, not an extension, so ".gitignore" goes on to
  // the last test, while "Makefile" fails both.
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    std::string ext = core::text::ascii_lower(name.substr(dot + 1));
    return std::find(kTextExtensions.begin(), kTextExtensions.end(), ext) != kTextExtensions.end();
  }
  return core::text::is_valid_utf8(name) && name.starts_with('.') && !name.starts_with("..");
}

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  // Tests the input stream only: copying an empty file sets the fail bit on `ss`, yet it still
  // counts as read, with empty content.
  if (in.bad()) return false;
  out = std::move(ss).str();
  return true;
}

// Reads the memory source that a written archive went into.
std::string take_source_bytes(zip_source_t* src) {
  // Each failure, a short read included, gives an empty string, so a truncated archive is never
  // returned as a whole one.
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(src, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return {};
  if (zip_source_open(src) != 0) return {};
  std::string out(st.size, '\0');
  zip_int64_t got = zip_source_read(src, out.data(), st.size);
  zip_source_close(src);
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) return {};
  return out;
}

// Writes one entry's content to `path` as a new regular file; the OS error text on failure.
core::Status write_entry(zip_file_t* zf, const fs::path& path, uint64_t& total) {
  // A link at the target is removed, not followed, and O_NOFOLLOW makes the open fail if one is
  // still there. An ordinary file at that path is overwritten.
  struct stat lst;
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return core::fail(os_error_text(errno));
  std::string buf(64 * 1024, '\0');
  uint64_t written = 0;
  core::Status result;
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      result = core::fail(zip_error_text(zip_file_get_error(zf)));
      break;
    }
    if (n == 0) break;
    // Counts the bytes really inflated, not the size the archive declares, and checks them before
    // they are written. `total` belongs to the caller and runs on across entries. At 64 KiB a
    // read, 1024 full reads reach the 64 MiB entry limit exactly and pass; one byte more fails.
    written += static_cast<uint64_t>(n);
    total += static_cast<uint64_t>(n);
    if (written > kMaxUnpackEntryBytes || total > kMaxUnpackBytes) {
      result = core::fail(std::string(kTooLarge));
      break;
    }
    // `write` may take only part of the buffer, so `off` moves on by what was accepted; a call
    // interrupted by a signal is repeated.
    for (zip_int64_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        result = core::fail(os_error_text(errno));
        break;
      }
      off += w;
    }
    // The break above leaves only the inner loop; this one stops reading after a failed write.
    if (!result.ok()) break;
  }
  // Closing can report a late write error, which counts only if nothing failed earlier, so the
  // first cause is kept.
  if (::close(fd) != 0 && result.ok()) result = core::fail(os_error_text(errno));
  return result;
}

// The name test of the unpacker: climbing parts, backslashes and (for files) empty parts.
bool acceptable_entry_name(std::string_view name) {
  // A folder name ends in "/", so its last part is empty and must be allowed. For files "a//b" and
  // "/a" are refused, as is "a/../b" for either kind.
  const bool is_dir = name.ends_with('/');
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == ".." || part.find('\\') != std::string_view::npos) return false;
    if (!is_dir && part.empty() && !name.empty()) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

void PackBuilder::add_file(std::string name, std::string data) {
  // Taken before `data` is moved away. An entry that does not fit does not end the pack: at a
  // total of 16,700,000 an entry of 100,000 is passed over, but a later one of 50,000 still fits
  // below 16,777,216.
  const uint64_t size = data.size();
  if (size > kMaxEntryBytes || total_ + size > kMaxPackBytes) {
    skipped_.push_back(std::move(name));
    return;
  }
  total_ += size;
  entries_.emplace_back(std::move(name), std::move(data));
}

std::pair<std::string, std::vector<std::string>> PackBuilder::finish() && {
  // The manifest goes in front without passing `add_file`, so its size is not part of `total_`.
  // The call uses up the builder, since the passed-over names are moved out.
  std::string manifest = core::json::dump_pretty(manifest_.to_json());
  entries_.insert(entries_.begin(), Entry{"pack.json", std::move(manifest)});
  return {build_zip(entries_), std::move(skipped_)};
}

std::string build_zip(const std::vector<Entry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_error_fini(&err);
  if (!src) return {};
  // Takes a second reference: the archive owns one and releases it on closing, and ours keeps the
  // buffer alive so that the finished bytes can be read. That is why a failed open below frees the
  // source twice.
  zip_source_keep(src);
  zip_error_init(&err);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  zip_error_fini(&err);
  if (!za) {
    zip_source_free(src);
    zip_source_free(src);
    return {};
  }
  const time_t now = std::time(nullptr);
  std::set<std::string> folders;
  auto add_folder = [&](const std::string& name) {
    // `insert` reports whether the name is new, so each folder is added once. The empty name,
    // which a leading "/" yields, is ignored.
    if (name.empty() || !folders.insert(name).second) return;
    zip_int64_t idx = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
    if (idx >= 0) zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), now, 0);
  };
  for (const auto& [name, content] : entries) {
    if (name.ends_with('/')) {
      std::string folder = name;
      while (folder.ends_with('/')) folder.pop_back();
      add_folder(folder);
      continue;
    }
    // Adds each prefix that ends before a slash, parents first: "files/k/a/b.md" gives "files",
    // "files/k" and "files/k/a".
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
      add_folder(name.substr(0, slash));
    // The final 0 leaves ownership with `entries`: libzip keeps a pointer to the content and reads
    // it in `zip_close`, so the entries must stay unchanged until then.
    zip_source_t* data = zip_source_buffer(za, content.data(), content.size(), 0);
    if (!data) continue;
    zip_int64_t idx = zip_file_add(za, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // The archive takes over the source only when adding succeeds; after a failure it must be
      // freed here.
      zip_source_free(data);
      continue;
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
    zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), now, 0);
  }
  // Compression and writing happen in this call. If it fails, `za` still exists and has to be
  // discarded; if it succeeds, `za` is gone and only our reference to `src` remains.
  if (zip_close(za) != 0) {
    zip_discard(za);
    zip_source_free(src);
    return {};
  }
  std::string out = take_source_bytes(src);
  zip_source_free(src);
  return out;
}

void walk(const fs::path& root, const fs::path& folder, const std::string& key, PackBuilder& builder,
          unsigned& count, unsigned depth) {
  // `count` is shared by the whole recursion, while `depth` grows per level. Since links to
  // folders are followed, a link back to a parent inside the workspace would recurse without end
  // but for the depth limit.
  if (depth > kMaxWalkDepth || count >= kMaxWalkFiles) return;
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    const std::string name = core::text::repair_utf8(path.filename().string());
    std::error_code e1;
    if (it->is_directory(e1)) {  // links to folders are followed
      if (is_skipped_folder(name)) continue;
      fs::path real = fs::canonical(path, e1);
      if (e1 || !lies_below(real, real_root)) continue;
      walk(root, path, key, builder, count, depth + 1);
      continue;
    }
    if (count >= kMaxWalkFiles) return;
    if (!is_text_file_name(path.filename().string())) continue;
    struct stat lst;
    if (::lstat(path.c_str(), &lst) != 0 || static_cast<uint64_t>(lst.st_size) > kMaxEntryBytes) continue;
    // A link may lead anywhere (~/.ssh); only what really lies in the workspace is packed,
    // and only regular files (a FIFO would block the read for ever).
    fs::path real = fs::canonical(path, e1);
    if (e1 || !lies_below(real, real_root) || !fs::is_regular_file(real, e1)) continue;
    fs::path rel = path.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") continue;
    std::string content;
    if (!read_file(path, content)) continue;
    std::string entry = core::text::repair_utf8(rel.generic_string());
    // The unpacker refuses names with a backslash, so a file called "a\b.md" is stored as
    // "a/b.md".
    std::replace(entry.begin(), entry.end(), '\\', '/');
    builder.add_file("files/" + key + "/" + entry, std::move(content));
    // Counts the files handed to the builder, including those it passes over for size.
    ++count;
  }
}

core::Status extract_pack_bytes(std::string_view archive, const fs::path& destination) {
  return extract_zip_filtered(archive, destination, nullptr);
}

// An empty `skip` means no extra rule. The archive bytes are read in place, not copied, so they
// must stay valid throughout. Unsuitable names are passed over, while a libzip, file system or
// size error ends the unpacking at once.
core::Status extract_zip_filtered(std::string_view archive, const fs::path& destination, const EntryFilter& skip) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  if (!src) {
    std::string text = zip_error_text(&err);
    zip_error_fini(&err);
    return core::fail(text);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    std::string text = zip_error_text(&err);
    zip_error_fini(&err);
    // A failed open leaves the source with us; after a successful one `za` owns it, and the
    // `Closer` below releases both on each return.
    zip_source_free(src);
    return core::fail(text);
  }
  zip_error_fini(&err);
  struct Closer {
    zip_t* za;
    ~Closer() { zip_discard(za); }
  } closer{za};

  zip_int64_t n = zip_get_num_entries(za, 0);
  if (n < 0) return core::fail(zip_error_text(zip_get_error(za)));
  if (static_cast<uint64_t>(n) > kMaxUnpackEntries) return core::fail(std::string(kTooLarge));
  const fs::path dest = destination.lexically_normal();
  std::error_code ec;
  // Each file's resolved parent is compared with this, so both sides must be resolved: if /tmp
  // links to /private/tmp, the parent of "a/x" under /tmp/u becomes /private/tmp/u/a, which does
  // not lie below the unresolved /tmp/u.
  fs::path real_dest = fs::weakly_canonical(dest, ec);
  if (ec) real_dest = dest;
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return core::fail(zip_error_text(zip_get_error(za)));
    std::string_view name = st.name;
    if (!acceptable_entry_name(name)) continue;
    // Joining an absolute path would replace `dest` altogether, so leading slashes have to go.
    // Only folder names still have them here, as the name test refuses such files.
    std::string_view rest = name;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (skip && skip(rest)) continue;
    const fs::path target = (dest / fs::path(std::string(rest))).lexically_normal();
    if (!lies_below(target, dest)) continue;
    if (name.ends_with('/')) {
      fs::create_directories(target, ec);
      if (ec) return core::fail(ec.message());
      continue;
    }
    fs::path parent = target.parent_path();
    fs::create_directories(parent, ec);
    if (ec) return core::fail(ec.message());
    // A link already standing in the destination must not carry the write elsewhere.
    fs::path real_parent = fs::weakly_canonical(parent, ec);
    if (ec || !lies_below(real_parent, real_dest)) continue;
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!zf) return core::fail(zip_error_text(zip_get_error(za)));
    core::Status wrote = write_entry(zf, target, total);
    zip_fclose(zf);
    if (!wrote.ok()) return wrote;
  }
  return {};
}

bool lies_below(const fs::path& path, const fs::path& base) {
  // Comparing parts instead of characters keeps "/a/bc" from counting as below "/a/b". Parts such
  // as ".." are compared as plain text, so "/a/b/../c" would pass for "/a/b" unless normalised
  // beforehand.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator of `base`
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

bool is_plain_name(std::string_view name) {
  // A NUL would end the name early in a system call, which would then use a different name from
  // the one tested.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

core::Result<PackManifest> parse_manifest(const fs::path& folder) {
  std::string text;
  std::error_code ec;
  if (!fs::is_regular_file(folder / "pack.json", ec) || !read_file(folder / "pack.json", text))
    return core::fail("pack.json missing at archive root");
  auto m = read_json_text<PackManifest>(text);
  if (!m.ok()) return core::fail("invalid pack.json: " + m.error().message);
  if (m->format != 1) return core::fail("unsupported pack format " + std::to_string(m->format) + " (expected 1)");
  if (core::text::is_blank(m->id) || core::text::is_blank(m->name)) return core::fail("pack.json needs id and name");
  return m;
}

void rewrite_workspace_refs(Json& value, const std::map<std::string, std::string>& map) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // The whole rest of the string is the key: with "docs" mapped to "w1", "pack:workspace:docs"
    // becomes "w1", but "pack:workspace:docs/x" looks for "docs/x" and stays. Unknown keys also
    // stay as they are.
    if (!text.starts_with(kWorkspacePlaceholder)) return;
    auto it = map.find(text.substr(kWorkspacePlaceholder.size()));
    if (it != map.end()) value = it->second;
  } else if (value.is_array() || value.is_object()) {
    for (auto& element : value) rewrite_workspace_refs(element, map);
  }
}

std::vector<std::string> connectors_for_workspaces(const fs::path& data_dir,
                                                   const std::vector<std::string>& workspace_ids) {
  std::vector<std::string> out;
  std::string text;
  // A file that is missing, unreadable or not a JSON object gives an empty list, not an error.
  if (!read_file(data_dir / "data" / "channels.json", text)) return out;
  auto parsed = core::json::parse(text);
  if (!parsed.ok() || !parsed->is_object()) return out;
  for (const auto& [id, channel] : parsed->items()) {
    if (!channel.is_object()) continue;
    auto ws = core::json::get_string(channel, "workspace");
    auto connector = core::json::get_string(channel, "connector");
    if (!ws || ws->empty() || !connector) continue;
    if (std::find(workspace_ids.begin(), workspace_ids.end(), *ws) == workspace_ids.end()) continue;
    // The linear search drops duplicates while keeping the order in which connectors were first
    // met.
    if (std::find(out.begin(), out.end(), *connector) == out.end()) out.push_back(*connector);
  }
  return out;
}

}  // namespace packs
