#include "workspace_index/index.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/parallel.hpp"
#include "core/read_to_end.hpp"
#include "core/unicode.hpp"
#include "memory/rank.hpp"

namespace workspace_index {

namespace fs = std::filesystem;

namespace {

// The positions of distinct keys kept in a list of the caller's, found again by hash through
// an open-addressed table that doubles when half full. `shift` drops hash bits that every key
// of the table shares. No allocation per key.
class PlaceTable {
 public:
  explicit PlaceTable(unsigned shift) : shift_(shift), slots_(256, kFree) {}

  // The position of the key with this hash that `same(position)` accepts, and false; or
  // the next position, and true, when it is new (the caller then appends it to its list).
  template <class Same>
  std::pair<uint32_t, bool> place(uint64_t hash, const Same& same) {
    const size_t mask = slots_.size() - 1;
    size_t at = (hash >> shift_) & mask;
    for (; slots_[at] != kFree; at = (at + 1) & mask)
      if (hashes_[slots_[at]] == hash && same(slots_[at])) return {slots_[at], false};
    const auto k = static_cast<uint32_t>(hashes_.size());
    slots_[at] = k;
    hashes_.push_back(hash);
    if (hashes_.size() * 2 > slots_.size()) grow();
    return {k, true};
  }

 private:
  static constexpr uint32_t kFree = UINT32_MAX;

  void grow() {
    slots_.assign(slots_.size() * 2, kFree);
    const size_t mask = slots_.size() - 1;
    for (uint32_t k = 0; k < hashes_.size(); ++k) {
      size_t to = (hashes_[k] >> shift_) & mask;
      while (slots_[to] != kFree) to = (to + 1) & mask;
      slots_[to] = k;
    }
  }

  unsigned shift_;
  std::vector<uint32_t> slots_;
  std::vector<uint64_t> hashes_;  // of each position
};

}  // namespace

ChunkTerms count_terms(std::string_view text) {
  // The distinct terms in first-occurrence order, their bytes one after another in `bytes`;
  // each term's hash is computed once and kept for its shard.
  struct Seen {
    uint32_t at, size, count;
    uint64_t hash;
  };
  std::vector<Seen> seen;
  std::string bytes;
  PlaceTable places(0);
  ChunkTerms out;
  memory::for_each_token(text, [&](std::string_view term) {
    ++out.total;
    const uint64_t h = Postings::Hash{}(term);
    const auto [k, fresh] =
        places.place(h, [&](uint32_t k) { return std::string_view(bytes).substr(seen[k].at, seen[k].size) == term; });
    if (fresh) {
      seen.push_back({static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(term.size()), 1, h});
      bytes.append(term);
    } else if (seen[k].count < 65535) {
      ++seen[k].count;
    }
  });
  // A counting sort by shard, the bytes copied in the sorted order.
  std::vector<uint8_t> shard(seen.size());
  for (size_t k = 0; k < seen.size(); ++k) {
    shard[k] = static_cast<uint8_t>(seen[k].hash % kShards);
    ++out.bounds[shard[k] + 1];
  }
  for (size_t s = 0; s < kShards; ++s) out.bounds[s + 1] += out.bounds[s];
  std::array<uint32_t, kShards> next;
  std::copy(out.bounds.begin(), out.bounds.end() - 1, next.begin());
  std::vector<uint32_t> order(seen.size());
  for (size_t k = 0; k < seen.size(); ++k) order[next[shard[k]]++] = static_cast<uint32_t>(k);
  out.terms.resize(seen.size());
  out.text.reserve(bytes.size());
  for (size_t j = 0; j < order.size(); ++j) {
    const Seen& s = seen[order[j]];
    out.terms[j] = {static_cast<uint32_t>(out.text.size()), s.size, s.count, static_cast<uint32_t>(s.hash)};
    out.text.append(bytes, s.at, s.size);
  }
  return out;
}

namespace {

// Counts the chunks not counted yet in parallel, then fills the postings shard by shard, each
// shard walking the chunks in order so every list stays in ascending chunk number.
Postings postings_of(const std::vector<Chunk>& chunks, std::vector<std::optional<ChunkTerms>> counted,
                     std::vector<uint32_t>* totals) {
  const size_t n = chunks.size();
  counted.resize(n);
  const auto count = [&](size_t i) {
    if (!counted[i]) counted[i] = count_terms(*chunks[i].text);
  };
  core::parallel_for(n, count, core::machine_threads());
  if (totals) {
    totals->resize(n);
    for (size_t i = 0; i < n; ++i) (*totals)[i] = counted[i]->total;
  }
  Postings out;
  // Each shard gathers its terms in a small table of its own, keyed by the hash each term
  // brought along (its low bits chose the shard, the next ones the place), and moves them
  // into the shard's map at the end.
  const auto fill = [&](size_t s) {
    struct Gathered {
      std::string_view term;
      Postings::List list;
    };
    std::vector<Gathered> gathered;
    PlaceTable places(4);
    for (size_t i = 0; i < n; ++i) {
      const ChunkTerms& c = *counted[i];
      for (uint32_t j = c.bounds[s]; j < c.bounds[s + 1]; ++j) {
        const ChunkTerms::Term& t = c.terms[j];
        const std::string_view term = c.term(t);
        const auto [k, fresh] = places.place(t.hash, [&](uint32_t k) { return gathered[k].term == term; });
        if (fresh) gathered.push_back({term, {}});
        gathered[k].list.emplace_back(static_cast<uint32_t>(i), static_cast<uint16_t>(t.count));
      }
    }
    Postings::Shard& into = out.shards[s];
    into.reserve(gathered.size());
    for (auto& g : gathered) into.emplace(std::string(g.term), std::move(g.list));
  };
  core::parallel_for(kShards, fill, core::machine_threads());
  return out;
}

}  // namespace

Postings build_postings(const std::vector<Chunk>& chunks, std::vector<std::optional<ChunkTerms>> counted) {
  return postings_of(chunks, std::move(counted), nullptr);
}

float mean_length(const std::vector<Chunk>& chunks) {
  float sum = 0;
  for (const auto& c : chunks) sum += static_cast<float>(c.token_count);
  return chunks.empty() ? 1.0f : std::max(1.0f, sum / static_cast<float>(chunks.size()));
}

// One tokenization per chunk serves both its token count and the postings.
void rebuild_derived(IndexData& data) {
  std::vector<uint32_t> totals;
  data.postings = postings_of(data.chunks, {}, &totals);
  for (size_t i = 0; i < data.chunks.size(); ++i) data.chunks[i].token_count = totals[i];
  data.avg_len = mean_length(data.chunks);
}

// Written key by key in the map's order, as the compact dump of the same JSON object would
// be (an object built by key lookups would cost a search of the keys for every file).
std::string write_manifest(const Manifest& m) {
  std::string out = "{";
  for (const auto& [path, meta] : m) {
    if (out.size() > 1) out += ',';
    out += nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ":{\"size\":" + std::to_string(meta.size) + ",\"mtime_ns\":" + std::to_string(meta.mtime_ns) +
           ",\"chunk_count\":" + std::to_string(meta.chunk_count) + "}";
  }
  out += '}';
  return out;
}

std::optional<Manifest> read_manifest(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Manifest out;
  for (const auto& [path, v] : j.items()) {
    if (!v.is_object()) return std::nullopt;
    auto size = v.find("size"), mtime = v.find("mtime_ns"), count = v.find("chunk_count");
    if (size == v.end() || mtime == v.end() || count == v.end()) return std::nullopt;
    if (!size->is_number_unsigned() || !mtime->is_number_integer() || !count->is_number_unsigned())
      return std::nullopt;
    out[path] = FileMeta{size->get<uint64_t>(), mtime->get<int64_t>(), count->get<uint64_t>()};
  }
  return out;
}

namespace {

void put_u32(std::string& out, uint64_t v) {
  const auto x = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((x >> (8 * i)) & 0xff));
}

struct Cursor {
  std::string_view bytes;
  size_t at = 0;
  size_t left() const { return bytes.size() - at; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    at += 4;
    return v;
  }
  std::string_view take(size_t n) {
    auto s = bytes.substr(at, n);
    at += n;
    return s;
  }
};

}  // namespace

ChunkFile::ChunkFile(const std::vector<Chunk>& chunks) {
  size_t size = 8;
  for (const auto& c : chunks) size += 20 + c.path.size();
  heads.reserve(size);
  heads = "TCNM";
  put_u32(heads, chunks.size());
  // Where each record's head ends in `heads`; the views are taken once `heads` is complete.
  std::vector<size_t> ends;
  ends.reserve(chunks.size());
  for (const auto& c : chunks) {
    put_u32(heads, c.path.size());
    heads += c.path;
    put_u32(heads, c.ordinal);
    put_u32(heads, c.start_line);
    put_u32(heads, c.token_count);
    put_u32(heads, c.text->size());
    ends.push_back(heads.size());
  }
  const std::string_view all = heads;
  pieces.reserve(2 * chunks.size() + 1);
  size_t from = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    pieces.push_back(all.substr(from, ends[i] - from));
    pieces.push_back(*chunks[i].text);
    from = ends[i];
  }
  if (chunks.empty()) pieces.push_back(all);
}

std::string write_chunks(const std::vector<Chunk>& chunks) {
  const ChunkFile f(chunks);
  size_t size = 0;
  for (auto p : f.pieces) size += p.size();
  std::string out;
  out.reserve(size);
  for (auto p : f.pieces) out += p;
  return out;
}

std::optional<std::vector<Chunk>> read_chunks(std::string_view bytes) {
  if (bytes.size() < 8 || bytes.substr(0, 4) != "TCNM") return std::nullopt;
  Cursor cur{bytes, 4};
  const uint32_t n = cur.u32();
  std::vector<Chunk> out;
  // Each record takes at least 20 bytes: a damaged count cannot ask for more room than that.
  out.reserve(std::min<size_t>(n, (bytes.size() - 8) / 20));
  for (uint32_t i = 0; i < n; ++i) {
    if (cur.left() < 4) return std::nullopt;
    const uint32_t plen = cur.u32();
    if (cur.left() < plen) return std::nullopt;
    auto path = cur.take(plen);
    if (!core::text::is_valid_utf8(path) || cur.left() < 16) return std::nullopt;
    Chunk c;
    c.path = std::string(path);
    c.ordinal = cur.u32();
    c.start_line = cur.u32();
    (void)cur.u32();  // the stored token count is recomputed from the text
    const uint32_t tlen = cur.u32();
    if (cur.left() < tlen) return std::nullopt;
    auto text = cur.take(tlen);
    if (!core::text::is_valid_utf8(text)) return std::nullopt;
    c.text = std::make_shared<const std::string>(text);
    out.push_back(std::move(c));
  }
  return out;
}

void WorkspaceIndex::disable(std::string reason) {
  disabled_ = std::move(reason);
  manifest_.clear();
  data_ = IndexData{};
}

void WorkspaceIndex::load_files() {
  auto manifest_text = core::read_file(dir_ / "manifest.json");
  if (!manifest_text) return;
  auto manifest = read_manifest(*manifest_text);
  if (!manifest) return;
  auto bytes = core::read_file(dir_ / "chunks.dat");
  if (!bytes) return;
  auto chunks = read_chunks(*bytes);
  if (!chunks || chunks->size() > kMaxLoadedChunks) return;
  manifest_ = std::move(*manifest);
  data_.chunks = std::move(*chunks);
  rebuild_derived(data_);
}

std::string age_str(const std::optional<core::Clock::time_point>& at, const core::Clock& clock) {
  if (!at) return "never";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - *at).count();
  if (secs < 2) return "just now";
  return std::to_string(secs) + "s";
}

}  // namespace workspace_index
