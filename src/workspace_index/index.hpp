// The search index of one workspace folder: its chunks of text, the inverted index for BM25,
// the manifest of indexed files, and the two files under <data>/index/<id>/ that let a
// restart reuse unchanged files. `IndexRegistry` (registry.hpp) finds or creates these per
// folder; refresh.cpp fills them from the folder and search.cpp ranks them.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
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

inline constexpr size_t kShards = 16;

// Term -> (chunk number, count saturating at 65,535), lists in ascending chunk number. The
// terms are kept in `kShards` maps by their hash, each built on its own thread.
struct Postings {
  using List = std::vector<std::pair<uint32_t, uint16_t>>;
  // Terms are short words: eight bytes at a time, each round one multiplication and a shift,
  // then a final mix so the low bits (table places, shards) depend on every byte.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
      size_t i = 0;
      for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
      }
      if (i < s.size()) {
        uint64_t w = 0;
        std::memcpy(&w, s.data() + i, s.size() - i);
        h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
      }
      h *= 0x94D049BB133111EBull;
      return static_cast<size_t>(h ^ (h >> 29));
    }
  };
  using Shard = std::unordered_map<std::string, List, Hash, std::equal_to<>>;
  static size_t shard_of(std::string_view term) { return Hash{}(term) % kShards; }
  // The list of a term; nothing when no chunk holds it.
  const List* find(std::string_view term) const {
    const Shard& m = shards[shard_of(term)];
    auto it = m.find(term);
    return it == m.end() ? nullptr : &it->second;
  }
  size_t size() const {
    size_t n = 0;
    for (const auto& m : shards) n += m.size();
    return n;
  }
  std::array<Shard, kShards> shards;
};

struct IndexData {
  std::vector<Chunk> chunks;  // a chunk's position is its number
  Postings postings;
  float avg_len = 1.0f;
};

using Manifest = std::map<std::string, FileMeta>;

// Files larger than this count (and chunk files with more chunks) are not loaded.
inline constexpr size_t kMaxLoadedChunks = 5'328'000;

// One chunk's distinct terms with their counts (saturating at 65,535) and its number of
// terms. The terms are grouped by postings shard, shard s holding terms[bounds[s]] …
// terms[bounds[s + 1] - 1] in first-occurrence order, and their bytes lie in `text` in the
// same order, so a shard's terms are read in one forward sweep.
struct ChunkTerms {
  struct Term {
    uint32_t at = 0, size = 0, count = 0;
    uint32_t hash = 0;  // the low half of the term's `Postings::Hash`
  };
  std::string text;
  std::vector<Term> terms;
  std::array<uint32_t, kShards + 1> bounds{};
  uint32_t total = 0;
  std::string_view term(const Term& t) const { return std::string_view(text).substr(t.at, t.size); }
};
ChunkTerms count_terms(std::string_view text);

// The postings of the chunks. `counted[i]`, when given, holds the terms of chunk i counted
// already; the others are counted from their texts. Neither the chunks nor their token
// counts are written, so the chunks may be read elsewhere meanwhile.
Postings build_postings(const std::vector<Chunk>& chunks, std::vector<std::optional<ChunkTerms>> counted = {});
// The mean token count of the chunks, at least 1.0.
float mean_length(const std::vector<Chunk>& chunks);
// Token counts from the texts, then the mean (at least 1.0) and the postings: for chunks
// loaded from the index files (a refresh counts each new file's chunks while it reads it).
void rebuild_derived(IndexData& data);

// "manifest.json": one compact JSON object by relative path.
std::string write_manifest(const Manifest& m);
std::optional<Manifest> read_manifest(std::string_view text);
// "chunks.dat": "TCNM", u32 count, then the records (little-endian, length-prefixed).
std::string write_chunks(const std::vector<Chunk>& chunks);
// The same bytes as consecutive pieces, for a gathered write: the record heads in one text
// and the chunk texts themselves, which the pieces view (the chunks must outlive them). Made
// in place and never moved, since the pieces also view `heads`.
struct ChunkFile {
  explicit ChunkFile(const std::vector<Chunk>& chunks);
  ChunkFile(const ChunkFile&) = delete;
  ChunkFile& operator=(const ChunkFile&) = delete;
  std::string heads;
  std::vector<std::string_view> pieces;
};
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
