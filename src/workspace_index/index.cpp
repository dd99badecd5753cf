#include "workspace_index/index.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/parallel.hpp"
#include "core/unicode.hpp"
#include "memory/rank.hpp"

namespace workspace_index {

namespace fs = std::filesystem;

ChunkTerms count_terms(const std::string& text) {
  ChunkTerms out;
  auto tokens = memory::tokenize(text);
  out.total = static_cast<uint32_t>(tokens.size());
  out.terms.reserve(tokens.size());
  // The distinct terms are found through a small open-addressed table of their positions,
  // each term's hash computed once and kept for its shard: no allocation per term.
  std::vector<size_t> hashes;
  hashes.reserve(tokens.size());
  size_t cap = 16;
  while (cap < tokens.size() * 2) cap <<= 1;
  constexpr uint32_t kFree = UINT32_MAX;
  std::vector<uint32_t> slots(cap, kFree);
  for (auto& term : tokens) {
    const size_t h = std::hash<std::string_view>{}(term);
    size_t at = h & (cap - 1);
    while (slots[at] != kFree && !(hashes[slots[at]] == h && out.terms[slots[at]].first == term))
      at = (at + 1) & (cap - 1);
    if (slots[at] == kFree) {
      slots[at] = static_cast<uint32_t>(out.terms.size());
      out.terms.emplace_back(std::move(term), 0);
      hashes.push_back(h);
    }
    auto& count = out.terms[slots[at]].second;
    if (count < 65535) ++count;
  }
  // A counting sort of the positions by shard, so each shard visits only its own terms.
  std::vector<uint8_t> shard(out.terms.size());
  for (size_t k = 0; k < out.terms.size(); ++k) {
    shard[k] = static_cast<uint8_t>(hashes[k] % kShards);
    ++out.bounds[shard[k] + 1];
  }
  for (size_t s = 0; s < kShards; ++s) out.bounds[s + 1] += out.bounds[s];
  out.by_shard.resize(out.terms.size());
  auto next = out.bounds;
  for (size_t k = 0; k < out.terms.size(); ++k) out.by_shard[next[shard[k]]++] = static_cast<uint32_t>(k);
  return out;
}

namespace {

// Tokenizes the chunks not counted yet in parallel, then fills the postings in shards by term
// hash, each shard walking the chunks in order so every list stays in ascending chunk number.
Postings postings_of(const std::vector<Chunk>& chunks, std::vector<std::optional<ChunkTerms>> counted,
                     std::vector<uint32_t>* totals) {
  counted.resize(chunks.size());
  std::vector<ChunkTerms> per(chunks.size());
  core::parallel_for(chunks.size(), [&](size_t i) {
    per[i] = counted[i] ? std::move(*counted[i]) : count_terms(*chunks[i].text);
    counted[i].reset();
  });
  if (totals) {
    totals->resize(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) (*totals)[i] = per[i].total;
  }
  std::vector<Postings> shards(kShards);
  core::parallel_for(kShards, [&](size_t s) {
    for (size_t i = 0; i < per.size(); ++i) {
      ChunkTerms& c = per[i];
      for (uint32_t j = c.bounds[s]; j < c.bounds[s + 1]; ++j) {
        auto& [term, count] = c.terms[c.by_shard[j]];
        // Each term lies in one shard only: its text can move into the map.
        shards[s].try_emplace(std::move(term)).first->second.emplace_back(static_cast<uint32_t>(i),
                                                                          static_cast<uint16_t>(count));
      }
    }
  });
  // The per-chunk lists are freed in parallel too; the shards then join into one map.
  core::parallel_for(per.size(), [&](size_t i) { per[i] = ChunkTerms{}; });
  size_t terms = 0;
  for (const auto& shard : shards) terms += shard.size();
  Postings out = std::move(shards[0]);
  out.reserve(terms);
  for (size_t s = 1; s < kShards; ++s) out.merge(shards[s]);
  return out;
}

}  // namespace

Postings build_postings(const std::vector<Chunk>& chunks) { return postings_of(chunks, {}, nullptr); }

// One tokenization per chunk serves both its token count and the postings.
void rebuild_derived(IndexData& data, std::vector<std::optional<ChunkTerms>> counted) {
  std::vector<uint32_t> totals;
  data.postings = postings_of(data.chunks, std::move(counted), &totals);
  float sum = 0;
  for (size_t i = 0; i < data.chunks.size(); ++i) {
    data.chunks[i].token_count = totals[i];
    sum += static_cast<float>(totals[i]);
  }
  data.avg_len = data.chunks.empty() ? 1.0f : std::max(1.0f, sum / static_cast<float>(data.chunks.size()));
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

std::string write_chunks(const std::vector<Chunk>& chunks) {
  size_t size = 8;
  for (const auto& c : chunks) size += 20 + c.path.size() + c.text->size();
  std::string out;
  out.reserve(size);
  out = "TCNM";
  put_u32(out, chunks.size());
  for (const auto& c : chunks) {
    put_u32(out, c.path.size());
    out += c.path;
    put_u32(out, c.ordinal);
    put_u32(out, c.start_line);
    put_u32(out, c.token_count);
    put_u32(out, c.text->size());
    out += *c.text;
  }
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

namespace {

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_all(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string bytes;
  char buf[1 << 16];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, got);
  const bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) return std::nullopt;
  return bytes;
}

}  // namespace

void WorkspaceIndex::load_files() {
  auto manifest_text = read_all(dir_ / "manifest.json");
  if (!manifest_text) return;
  auto manifest = read_manifest(*manifest_text);
  if (!manifest) return;
  auto bytes = read_all(dir_ / "chunks.dat");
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
