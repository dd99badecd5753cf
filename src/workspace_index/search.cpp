// BM25 over the chunks of one index, grouped per file, with a snippet around the first
// query term found in each file's best chunk.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "core/unicode.hpp"
#include "memory/rank.hpp"
#include "tools/fs.hpp"
#include "workspace_index/index.hpp"

namespace workspace_index {

namespace {

struct FileHit {
  std::string path;
  float best = 0;
  // Counts the file's matching chunks, not the occurrences of the terms.
  size_t hits = 0;
  size_t shown = 0;  // chunk number of the file's best chunk
  std::string snippet;
};

std::vector<std::pair<uint32_t, float>> bm25_scores(const IndexData& data, const std::vector<std::string>& terms) {
  const float n = static_cast<float>(data.chunks.size());
  std::unordered_map<uint32_t, float> scores;
  for (const auto& term : terms) {
    const Postings::List* list = data.postings.find(term);
    if (!list) continue;
    const float df = static_cast<float>(list->size());
    // The 1 added inside the logarithm keeps the weight positive even for a term found in every
    // chunk. With n = 10, df = 1 gives ln(9.5 / 1.5 + 1) ≈ 1.99 and df = 10 gives ln(0.5 / 10.5 +
    // 1) ≈ 0.05.
    const float idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
    for (auto [chunk, count] : *list) {
      const float dl = static_cast<float>(data.chunks[chunk].token_count);
      const float tf = static_cast<float>(count);
      // BM25's length correction with k1 = 1.2 and b = 0.75; the 2.2 below is k1 + 1. At average
      // length k is 1.2, so a single occurrence scores about idf, while a chunk twice as long has
      // k = 2.1 and scores 2.2 / 3.1 ≈ 0.71 of it.
      const float k = (dl * 0.75f / data.avg_len + 0.25f) * 1.2f;
      scores[chunk] += (tf * 2.2f * idf) / (k + tf);
    }
  }
  std::vector<std::pair<uint32_t, float>> out(scores.begin(), scores.end());
  // Ties in chunk order, so equal scores list in a repeatable order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  return out;
}

std::string make_snippet(const std::string& text, const std::vector<std::string>& terms_in_order) {
  const std::string lower = core::text::to_lower(text);
  size_t p = std::string::npos;
  // The query's order decides, not the place in the text: the first term found anywhere wins, also
  // inside a longer word.
  for (const auto& t : terms_in_order)
    if ((p = lower.find(t)) != std::string::npos) break;
  if (p == std::string::npos) return {};
  // Character positions of the text, and where the lower-cased bytes reach at each.
  std::vector<size_t> starts;
  // p is an offset into the lower-cased bytes, whose lengths can differ from the original's, so
  // lowered adds up the lower-cased size of each character until it reaches p; i is then the
  // match's character number in the original text.
  size_t i = std::string::npos, lowered = 0;
  for (size_t b = 0; b < text.size();) {
    if (i == std::string::npos && lowered >= p) i = starts.size();
    starts.push_back(b);
    const size_t from = b;
    (void)core::text::next_code_point(text, b);
    lowered += core::text::to_lower(std::string_view(text).substr(from, b - from)).size();
  }
  const size_t n = starts.size();
  // Happens when p lies inside the lower-cased form of the last character.
  if (i == std::string::npos) i = n;
  starts.push_back(text.size());
  // For i = 150 and n = 1000 the window runs from character 50 up to 350. At most 100 characters
  // and the ellipsis precede the match, so its start survives the cut to 240.
  const size_t from = std::min(i < 100 ? 0 : i - 100, n);
  const size_t to = std::min(i + 200, n);
  std::string cut = text.substr(starts[from], starts[to] - starts[from]);
  std::replace(cut.begin(), cut.end(), '\n', ' ');
  if (from > 0) cut = "…" + cut;
  if (i + 200 < n) cut += "…";
  return std::string(core::text::take_chars(core::text::trim(cut), 240));
}

std::string header(const WorkspaceIndex& ix, const core::Clock& clock) {
  return "Index: " + std::to_string(ix.manifest().size()) + " files / " + std::to_string(ix.data().chunks.size()) +
         " chunks · refreshed " + age_str(ix.last_refresh(), clock) + " ago\n" +
         "Use read_file(offset=<line>) to jump to a hit.\n";
}

}  // namespace

std::string WorkspaceIndex::search(std::string_view query, size_t limit, const std::optional<std::string>& glob,
                                   const core::Clock& clock) const {
  if (disabled_)
    return "Workspace index is disabled for this folder (" + *disabled_ +
           "). Use fs(operation='search') / fs(operation='glob') instead to find files, then read_document / "
           "read_file to read them.";
  if (data_.chunks.empty()) return "Workspace index is empty — no indexable files found.";
  const std::vector<std::string> in_order = memory::tokenize(query);
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  // A repeated query word is scored once.
  for (const auto& t : in_order)
    if (seen.insert(t).second) terms.push_back(t);
  std::vector<FileHit> files;
  // The keys view the paths inside data_.chunks, which stay put during the search; views of the
  // FileHit copies could dangle when files grows.
  std::unordered_map<std::string_view, size_t> by_path;
  for (auto [chunk, score] : bm25_scores(data_, terms)) {
    const Chunk& c = data_.chunks[chunk];
    // Filtering after the scoring leaves the term weights based on the whole index, whatever the
    // glob.
    if (glob && !tools::fs::glob_match(*glob, c.path)) continue;
    // Chunks come best first, so the one that creates a file's entry is its best chunk and
    // supplies the line number and the snippet.
    auto [it, fresh] = by_path.try_emplace(c.path, files.size());
    if (fresh) files.push_back(FileHit{c.path, 0, 0, chunk, {}});
    FileHit& f = files[it->second];
    f.best = std::max(f.best, score);
    ++f.hits;
  }
  std::stable_sort(files.begin(), files.end(), [](const FileHit& a, const FileHit& b) { return a.best > b.best; });
  std::string out = header(*this, clock);
  // A limit of 0 still lists one file.
  const size_t shown = std::max<size_t>(limit, 1);
  // Only the files listed need their snippet.
  for (size_t k = 0; k < files.size() && k < shown; ++k)
    files[k].snippet = make_snippet(*data_.chunks[files[k].shown].text, in_order);
  for (size_t k = 0; k < files.size() && k < shown; ++k) {
    const FileHit& f = files[k];
    char score[32];
    std::snprintf(score, sizeof score, "%.2f", static_cast<double>(f.best));
    out += "\n" + f.path + ":" + std::to_string(data_.chunks[f.shown].start_line) + "  score=" + score +
           "  hits=" + std::to_string(f.hits) + "\n";
    if (!f.snippet.empty()) out += "    …" + f.snippet + "\n";
  }
  return out;
}

}  // namespace workspace_index
