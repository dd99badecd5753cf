// Filling an index from its folder: the walk with its skip lists and limits, reading plain
// files and converting documents, chunking, and rewriting the two index files.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "core/parallel.hpp"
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

// The whole file. `size` is its length as its metadata gave it: the first read asks for one
// byte more, and a shorter answer is the end of the file, which spares the read that would
// only report it; a file that grew since is read on to its end.
std::optional<std::string> read_plain(const fs::path& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  const size_t want = static_cast<size_t>(size) + 1;
  for (;;) {
    const size_t had = bytes.size();
    bytes.resize(had + want);
    const ssize_t n = ::read(fd, bytes.data() + had, want);
    if (n < 0 && errno == EINTR) {
      bytes.resize(had);
      continue;
    }
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    bytes.resize(had + static_cast<size_t>(n));
    if (static_cast<size_t>(n) < want) break;
  }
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
  std::optional<std::vector<std::pair<std::string, uint64_t>>> pieces;  // none: skipped for its content
  std::vector<ChunkTerms> terms;  // of each piece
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

  void walk(const fs::path& dir);
  void meet(const fs::path& path, std::string_view raw_name);
  // The metadata test, then the reading and chunking; one file, any thread.
  void read_and_cut(Met& m) const;
  // Replays the files in walk order with the limits; false once the index is disabled.
  bool admit(Met& m);
};

void Pass::walk(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    entries.emplace_back(std::string(n), e->d_type);
  }
  ::closedir(d);
  for (auto& [name, type] : entries) {
    const fs::path path = dir / name;
    unsigned char t = type;
    if (t == DT_UNKNOWN) {
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) continue;
      t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (t == DT_DIR) {
      if (!listed(kSkippedDirs, name)) walk(path);
    } else if (t == DT_REG) {
      meet(path, name);
    }
  }
}

void Pass::meet(const fs::path& path, std::string_view raw_name) {
  Met m;
  m.path = path;
  m.skip = true;
  const std::string& full = path.native();
  const std::string& base = root.native();
  if (full.size() <= base.size() || full.compare(0, base.size(), base) != 0) return met.push_back(std::move(m));
  size_t from = base.size();
  if (full[from] == '/') ++from;
  else if (!base.ends_with('/')) return met.push_back(std::move(m));
  m.rel = core::text::repair_utf8(std::string_view(full).substr(from));
  std::replace(m.rel.begin(), m.rel.end(), '\\', '/');
  const std::string name = core::text::repair_utf8(raw_name);
  const std::string raw_ext = extension_of(raw_name);
  const bool ext_ok = !raw_ext.empty() && core::text::is_valid_utf8(raw_ext);
  const std::string ext = ext_ok ? core::text::ascii_lower(raw_ext) : std::string();
  if (skipped_name(name) || (ext_ok && listed(kBinaryExts, ext))) return met.push_back(std::move(m));
  m.skip = false;
  m.document = !ext.empty() && dozavu::Format::from_extension(ext).has_value();
  met.push_back(std::move(m));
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
  for (const auto& p : pieces) m.terms.push_back(count_terms(p.first));
  m.pieces = std::move(pieces);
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
  if (!m.pieces) return true;
  auto& pieces = *m.pieces;
  for (auto& p : pieces) total += p.first.size();
  if (total > kMaxTotalBytes) {
    stop = "total indexed content exceeds the size cap";
    return false;
  }
  manifest[m.rel] = FileMeta{m.seen.size, m.seen.mtime_ns, pieces.size()};
  for (size_t i = 0; i < pieces.size(); ++i) {
    Chunk c;
    c.path = m.rel;
    c.text = std::make_shared<const std::string>(std::move(pieces[i].first));
    c.ordinal = i;
    c.start_line = pieces[i].second;
    chunks.push_back(std::move(c));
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
  if (!ascii) {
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
  pass.walk(root_);
  // Metadata, reading, chunking and the counting of each chunk's terms run in parallel;
  // admitting the files in walk order keeps the limits and the chunk numbers exactly as one
  // file after the other would give them.
  core::parallel_for(pass.met.size(), [&](size_t i) { pass.read_and_cut(pass.met[i]); });
  for (auto& m : pass.met)
    if (!pass.admit(m)) break;
  if (pass.stop) {
    disable(std::move(*pass.stop));
    return;
  }
  manifest_ = std::move(pass.manifest);
  data_.chunks = std::move(pass.chunks);
  rebuild_derived(data_, std::move(pass.counted));
  last_refresh_ = clock.now();
  // Each file goes through a sibling and a rename, the chunks first: a crash between the two
  // leaves the older manifest, which only makes the next refresh read more files again.
  std::error_code ec;
  fs::create_directories(dir_, ec);
  (void)stores::write_text_atomically(dir_ / "chunks.dat", write_chunks(data_.chunks));
  (void)stores::write_text_atomically(dir_ / "manifest.json", write_manifest(manifest_));
}

}  // namespace workspace_index
