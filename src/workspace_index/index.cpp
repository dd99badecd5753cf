#include "workspace_index/index.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "memory/rank.hpp"

namespace workspace_index {

namespace fs = std::filesystem;

void parallel_for(size_t n, const std::function<void(size_t)>& fn) {
  const size_t threads = std::min<size_t>({8, std::max(1u, std::thread::hardware_concurrency()), n});
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::jthread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
}

namespace {

// One chunk's distinct terms in first-occurrence order with their counts (saturating at
// 65,535), and its number of terms.
struct ChunkTerms {
  std::vector<std::pair<std::string, uint32_t>> terms;
  std::vector<size_t> hashes;  // of each term, for the shards
  uint32_t total = 0;
};

ChunkTerms count_terms(const std::string& text) {
  ChunkTerms out;
  std::unordered_map<std::string_view, size_t> at;
  auto tokens = memory::tokenize(text);
  out.total = static_cast<uint32_t>(tokens.size());
  out.terms.reserve(tokens.size());  // no reallocation: the map's views stay valid
  for (auto& term : tokens) {
    auto it = at.find(term);
    if (it == at.end()) {
      out.terms.emplace_back(std::move(term), 0);
      it = at.emplace(out.terms.back().first, out.terms.size() - 1).first;
    }
    auto& count = out.terms[it->second].second;
    if (count < 65535) ++count;
  }
  out.hashes.reserve(out.terms.size());
  for (const auto& [term, _] : out.terms) out.hashes.push_back(std::hash<std::string_view>{}(term));
  return out;
}

// Tokenizes the chunks in parallel, then fills the postings in shards by term hash, each
// shard walking the chunks in order so every list stays in ascending chunk number.
Postings postings_of(const std::vector<Chunk>& chunks, std::vector<uint32_t>* totals) {
  std::vector<ChunkTerms> per(chunks.size());
  parallel_for(chunks.size(), [&](size_t i) { per[i] = count_terms(*chunks[i].text); });
  if (totals) {
    totals->resize(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) (*totals)[i] = per[i].total;
  }
  constexpr size_t kShards = 16;
  std::vector<Postings> shards(kShards);
  parallel_for(kShards, [&](size_t s) {
    for (size_t i = 0; i < per.size(); ++i)
      for (size_t k = 0; k < per[i].terms.size(); ++k)
        if (per[i].hashes[k] % kShards == s)
          shards[s][per[i].terms[k].first].emplace_back(static_cast<uint32_t>(i),
                                                        static_cast<uint16_t>(per[i].terms[k].second));
  });
  Postings out = std::move(shards[0]);
  for (size_t s = 1; s < kShards; ++s) out.merge(shards[s]);
  return out;
}

}  // namespace

Postings build_postings(const std::vector<Chunk>& chunks) { return postings_of(chunks, nullptr); }

// One tokenization per chunk serves both its token count and the postings.
void rebuild_derived(IndexData& data) {
  std::vector<uint32_t> totals;
  data.postings = postings_of(data.chunks, &totals);
  float sum = 0;
  for (size_t i = 0; i < data.chunks.size(); ++i) {
    data.chunks[i].token_count = totals[i];
    sum += static_cast<float>(totals[i]);
  }
  data.avg_len = data.chunks.empty() ? 1.0f : std::max(1.0f, sum / static_cast<float>(data.chunks.size()));
}

std::string write_manifest(const Manifest& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [path, meta] : m)
    j[path] = {{"size", meta.size}, {"mtime_ns", meta.mtime_ns}, {"chunk_count", meta.chunk_count}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
  std::string out = "TCNM";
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
