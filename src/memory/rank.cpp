#include "memory/rank.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "core/unicode.hpp"
#include "memory/index.hpp"

namespace memory {

namespace text = core::text;

namespace {

constexpr std::array<std::string_view, 69> kStopWords = {
    "is",   "of",   "in",    "on",    "at",    "to",   "be",   "or",   "as",   "an",   "by",   "if",
    "do",   "we",   "no",    "so",    "up",    "it",   "us",   "the",  "and",  "for",  "are",  "was",
    "you",  "has",  "had",   "not",   "but",   "all",  "can",  "out",  "use",  "via",  "its",  "who",
    "how",  "why",  "our",   "his",   "her",   "she",  "him",  "may",  "any",  "get",  "got",  "let",
    "one",  "two",  "per",   "etc",   "with",  "your", "that", "this", "from", "have", "will", "into",
    "they", "them", "then",  "than",  "when",  "what", "which", "where", "their"};

// A word of two to five bytes as one number: its bytes, and its length in the top byte.
constexpr uint64_t packed(std::string_view w) {
  uint64_t v = static_cast<uint64_t>(w.size()) << 56;
  for (size_t i = 0; i < w.size(); ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(w[i])) << (8 * i);
  return v;
}

// The stop words packed into an open-addressed table of 256 places (0 marks a free one: a
// packed word is never 0), found by one multiplication and a probe or two.
constexpr size_t stop_slot(uint64_t v) { return static_cast<size_t>((v * 0x9E3779B97F4A7C15ull) >> 56); }

constexpr auto kStopTable = [] {
  std::array<uint64_t, 256> out{};
  for (auto w : kStopWords) {
    size_t at = stop_slot(packed(w));
    while (out[at] != 0) at = (at + 1) & 255;
    out[at] = packed(w);
  }
  return out;
}();

bool is_stop_word(std::string_view w) {
  if (w.size() < 2 || w.size() > 5) return false;
  const uint64_t v = packed(w);
  for (size_t at = stop_slot(v); kStopTable[at] != 0; at = (at + 1) & 255)
    if (kStopTable[at] == v) return true;
  return false;
}

// ASCII bytes by kind: 1 a word character (letter or digit), 2 a capital letter, 4 a digit.
constexpr auto kAsciiKind = [] {
  std::array<uint8_t, 128> out{};
  for (int c = 0; c < 128; ++c) {
    if (c >= 'a' && c <= 'z') out[c] = 1;
    if (c >= 'A' && c <= 'Z') out[c] = 1 | 2;
    if (c >= '0' && c <= '9') out[c] = 1 | 4;
  }
  return out;
}();

// Letters and digits of any script, with the combining marks that belong to letters.
bool is_word_char(char32_t cp) {
  if (cp < 0x80) return (kAsciiKind[cp] & 1) != 0;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
      return true;
    default:
      return false;
  }
}

// Full lower-casing: the simple mapping plus the one-to-many "İ" and the final sigma, into
// `out` (whose room is kept from word to word).
void lower_word(std::string_view w, std::string& out) {
  out.clear();
  if (std::all_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.resize(w.size());
    std::transform(w.begin(), w.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
    return;
  }
  size_t i = 0;
  bool prev_letter = false;
  while (i < w.size()) {
    if (static_cast<unsigned char>(w[i]) < 0x80) {  // ASCII: the same mapping without the tables
      const char c = w[i++];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      prev_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      continue;
    }
    char32_t cp = text::next_code_point(w, i);
    if (cp == 0x130) {
      out += "i\xCC\x87";
    } else if (cp == 0x3A3 && prev_letter && i == w.size()) {
      out += "\xCF\x82";  // ς at the end of a word
    } else {
      text::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
    prev_letter = utf8proc_category(static_cast<utf8proc_int32_t>(cp)) <= UTF8PROC_CATEGORY_LO &&
                  utf8proc_category(static_cast<utf8proc_int32_t>(cp)) >= UTF8PROC_CATEGORY_LU;
  }
}

// Compared byte by byte: the suffixes are a few letters, shorter than a library call.
bool ends_with(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  const size_t from = s.size() - suffix.size();
  for (size_t i = 0; i < suffix.size(); ++i)
    if (s[from + i] != suffix[i]) return false;
  return true;
}

std::unordered_set<std::string> term_set(std::string_view query) {
  auto toks = tokenize(query);
  return {toks.begin(), toks.end()};
}

}  // namespace

namespace {

// The stemming rules: the length of the word that stays, and whether a "y" then ends it.
size_t stem_length(std::string_view w, bool& add_y) {
  add_y = false;
  const size_t n = w.size();
  if (n >= 5 && ends_with(w, "ies")) {
    add_y = true;
    return n - 3;
  }
  if (n >= 5 && (ends_with(w, "ches") || ends_with(w, "shes") || ends_with(w, "xes") || ends_with(w, "ses")))
    return n - 2;
  if (n <= 3) return n;
  if (ends_with(w, "s") && !ends_with(w, "ss") && !ends_with(w, "us") && !ends_with(w, "is")) return n - 1;
  if (n >= 7 && ends_with(w, "ing")) return n - 3;
  if (n >= 6 && ends_with(w, "ed")) return n - 2;
  return n;
}

// The stemming rules applied to the word where it lies; a word with a digit stays whole.
void stem_in_place(std::string& w) {
  if (std::any_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) return;
  bool add_y = false;
  w.resize(stem_length(w, add_y));
  if (add_y) w += 'y';
}

}  // namespace

std::string stem(std::string_view w) {
  std::string out(w);
  stem_in_place(out);
  return out;
}

void for_each_token(std::string_view t, const std::function<void(std::string_view)>& fn) {
  // Each maximal run of word characters is a word; one of two bytes or more that is not a
  // stop word is a token, stemmed. ASCII bytes are judged by table, runs of them at a time;
  // a byte from 0x80 up starts a character that is decoded and judged on its own. A word
  // already in lower case is handed on where it lies (stemming only shortens it, but for
  // its "ies" ending); the others are lowered into `word`.
  std::string word;
  const char* const base = t.data();
  const char* const end = base + t.size();
  const char* p = base;
  auto ascii_kind = [](const char* at) {
    const auto c = static_cast<unsigned char>(*at);
    return c < 0x80 ? kAsciiKind[c] : uint8_t{0x80};
  };
  auto word_char_at = [&](const char* at, const char*& next) {
    size_t i = static_cast<size_t>(at - base);
    const bool yes = is_word_char(text::next_code_point(t, i));
    next = base + i;
    return yes;
  };
  while (p < end) {
    while (p < end && ascii_kind(p) == 0) ++p;
    if (p == end) break;
    const char* const start = p;
    uint8_t kinds = 0;  // of the word's ASCII bytes, and 0x80 when it has others
    for (;;) {
      uint8_t k = 0;
      while (p < end && ((k = ascii_kind(p)) & 1)) {
        kinds |= k;
        ++p;
      }
      const char* next;
      if (p == end || k == 0 || !word_char_at(p, next)) break;
      kinds |= 0x80;
      p = next;
    }
    if (p == start) {  // a character from 0x80 up that is no word character
      (void)word_char_at(p, p);
      continue;
    }
    const size_t len = static_cast<size_t>(p - start);
    if (len < 2) continue;
    std::string_view w(start, len);
    if (kinds & 0x80) {
      lower_word(w, word);
      w = word;
    } else if (kinds & 2) {
      word.resize(len);
      for (size_t i = 0; i < len; ++i) word[i] = static_cast<char>(start[i] | ((kAsciiKind[static_cast<unsigned char>(start[i])] & 2) << 4));
      w = word;
    }
    if (is_stop_word(w)) continue;
    // Lowering never makes or removes an ASCII digit: the word's digits are its ASCII ones.
    if (!(kinds & 4)) {
      bool add_y = false;
      const size_t keep = stem_length(w, add_y);
      if (add_y) {
        if (w.data() != word.data()) word.assign(w);
        word.resize(keep);
        word += 'y';
        w = word;
      } else {
        w = w.substr(0, keep);
      }
    }
    fn(w);
  }
}

std::vector<std::string> tokenize(std::string_view t) {
  std::vector<std::string> out;
  out.reserve(t.size() / 8);
  for_each_token(t, [&](std::string_view w) { out.emplace_back(w); });
  return out;
}

namespace {

// BM25 over `n` documents given by their token counts (`length`) and the occurrences in each
// of the k-th query term, in the set's order (`tf(i, k)`). Document frequencies are counted for
// the query's terms only: the other terms never reach a score.
template <class Length, class Tf>
std::vector<std::pair<size_t, float>> bm25(size_t terms, size_t n, Length length, Tf tf, float k1, float b) {
  std::vector<std::pair<size_t, float>> out;
  if (n == 0) return out;
  const float n_docs = static_cast<float>(n);
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) total += length(i);
  float avgdl = static_cast<float>(total) / n_docs;
  if (avgdl < 1.0f) avgdl = 1.0f;
  std::vector<size_t> counts(n * terms);
  std::vector<size_t> df(terms);
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < terms; ++k) {
      counts[i * terms + k] = tf(i, k);
      df[k] += counts[i * terms + k] > 0;
    }
  for (size_t i = 0; i < n; ++i) {
    const size_t len = length(i);
    if (len == 0) continue;
    const float dl = static_cast<float>(len);
    float score = 0;
    for (size_t k = 0; k < terms; ++k) {
      const size_t count = counts[i * terms + k];
      if (count == 0) continue;
      const float f = static_cast<float>(count);
      const float d = static_cast<float>(df[k]);
      const float idf = std::log(1.0f + (n_docs - d + 0.5f) / (d + 0.5f));
      score += idf * f * (k1 + 1.0f) / (f + k1 * (1.0f - b + b * dl / avgdl));
    }
    if (score > 0) out.emplace_back(i, score);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& c) { return a.second > c.second; });
  return out;
}

// The memory factors on BM25 scores: tags equal to a query term, salience and recency.
void boost(const Bm25Retriever& r, const std::unordered_set<std::string>& q, std::vector<std::pair<size_t, float>>& scored,
           const std::function<const MemoryEntry&(size_t)>& memory, uint64_t now) {
  for (auto& [i, s] : scored) {
    const MemoryEntry& m = memory(i);
    size_t matched = 0;
    for (const auto& tag : m.tags)
      if (q.count(text::to_lower(text::trim(tag)))) ++matched;
    const float tag_boost = 1.0f + r.tag_weight * static_cast<float>(matched);
    const float salience_boost = 1.0f + r.salience_weight * std::max(m.salience, 0.0f);
    const uint64_t age = now > m.updated ? now - m.updated : 0;
    const float days = static_cast<float>(age) / 86400.0f;
    const float decay = 1.0f / (1.0f + r.decay_per_day * days);
    s = s * decay * salience_boost * tag_boost;
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& c) { return a.second > c.second; });
}

}  // namespace

std::vector<std::pair<size_t, float>> bm25_scores(const std::unordered_set<std::string>& query_terms,
                                                  const std::vector<std::vector<std::string>>& docs, float k1,
                                                  float b) {
  std::vector<std::unordered_map<std::string_view, size_t>> tfs(docs.size());
  for (size_t i = 0; i < docs.size(); ++i)
    for (const auto& tok : docs[i]) ++tfs[i][tok];
  const std::vector<std::string_view> terms(query_terms.begin(), query_terms.end());
  return bm25(
      terms.size(), docs.size(), [&](size_t i) { return docs[i].size(); },
      [&](size_t i, size_t k) -> size_t {
        auto it = tfs[i].find(terms[k]);
        return it == tfs[i].end() ? 0 : it->second;
      },
      k1, b);
}

std::vector<std::pair<size_t, float>> bm25_rank_docs(std::string_view query, const std::vector<std::string>& texts,
                                                     float k1, float b) {
  auto q = term_set(query);
  if (texts.empty() || q.empty()) return {};
  std::vector<std::vector<std::string>> docs;
  docs.reserve(texts.size());
  for (const auto& t : texts) docs.push_back(tokenize(t));
  return bm25_scores(q, docs, k1, b);
}

std::vector<std::pair<size_t, float>> Bm25Retriever::rank(std::string_view query,
                                                          const std::vector<MemoryEntry>& memories,
                                                          uint64_t now) const {
  auto q = term_set(query);
  if (memories.empty() || q.empty()) return {};
  std::vector<std::vector<std::string>> docs;
  docs.reserve(memories.size());
  for (const auto& m : memories) docs.push_back(tokenize(m.searchable()));
  auto scored = bm25_scores(q, docs, k1, b);
  boost(*this, q, scored, [&](size_t i) -> const MemoryEntry& { return memories[i]; }, now);
  return scored;
}

std::vector<std::pair<size_t, float>> rank_indexed(const Bm25Retriever& r, std::string_view query,
                                                   const IndexedEntries& entries, uint64_t now) {
  auto q = term_set(query);
  if (entries.empty() || q.empty()) return {};
  // A query term no file holds has no number and occurs nowhere.
  std::vector<std::optional<uint32_t>> numbers;
  for (const auto& t : q) numbers.push_back(token_number(t));
  auto scored = bm25(
      numbers.size(), entries.size(), [&](size_t i) { return entries[i]->length; },
      [&](size_t i, size_t k) -> size_t { return numbers[k] ? entries[i]->count(*numbers[k]) : 0; }, r.k1, r.b);
  boost(r, q, scored, [&](size_t i) -> const MemoryEntry& { return entries[i]->entry; }, now);
  return scored;
}

float jaccard(std::string_view a, std::string_view b) {
  auto ta = tokenize(a), tb = tokenize(b);
  std::unordered_set<std::string> sa(ta.begin(), ta.end()), sb(tb.begin(), tb.end());
  if (sa.empty() && sb.empty()) return 1.0f;
  size_t inter = 0;
  for (const auto& t : sa) inter += sb.count(t);
  const size_t uni = sa.size() + sb.size() - inter;
  return static_cast<float>(inter) / static_cast<float>(uni);
}

std::string normalize_kind(std::string_view kind) {
  std::string k = text::to_lower(text::trim(kind));
  for (const char* known : {"fact", "task", "decision", "reference", "preference"})
    if (k == known) return k;
  return "fact";
}

std::vector<std::string> body_links(std::string_view body) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t open = body.find("[[", pos);
    if (open == std::string_view::npos) break;
    size_t close = body.find("]]", open + 2);
    if (close == std::string_view::npos) break;
    std::string id = safe_file_stem(text::trim(body.substr(open + 2, close - open - 2)));
    if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
    pos = close + 2;
  }
  return out;
}

std::string recall_fallback(std::vector<MemoryEntry> memories, size_t limit, size_t max_chars, bool skip_profile) {
  auto is_profile = [](const MemoryEntry& m) { return m.body.find(kProfileMarker) != std::string::npos; };
  std::stable_sort(memories.begin(), memories.end(), [&](const MemoryEntry& a, const MemoryEntry& b) {
    bool pa = is_profile(a), pb = is_profile(b);
    if (pa != pb) return pa;
    if (a.salience != b.salience) return a.salience > b.salience;
    return a.updated > b.updated;
  });
  limit = std::max<size_t>(limit, 1);
  size_t ordinary = 0, chars = 0;
  std::string out;
  for (const auto& m : memories) {
    const bool profile = is_profile(m);
    if (profile && skip_profile) continue;
    if (!profile && ordinary >= limit) continue;
    std::string line = "\n- [" + m.kind + "] " + m.preview();
    const size_t n = text::char_count(line);
    if (chars + n > max_chars) break;
    out += line;
    chars += n;
    if (!profile) ++ordinary;
  }
  return out;
}

}  // namespace memory
