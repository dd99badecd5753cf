// Filling an index from its folder: the walk with its skip lists and limits, reading plain
// files and converting documents, chunking, and rewriting the two index files.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/parallel.hpp"
#include "core/read_to_end.hpp"
#include "core/unicode.hpp"
#include "dozavu/dozavu.hpp"
#include "stores/json_files.hpp"
#include "workspace_index/index.hpp"

namespace workspace_index {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxFiles = 8000;
constexpr uint64_t kMaxPlainBytes = 4'194'304;
constexpr uint64_t kMaxDocumentBytes = 25'165'824;
constexpr size_t kMaxFileChars = 500'000;
constexpr uint64_t kMaxTotalBytes = 8'000'000;
constexpr size_t kChunkChars = 1500;
constexpr size_t kLineFeedReach = 200;
constexpr size_t kOverlap = 200;

constexpr std::array kSkippedDirs = {".git",   "dist",       "venv",        "Pods",         "build",
                                     ".venv",  ".next",      ".idea",       "target",       ".cache",
                                     ".cargo", "vendor",     ".vscode",     ".terraform",   "__pycache__",
                                     ".mypy_cache", ".ruff_cache", "node_modules", ".pytest_cache"};
constexpr std::array kSkippedNames = {"yarn.lock",     "Cargo.lock",     "poetry.lock",      "Gemfile.lock",
                                      "composer.lock", "pnpm-lock.yaml", "package-lock.json"};
constexpr std::array kBinaryExts = {"png",  "jpg", "jpeg", "gif", "bmp", "ico",   "webp", "tiff", "svg", "mp3",
                                    "mp4",  "avi", "mov",  "webm", "mkv", "flac", "wav",  "ogg",  "zip", "tar",
                                    "gz",   "tgz", "bz2",  "7z",  "rar", "xz",    "exe",  "dll",  "so",  "a",
                                    "o",    "obj", "class", "jar", "war", "deb",  "rpm",  "iso",  "wasm", "ttf",
                                    "otf",  "woff", "woff2", "eot", "bin", "dat"};

template <size_t N>
bool listed(const std::array<const char*, N>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const char* s) { return name == s; });
}

bool skipped_name(std::string_view name) {
  return listed(kSkippedNames, name) || name.ends_with(".min.js") || name.ends_with(".min.css") ||
         name.ends_with(".map");
}

// The part after the last ".", none when the only "." is the first character.
std::string extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

int64_t mtime_ns_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The whole file; `size` is its length as its metadata gave it.
std::optional<std::string> read_plain(const fs::path& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto bytes = core::read_to_end(fd, size);
  ::close(fd);
  return bytes;
}

// One regular file the walk met, in walk order, with what the name test decided; its
// metadata is read, and the file read and chunked when it needs it, in parallel afterwards.
struct Met {
  fs::path path;
  std::string rel;
  bool skip = false;  // a name, extension or metadata test skipped it
  bool reuse = false;
  bool document = false;
  FileMeta seen;
  std::optional<std::vector<Chunk>> chunks;  // none: skipped for its content
  std::vector<ChunkTerms> terms;             // of each chunk
};

// What one refresh builds before it replaces the index's state.
struct Pass {
  const fs::path& root;
  const Manifest& old_manifest;
  const std::vector<Chunk>& old_chunks;
  // Chunks of the old list by path, so a reused file costs no scan of every chunk.
  std::unordered_map<std::string_view, std::pair<size_t, size_t>> old_spans;
  std::vector<Met> met;
  Manifest manifest;
  std::vector<Chunk> chunks;
  std::vector<std::optional<ChunkTerms>> counted;  // of each new chunk; none for a reused one
  uint64_t total = 0;
  std::optional<std::string> stop;  // the reason the index is disabled

  // Appends the regular files under `dir` to `out` in walk order. With `split`, folders
  // that hold several subfolders have them walked side by side.
  void walk(const fs::path& dir, std::vector<Met>& out, bool split) const;
  void meet(const fs::path& path, std::string_view raw_name, std::vector<Met>& out) const;
  // The metadata test, then the reading and chunking; one file, any thread.
  void read_and_cut(Met& m) const;
  // Replays the files in walk order with the limits; false once the index is disabled.
  bool admit(Met& m);
};

void Pass::walk(const fs::path& dir, std::vector<Met>& out, bool split) const {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    entries.emplace_back(std::string(n), e->d_type);
  }
  ::closedir(d);
  size_t folders = 0;
  for (auto& [name, type] : entries) {
    if (type == DT_UNKNOWN) {
      struct stat st{};
      type = ::lstat((dir / name).c_str(), &st) != 0 ? DT_UNKNOWN
             : S_ISDIR(st.st_mode)                   ? DT_DIR
             : S_ISREG(st.st_mode)                   ? DT_REG
                                                     : DT_LNK;
    }
    if (type == DT_DIR && listed(kSkippedDirs, name)) type = DT_UNKNOWN;  // not entered
    if (type == DT_DIR) ++folders;
  }
  // Several subfolders are walked side by side, each into a list of its own; the lists then
  // join in the order the folder listed them, as one walk after the other would give them.
  std::vector<std::vector<Met>> below;
  if (split && folders > 1) {
    std::vector<size_t> at;
    for (size_t k = 0; k < entries.size(); ++k)
      if (entries[k].second == DT_DIR) at.push_back(k);
    below.resize(at.size());
    const auto walk_one = [&](size_t k) { walk(dir / entries[at[k]].first, below[k], false); };
    core::parallel_for(at.size(), walk_one, core::machine_threads());
  }
  size_t next = 0;
  for (auto& [name, type] : entries) {
    if (type == DT_DIR) {
      if (below.empty()) {
        walk(dir / name, out, split);
      } else {
        auto& part = below[next++];
        out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
      }
    } else if (type == DT_REG) {
      meet(dir / name, name, out);
    }
  }
}

void Pass::meet(const fs::path& path, std::string_view raw_name, std::vector<Met>& out) const {
  Met m;
  m.path = path;
  m.skip = true;
  const std::string& full = path.native();
  const std::string& base = root.native();
  if (full.size() <= base.size() || full.compare(0, base.size(), base) != 0) return out.push_back(std::move(m));
  size_t from = base.size();
  if (full[from] == '/') ++from;
  else if (!base.ends_with('/')) return out.push_back(std::move(m));
  m.rel = core::text::repair_utf8(std::string_view(full).substr(from));
  std::replace(m.rel.begin(), m.rel.end(), '\\', '/');
  const std::string name = core::text::repair_utf8(raw_name);
  const std::string raw_ext = extension_of(raw_name);
  const bool ext_ok = !raw_ext.empty() && core::text::is_valid_utf8(raw_ext);
  const std::string ext = ext_ok ? core::text::ascii_lower(raw_ext) : std::string();
  if (skipped_name(name) || (ext_ok && listed(kBinaryExts, ext))) return out.push_back(std::move(m));
  m.skip = false;
  m.document = !ext.empty() && dozavu::Format::from_extension(ext).has_value();
  out.push_back(std::move(m));
}

void Pass::read_and_cut(Met& m) const {
  if (m.skip) return;
  struct stat st{};
  if (::stat(m.path.c_str(), &st) != 0) {
    m.skip = true;
    return;
  }
  m.seen = FileMeta{static_cast<uint64_t>(st.st_size), mtime_ns_of(st), 0};
  auto old = old_manifest.find(m.rel);
  m.reuse = old != old_manifest.end() && old->second.size == m.seen.size && old->second.mtime_ns == m.seen.mtime_ns;
  if (m.reuse) return;
  std::string text;
  if (m.document) {
    if (m.seen.size > kMaxDocumentBytes) return;
    auto md = dozavu::to_markdown(m.path);
    if (!md) return;
    text = std::move(*md);
  } else {
    if (m.seen.size > kMaxPlainBytes) return;
    auto bytes = read_plain(m.path, m.seen.size);
    if (!bytes || bytes->find('\0') != std::string::npos || !core::text::is_valid_utf8(*bytes)) return;
    text = std::move(*bytes);
  }
  if (text.size() > kMaxFileChars) text = std::string(core::text::take_chars(text, kMaxFileChars));
  if (text.empty()) return;
  auto pieces = chunk_text(text);
  if (pieces.empty()) return;
  m.terms.reserve(pieces.size());
  std::vector<Chunk> made(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    m.terms.push_back(count_terms(pieces[i].first));
    made[i].path = m.rel;
    made[i].text = std::make_shared<const std::string>(std::move(pieces[i].first));
    made[i].ordinal = i;
    made[i].start_line = pieces[i].second;
    made[i].token_count = m.terms[i].total;
  }
  m.chunks = std::move(made);
}

bool Pass::admit(Met& m) {
  if (manifest.size() >= kMaxFiles) {
    stop = "more than 8000 files";
    return false;
  }
  if (m.skip) return true;
  if (m.reuse) {
    if (auto span = old_spans.find(m.rel); span != old_spans.end())
      for (size_t i = span->second.first; i < span->second.second; ++i) {
        total += old_chunks[i].text->size();
        chunks.push_back(old_chunks[i]);
        counted.emplace_back();
      }
    if (total > kMaxTotalBytes) {
      stop = "total indexed content exceeds the size cap";
      return false;
    }
    manifest[m.rel] = old_manifest.at(m.rel);
    return true;
  }
  if (!m.chunks) return true;
  for (const auto& c : *m.chunks) total += c.text->size();
  if (total > kMaxTotalBytes) {
    stop = "total indexed content exceeds the size cap";
    return false;
  }
  manifest[m.rel] = FileMeta{m.seen.size, m.seen.mtime_ns, m.chunks->size()};
  for (size_t i = 0; i < m.chunks->size(); ++i) {
    chunks.push_back(std::move((*m.chunks)[i]));
    counted.emplace_back(std::move(m.terms[i]));
  }
  return true;
}

}  // namespace

std::vector<std::pair<std::string, uint64_t>> chunk_text(std::string_view text) {
  std::vector<std::pair<std::string, uint64_t>> out;
  const std::string_view trimmed = core::text::trim(text);
  if (trimmed.empty()) return out;
  const size_t lead = static_cast<size_t>(trimmed.data() - text.data());
  // Byte offset of every character, and one past the end; in plain ASCII text the offsets
  // are the character numbers themselves and no table is needed.
  const bool ascii =
      std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::vector<size_t> table;
  if (!ascii && core::text::is_valid_utf8(trimmed)) {
    // In valid UTF-8 every byte that is no continuation byte starts a character.
    table.reserve(trimmed.size() + 1);
    for (size_t i = 0; i < trimmed.size(); ++i)
      if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) != 0x80) table.push_back(i);
    table.push_back(trimmed.size());
  } else if (!ascii) {
    table.reserve(trimmed.size() + 1);
    for (size_t i = 0; i < trimmed.size();) {
      table.push_back(i);
      (void)core::text::next_code_point(trimmed, i);
    }
    table.push_back(trimmed.size());
  }
  const size_t n = ascii ? trimmed.size() : table.size() - 1;
  auto at = [&](size_t k) { return ascii ? k : table[k]; };
  // Line feeds before each byte of the untrimmed text are counted on demand, in order.
  size_t counted_to = 0;
  uint64_t lines = 1;
  auto line_at = [&](size_t byte_in_text) {
    for (; counted_to < byte_in_text; ++counted_to)
      if (text[counted_to] == '\n') ++lines;
    return lines;
  };
  auto piece = [&](size_t s, size_t e) {
    std::string_view p = trimmed.substr(at(s), at(e) - at(s));
    if (core::text::is_blank(p)) return;
    out.emplace_back(std::string(p), line_at(lead + at(s)));
  };
  if (n <= kChunkChars) {
    piece(0, n);
    return out;
  }
  size_t s = 0;
  while (true) {
    size_t e = std::min(s + kChunkChars, n);
    if (e < n)
      for (size_t j = e; j <= e + kLineFeedReach && j < n; ++j)
        if (trimmed[at(j)] == '\n') {
          e = j + 1;
          break;
        }
    piece(s, e);
    if (e >= n) break;
    s = e < kOverlap ? 0 : e - kOverlap;
    if (s >= n) break;
  }
  return out;
}

void WorkspaceIndex::refresh_from_disk(const core::Clock& clock) {
  if (disabled_) return;
  Pass pass{root_, manifest_, data_.chunks, {}, {}, {}, {}, {}, 0, {}};
  for (size_t i = 0; i < data_.chunks.size();) {
    size_t j = i;
    while (j < data_.chunks.size() && data_.chunks[j].path == data_.chunks[i].path) ++j;
    pass.old_spans.try_emplace(data_.chunks[i].path, i, j);
    i = j;
  }
  pass.walk(root_, pass.met, true);
  // Metadata, reading, chunking and the counting of each chunk's terms run in parallel, on
  // every thread the machine has (the caller waits for the whole refresh); admitting the
  // files in walk order keeps the limits and the chunk numbers exactly as one file after
  // the other would give them.
  const auto read_one = [&](size_t i) { pass.read_and_cut(pass.met[i]); };
  core::parallel_for(pass.met.size(), read_one, core::machine_threads());
  size_t expected = 0;
  for (const auto& m : pass.met) {
    if (m.chunks) expected += m.chunks->size();
    if (m.reuse)
      if (auto span = pass.old_spans.find(m.rel); span != pass.old_spans.end())
        expected += span->second.second - span->second.first;
  }
  pass.chunks.reserve(expected);
  pass.counted.reserve(expected);
  for (auto& m : pass.met)
    if (!pass.admit(m)) break;
  if (pass.stop) {
    disable(std::move(*pass.stop));
    return;
  }
  manifest_ = std::move(pass.manifest);
  data_.chunks = std::move(pass.chunks);
  data_.postings = {};
  // Every chunk has its token count: a new one from its reading, a reused one from before.
  data_.avg_len = mean_length(data_.chunks);
  last_refresh_ = clock.now();
  // The postings are built while the chunk file is written and the manifest's text made:
  // each side only reads the chunks and the manifest. Each file goes through a sibling and a
  // rename, the chunks first: a crash between the two leaves the older manifest, which only
  // makes the next refresh read more files again.
  std::string manifest_text;
  core::parallel_for(3, [&](size_t side) {
    if (side == 0) {
      data_.postings = build_postings(data_.chunks, std::move(pass.counted));
    } else if (side == 1) {
      std::error_code ec;
      fs::create_directories(dir_, ec);
      (void)stores::write_pieces_atomically(dir_ / "chunks.dat", ChunkFile(data_.chunks).pieces);
    } else {
      manifest_text = write_manifest(manifest_);
    }
  });
  (void)stores::write_text_atomically(dir_ / "manifest.json", manifest_text);
}

}  // namespace workspace_index
