// The search index of one workspace folder: its chunks of text, the inverted index for BM25,
// the manifest of indexed files, and the two files under <data>/index/<id>/ that let a
// restart reuse unchanged files. `IndexRegistry` (registry.hpp) finds or creates these per
// folder; refresh.cpp fills them from the folder and search.cpp ranks them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.hpp"

namespace workspace_index {

// One piece of a file's text. Copies share the text.
struct Chunk {
  std::string path;  // relative to the index root, "/"-separated
  std::shared_ptr<const std::string> text;
  uint64_t ordinal = 0;     // position among the chunks of its file
  uint64_t start_line = 1;  // 1-based line of the file on which the chunk begins
  uint32_t token_count = 0;
};

// The manifest entry of one indexed file.
struct FileMeta {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t chunk_count = 0;
  bool operator==(const FileMeta&) const = default;
};

using Postings = std::unordered_map<std::string, std::vector<std::pair<uint32_t, uint16_t>>>;

struct IndexData {
  std::vector<Chunk> chunks;  // a chunk's position is its number
  Postings postings;
  float avg_len = 1.0f;
};

using Manifest = std::map<std::string, FileMeta>;

// Files larger than this count (and chunk files with more chunks) are not loaded.
inline constexpr size_t kMaxLoadedChunks = 5'328'000;

inline constexpr size_t kShards = 16;

// One chunk's distinct terms in first-occurrence order with their counts (saturating at
// 65,535), and its number of terms; `by_shard` lists the terms' positions grouped by the
// postings shard of their hash, shard s holding by_shard[bounds[s]] … by_shard[bounds[s + 1] - 1].
struct ChunkTerms {
  std::vector<std::pair<std::string, uint32_t>> terms;
  std::vector<uint32_t> by_shard;
  std::array<uint32_t, kShards + 1> bounds{};
  uint32_t total = 0;
};
ChunkTerms count_terms(const std::string& text);

// Term -> (chunk number, count saturating at 65,535), lists in ascending chunk number.
Postings build_postings(const std::vector<Chunk>& chunks);
// Token counts from the texts, then the mean (at least 1.0) and the postings. `counted[i]`,
// when given, holds the terms of chunk i counted already (a refresh counts each new file's
// chunks while it reads the file).
void rebuild_derived(IndexData& data, std::vector<std::optional<ChunkTerms>> counted = {});

// "manifest.json": one compact JSON object by relative path.
std::string write_manifest(const Manifest& m);
std::optional<Manifest> read_manifest(std::string_view text);
// "chunks.dat": "TCNM", u32 count, then the records (little-endian, length-prefixed).
std::string write_chunks(const std::vector<Chunk>& chunks);
// Nothing when the bytes are damaged anywhere (bad magic, a record cut off, text that is not
// UTF-8); bytes after the last record are ignored. Room is reserved for at most
// (length - 8) / 20 records whatever the count claims.
std::optional<std::vector<Chunk>> read_chunks(std::string_view bytes);

class WorkspaceIndex {
 public:
  WorkspaceIndex(std::string id, std::filesystem::path root, std::filesystem::path dir)
      : id_(std::move(id)), root_(std::move(root)), dir_(std::move(dir)) {}

  // Held by the caller around refresh, search and status.
  std::mutex& mutex() { return mu_; }

  const std::string& id() const { return id_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& dir() const { return dir_; }  // <data>/index/<id>
  const std::optional<std::string>& disabled() const { return disabled_; }
  const std::optional<core::Clock::time_point>& last_refresh() const { return last_refresh_; }
  const IndexData& data() const { return data_; }
  const Manifest& manifest() const { return manifest_; }

  void disable(std::string reason);
  // Reads both index files; any damage leaves the index empty (files left in place).
  void load_files();

  // Brings the index up to date with its folder and rewrites both files (refresh.cpp).
  void refresh_from_disk(const core::Clock& clock);
  // The ranked answer for the model (search.cpp).
  std::string search(std::string_view query, size_t limit, const std::optional<std::string>& glob,
                     const core::Clock& clock) const;

 private:
  std::mutex mu_;
  std::string id_;
  std::filesystem::path root_;
  std::filesystem::path dir_;
  IndexData data_;
  std::optional<std::string> disabled_;
  std::optional<core::Clock::time_point> last_refresh_;
  Manifest manifest_;
};

// "never", "just now" (under 2 s) or "{n}s".
std::string age_str(const std::optional<core::Clock::time_point>& at, const core::Clock& clock);

// Cuts a text into overlapping pieces: (piece text, start line). Exposed for the tests.
std::vector<std::pair<std::string, uint64_t>> chunk_text(std::string_view text);

}  // namespace workspace_index
